#include "app_core/lib/dispatch.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>

#include "app_core/lib/command_binding.h"
#include "app_core/yt_dlp/download.h"
#include "records/record.h"
#include "app_core/velm_pet/plugin.h"
#include "runtime/lane.h"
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

// Runs the command and replies. A body that throws is rejected with the
// runtime's words for a broken task ("task <n> panicked with message ...")
// instead of unwinding into the shell's delivering thread.
void run_and_reply(const Command& command, const shell::App& app, const shell::InvokeMessage& message,
                   shell::Resolver& resolver) {
  const std::uint64_t task = runtime::next_task_number();
  Reply r;
  try {
    r = command.run(CommandCall{app, message}, command.keys.data());
  } catch (...) {
    std::string broken = runtime::broken_task_text(task, std::current_exception());
    logging::error("app_core", "Command {} failed: {}", message.command, broken);
    r = runtime::Err(std::move(broken));
  }
  reply(resolver, std::move(r));
}

// How many commands of each long-waiting kind hold a blocking thread at
// once; the rest wait in their lane. Together (with the four connections a
// ranged download opens) they stay well below the blocking pool's bound, so
// short commands always find a thread.
constexpr std::size_t kTransferLimit = 64;
constexpr std::size_t kYtdlpRunLimit = 32;
constexpr std::size_t kToolRunLimit = 32;

// Never destroyed, like the shared runtime whose threads use them: a slot
// may still be finishing its last job while the process exits.
runtime::Lane& lane_of(Wait wait) {
  static runtime::Lane& transfers = *new runtime::Lane(runtime::shared(), kTransferLimit);
  static runtime::Lane& ytdlp_runs = *new runtime::Lane(runtime::shared(), kYtdlpRunLimit);
  static runtime::Lane& tool_runs = *new runtime::Lane(runtime::shared(), kToolRunLimit);
  switch (wait) {
    case Wait::Transfer: return transfers;
    case Wait::YtdlpRun: return ytdlp_runs;
    default: return tool_runs;
  }
}

// Cancels that also reach jobs still waiting in their lane: a queued job
// that the cancel names is answered at once with the text its body gives
// when cancelled while running.
struct QueuedCancel {
  std::string_view cancel;   // the cancel command
  std::string_view key;      // its argument that names the job ("" : all)
  Wait wait;                 // the lane of the jobs it cancels
  std::array<std::string_view, 2> commands;  // the commands it cancels
  std::string_view text;     // their reply
};
constexpr QueuedCancel kQueuedCancels[] = {
    {"ytdlp_cancel_download", "url", Wait::YtdlpRun, {"ytdlp_download_audio", "ytdlp_download_for_playback"},
     "Download cancelled by user"},  // the sound download's own answer: answer_withdrawn
    {"stt_cancel", "", Wait::ToolRun, {"stt_transcribe", ""}, "Transcription cancelled"},
};

// A queued job's tag: its command name, a line break and the text of the
// argument a cancel matches by (when it is a string).
std::string tag_of(std::string_view command, const shell::InvokeMessage& message, std::string_view key) {
  std::string tag(command);
  if (key.empty() || !message.args.is_object()) return tag;
  auto it = message.args.find(std::string(key));
  if (it != message.args.end() && it->is_string()) tag += "\n" + it->get<std::string>();
  return tag;
}

const QueuedCancel* cancel_of(std::string_view command) {
  for (const auto& c : kQueuedCancels)
    if (std::find(c.commands.begin(), c.commands.end(), command) != c.commands.end()) return &c;
  return nullptr;
}
std::string_view cancel_key_for(std::string_view command) {
  const QueuedCancel* c = cancel_of(command);
  return c ? c->key : std::string_view();
}
std::string_view cancel_text_for(std::string_view command) {
  const QueuedCancel* c = cancel_of(command);
  return c ? c->text : std::string_view("Cancelled");
}

// A cancelled job still in its lane answers as its body answers when the
// cancel finds it running: the sound download resolves with its cancelled
// result, the others are rejected with their text.
void answer_withdrawn(std::string_view command, shell::Resolver& resolver) {
  if (command == "ytdlp_download_audio") {
    resolver.resolve(shell::JsonText::verbatim(records::to_json(yt_dlp::cancelled_audio_result())));
    return;
  }
  resolver.reject(std::string(cancel_text_for(command)));
}

void withdraw_cancelled(std::string_view command, const shell::InvokeMessage& message) {
  for (const auto& c : kQueuedCancels) {
    if (c.cancel != command) continue;
    std::string wanted_value;
    if (!c.key.empty()) {
      const std::string tag = tag_of("", message, c.key);
      if (tag.empty()) continue;  // no such argument: nothing to match
      wanted_value = tag;         // "\n<value>"
    }
    std::size_t n = lane_of(c.wait).withdraw([&](const std::string& tag) {
      for (auto name : c.commands) {
        if (name.empty() || !tag.starts_with(name)) continue;
        if (std::string_view(tag).substr(name.size()) == wanted_value) return true;
      }
      return false;
    });
    if (n > 0) logging::info("app_core", "{}: {} queued job(s) cancelled before they started", command, n);
  }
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
  // Commands that wait long go through the lane of their kind.
  if (command->wait != Wait::None) {
    std::string tag = tag_of(command->name, message, cancel_key_for(command->name));
    auto withdrawn = [resolver, name = std::string(command->name)]() mutable { answer_withdrawn(name, resolver); };
    lane_of(command->wait)
        .submit([app, command, message = std::move(message), resolver]() mutable {
          run_and_reply(*command, app, message, resolver);
        }, std::move(tag), std::move(withdrawn));
    return true;
  }
  withdraw_cancelled(command->name, message);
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
                   velm_pet::velm_pet_plugin()}) {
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
