// The invoke harness: drives the real command dispatch on the headless shell.
//
// Usage: invoke [launch arguments...]; the arguments are the windowed face's
// own (e.g. --url <address>), as the setup step reads them.
// stdin:  one request per line, {"command": "...", "args": {...}} with an
//         optional "id" (echoed), "window" (the calling window's label,
//         default "main"), "origin" (the calling page's URL, default the
//         application's own pages), "bytes" (a text sent as a raw-bytes
//         payload instead of "args") and "headers" (an object of texts).
// stdout: one JSON line per reply, {"ok": value} or {"error": "text"} (with
//         "id" when the request had one), in the order the requests finish,
//         and one per emitted event, {"event": ..., "window": ..., "payload": ...}.
// At the end of its input it waits for every outstanding reply and exits 0.
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "app_context/context.h"
#include "app_context/ui_assets.h"
#include "app_core/lib/command_binding.h"
#include "app_core/lib/dispatch.h"
#include "app_core/lib/run_events.h"
#include "main/assemble.h"
#include "platform/process.h"
#include "platform/process_start.h"
#include "runtime/runtime.h"
#include "shell/headless.h"

namespace {

class Output {
 public:
  void line(const nlohmann::ordered_json& value) {
    write(value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
  }
  void write(const std::string& text) {
    std::lock_guard lock(mutex_);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }

 private:
  std::mutex mutex_;
};

// Counts requests whose reply has not arrived yet.
class Outstanding {
 public:
  void add() {
    std::lock_guard lock(mutex_);
    ++count_;
  }
  void done() {
    std::lock_guard lock(mutex_);
    if (--count_ == 0) cv_.notify_all();
  }
  void wait_zero() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return count_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int count_ = 0;
};

// Requests nested deeper than this are refused before they are parsed: JSON
// values are copied and written recursively, and a few hundred thousand
// levels would overflow the stack. (The records layer refuses arguments
// deeper than its own, smaller limit with its own text.)
constexpr int kMaxNesting = 1024;

bool nested_too_deep(const std::string& line) {
  int depth = 0;
  bool in_string = false, escaped = false;
  for (char c : line) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxNesting) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

void handle_line(const shell::App& app, const std::string& line, Output& out, Outstanding& outstanding) {
  if (nested_too_deep(line)) {
    out.line({{"error", "invalid request: nested deeper than " + std::to_string(kMaxNesting) + " levels"}});
    return;
  }
  nlohmann::ordered_json request = shell::parse_call_json(line).value_or(nlohmann::ordered_json());
  if (!request.is_object() || !request.contains("command") ||
      !request["command"].is_string()) {
    out.line({{"error", "invalid request: expected {\"command\": \"...\", \"args\": {...}}"}});
    return;
  }
  std::optional<nlohmann::ordered_json> id;
  if (request.contains("id")) id = request["id"];
  auto message = shell::InvokeMessage::from_wire(request["command"].get<std::string>(),
                                                 request.value("args", nlohmann::ordered_json::object()));
  if (request.contains("window") && request["window"].is_string()) message.window = request["window"];
  if (request.contains("origin") && request["origin"].is_string()) message.origin = request["origin"];
  if (request.contains("bytes") && request["bytes"].is_string()) {
    message.has_raw_body = true;
    message.raw_body = request["bytes"].get<std::string>();
  }
  if (request.contains("headers") && request["headers"].is_object()) {
    for (const auto& [name, value] : request["headers"].items())
      if (value.is_string()) message.headers.emplace_back(name, value.get<std::string>());
  }

  outstanding.add();
  shell::Resolver resolver([&out, &outstanding, id](shell::InvokeReply reply) {
    // The command's JSON text goes into the line as it is.
    std::string line = reply ? "{\"ok\":" + reply->text()
                             : "{\"error\":" + shell::JsonText::of(reply.error()).text();
    if (id) line += ",\"id\":" + shell::JsonText::of(*id).text();
    line += '}';
    out.write(line);
    outstanding.done();
  }, message.command);
  app.invoke(std::move(message), std::move(resolver));
}


// `invoke --list`: one JSON line per command of the dispatch, in table order:
// the name a caller sends (plug-in commands as "plugin:<name>|<command>"),
// the module that owns its handler and the argument keys it reads.
// scripts/commands-doc.py builds docs/commands.md from it.
void list_commands() {
  namespace d = app_core::dispatch;
  auto table = [](std::string_view plugin, std::span<const d::Command> commands) {
    for (const auto& c : commands) {
      std::string name = plugin.empty() ? std::string(c.name) : "plugin:" + std::string(plugin) + "|" + std::string(c.name);
      nlohmann::ordered_json keys = nlohmann::ordered_json::array();
      for (std::size_t i = 0; i < c.key_count; ++i) keys.push_back(std::string(c.keys[i]));
      nlohmann::ordered_json row{{"command", name}, {"module", std::string(c.module)}, {"keys", keys}};
      std::fputs(row.dump().c_str(), stdout);
      std::fputc('\n', stdout);
    }
  };
  table("", d::app_commands());
  table("llm", d::llm_plugin_commands());
  table("finder-ext", d::finder_ext_plugin_commands());
}

constexpr const char* kUsage =
    "usage: invoke [launch arguments...]\n"
    "       invoke --list\n"
    "\n"
    "Every command, its arguments and what it does: docs/commands.md (--list prints\n"
    "the command table it is made from, one JSON line per command).\n"
    "\n"
    "Runs the real command dispatch on the headless shell. The launch arguments are\n"
    "the windowed face's own (e.g. --url <address>), as the setup step reads them.\n"
    "\n"
    "stdin:  one request per line:\n"
    "          {\"command\": \"name\", \"args\": {...}}\n"
    "        plug-in commands as \"plugin:<name>|<command>\"; optional members:\n"
    "          \"id\"       echoed in the reply\n"
    "          \"window\"   the calling window's label (default \"main\")\n"
    "          \"origin\"   the calling page's URL (default: the application's own pages)\n"
    "          \"bytes\"    a text sent as a raw-bytes payload instead of \"args\"\n"
    "          \"headers\"  an object of texts\n"
    "stdout: one JSON line per reply, {\"ok\": value} or {\"error\": \"text\"} (with \"id\"),\n"
    "        in the order the requests finish, and one per emitted event,\n"
    "        {\"event\": ..., \"window\": ..., \"payload\": ...}.\n"
    "At the end of its input it waits for every outstanding reply and exits 0.\n"
    "Run it with HOME (and XDG_*) pointing at a scratch folder: commands act on the\n"
    "folders they resolve from them.\n";

}  // namespace

int run_harness(int argc, char** argv) {
  // Started as the program is: the same signal dispositions and limits.
  platform::start_process();
  if (argc == 2 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h")) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (argc == 2 && std::string_view(argv[1]) == "--list") {
    list_commands();
    return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
  }
#ifdef VELMORA_BUILD_SHERPA_WORKER
  // The speech worker of this build, unless the caller names another (the
  // program's own lookup, beside its executable, finds nothing here).
  if (const char* named = std::getenv("VELMORA_SHERPA_WORKER"); !named || !*named)
    ::setenv("VELMORA_SHERPA_WORKER", VELMORA_BUILD_SHERPA_WORKER, 1);
#endif
  (void)runtime::shared();  // first, before anything starts it on a thread of its own
  auto context = app_context::build_context(app_context::embedded_web_assets());
  if (!context) {
    std::fprintf(stderr, "invoke: %s\n", context.error().c_str());
    return 1;
  }
  shell::HeadlessApp headless(velmora::shell_config(*context));
  const shell::App& app = headless.app();
  Output out;
  headless.on_event([&out](const shell::RecordedEvent& e) {
    out.line({{"event", e.event}, {"window", e.window}, {"payload", e.payload}});
  });
  // As at launch: the media server runs, so local files get its URLs.
  if (auto assembled = velmora::assemble_windowed_app(*context, app, std::vector<std::string>(argv, argv + argc),
                                                      velmora::start_local_media_server());
      !assembled) {
    std::fprintf(stderr, "invoke: %s\n", assembled.error().c_str());
    return 1;
  }

  Outstanding outstanding;
  std::thread reader;
  // Requests are read once the setup step has run: the main-thread queue
  // starts after it.
  app.run_on_main_thread([&] {
    reader = std::thread([&] {
      std::string line;
      while (std::getline(std::cin, line)) {
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        handle_line(app, line, out, outstanding);
      }
      outstanding.wait_zero();
      app.exit(0);
    });
  });
  int code = headless.run(app_core::on_run_event);
  if (reader.joinable()) reader.join();
  // Background work (the tool check of the setup step) may still run on the
  // runtime's threads: end without running static destructors under it.
  std::fflush(stdout);
  platform::kill_all_children();
  std::_Exit(code);
}

// Without threads to run on, the harness says so and ends with an error.
int main(int argc, char** argv) {
  try {
    return run_harness(argc, argv);
  } catch (const runtime::StartFailure& e) {
    std::fprintf(stderr, "invoke: %s\n", e.what());
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "invoke: cannot start a thread: %s\n", e.code().message().c_str());
  }
  return 1;
}
