#include "app_core/lib/dispatch.h"

#include <algorithm>

#include "app_core/lib/command_binding.h"
#include "runtime/log.h"
#include "runtime/runtime.h"

namespace app_core::dispatch {
namespace {

// Exact, case-sensitive, whole-name match; names of another length are not
// even compared.
const Command* find(std::span<const Command> table, std::string_view name) {
  for (const auto& c : table) {
    if (c.name.size() == name.size() && c.name == name) return &c;
  }
  return nullptr;
}

void reply(shell::Resolver& resolver, Reply r) {
  if (r) {
    resolver.resolve(std::move(*r));
  } else {
    resolver.reject(std::move(r.error()));
  }
}

// Runs the command and replies. A body that throws is rejected like a failed
// task instead of unwinding into the shell's delivering thread.
void run_and_reply(const Command& command, const shell::App& app, const shell::InvokeMessage& message,
                   shell::Resolver& resolver) {
  Reply r;
  try {
    r = command.run(CommandCall{app, message}, command.keys.data());
  } catch (const std::exception& e) {
    logging::error("app_core", "Command {} failed: {}", message.command, e.what());
    r = runtime::Err(std::string("task failed: ") + e.what());
  }
  reply(resolver, std::move(r));
}

}  // namespace

bool dispatch(std::span<const Command> table, const shell::App& app, shell::InvokeMessage message,
              shell::Resolver resolver) {
  const Command* command = find(table, message.command);
  if (!command) return false;
  if (command->kind == Kind::Sync) {
    run_and_reply(*command, app, message, resolver);
    return true;
  }
  // The whole call moves into the task; this thread is free at once. Bodies
  // wait on files, children and hosts, so their tasks run on the blocking
  // pool and the task pool stays free for timers and scheme requests.
  (void)runtime::spawn_blocking([app, command, message = std::move(message), resolver]() mutable {
    run_and_reply(*command, app, message, resolver);
  });
  return true;
}

runtime::Result<void> register_program_plugins(const shell::App& app) {
  auto plugin = [](std::string name, std::span<const Command> table) {
    shell::Plugin p;
    p.name = std::move(name);
    for (const auto& c : table) p.commands.emplace_back(c.name);
    if (!table.empty()) {
      p.invoke = [table](const shell::App& app, shell::InvokeMessage message, shell::Resolver resolver) {
        return dispatch(table, app, std::move(message), std::move(resolver));
      };
    }
    return p;
  };
  for (auto&& p : {plugin("llm", llm_plugin_commands()), plugin("finder-ext", finder_ext_plugin_commands()),
                   plugin("velm-pet", {})}) {
    if (auto added = app.add_plugin(p); !added) return added;
  }
  return {};
}

shell::InvokeHandler make_invoke_handler(AppCommandGate gate) {
  return [gate = std::move(gate)](const shell::App& app, shell::InvokeMessage message, shell::Resolver resolver) {
    if (!find(app_commands(), message.command)) return false;
    if (gate && !gate(message.window, message.origin)) {
      resolver.reject("Command " + message.command + " not allowed by ACL");
      return true;
    }
    return dispatch(app_commands(), app, std::move(message), std::move(resolver));
  };
}

}  // namespace app_core::dispatch
