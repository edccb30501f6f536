// The invoke harness as a user runs it from a shell: a child process with a
// home of its own, requests sent one after another (each waits for its
// reply before the next goes), optionally as another local user ("nobody",
// through setpriv) and in a working folder of the test's choosing.
//
//   test_support::InvokeSession invoke(VELMORA_INVOKE_PROGRAM, home);
//   Json reply = invoke.call("pet_get_enabled");                 // {"ok": true}
//   invoke.finish();                                              // end of input, exit 0
//
// One session is one start of the program; a new session is the next start.
#pragma once

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/process.h"
#include "support/temp_dir.h"

namespace test_support {

struct InvokeOptions {
  bool as_other_user = false;        // setpriv --reuid=65534 --regid=65534 --clear-groups
  std::filesystem::path working_dir;  // empty: the test's own
  std::vector<std::pair<std::string, std::string>> env;  // on top of the home's
  std::vector<std::string> unset_env;
};

class InvokeSession {
 public:
  using Json = nlohmann::ordered_json;

  InvokeSession(const std::filesystem::path& program, const std::filesystem::path& home, InvokeOptions options = {}) {
    std::filesystem::create_directories(home / ".run");
    platform::SpawnOptions o;
    o.stdin_mode = platform::StdinMode::Pipe;
    o.working_dir = options.working_dir.string();
    o.unset_env = {"XDG_DATA_DIRS", "VELMORA_LOG", "VELMORA_OCR_MODEL_SIZES"};
    o.unset_env.insert(o.unset_env.end(), options.unset_env.begin(), options.unset_env.end());
    o.set_env = {{"HOME", home.string()},
                 {"XDG_DATA_HOME", (home / ".local/share").string()},
                 {"XDG_CONFIG_HOME", (home / ".config").string()},
                 {"XDG_CACHE_HOME", (home / ".cache").string()},
                 {"XDG_RUNTIME_DIR", (home / ".run").string()},
                 // No system launchers, icons or menus of the test machine.
                 {"XDG_DATA_DIRS", (home / "no-system-share").string()}};
    o.set_env.insert(o.set_env.end(), options.env.begin(), options.env.end());
    o.on_stdout_line = [this](std::string_view line) {
      auto j = Json::parse(line, nullptr, false);
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
      if (j.is_object() && j.contains("id") && (j.contains("ok") || j.contains("error"))) {
        replies_.push_back(std::move(j));
        arrived_.notify_all();
      }
    };
    std::vector<std::string> argv{program.string()};
    if (options.as_other_user) {
      // The runtime folder is theirs alone, as a login gives one.
      std::filesystem::permissions(home / ".run", std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::replace);
      if (::chown((home / ".run").c_str(), 65534, 65534) != 0)
        throw std::runtime_error("cannot give the runtime folder to the other user");
      argv.insert(argv.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--inh-caps=-all", "--"});
    }
    auto child = platform::Process::spawn(argv, std::move(o));
    if (!child) throw std::runtime_error("cannot start the invoke harness: " + child.error());
    child_.emplace(std::move(*child));
  }
  ~InvokeSession() {
    if (child_ && !finished_) child_->kill_tree();
  }
  InvokeSession(const InvokeSession&) = delete;
  InvokeSession& operator=(const InvokeSession&) = delete;

  // Sends one whole request (an "id" is added) and waits for its reply: the reply
  // without the id, or {"error": "no reply"} when none came in `limit`.
  Json send(Json request, std::chrono::milliseconds limit = std::chrono::seconds(120)) {
    const int id = ++next_id_;
    request["id"] = id;
    child_->write_stdin(request.dump() + "\n");
    std::unique_lock lock(mutex_);
    const bool came = arrived_.wait_for(lock, limit, [&] {
      for (const auto& r : replies_)
        if (r["id"] == id) return true;
      return false;
    });
    if (!came) return Json{{"error", "no reply"}};
    for (auto r : replies_) {
      if (r["id"] != id) continue;
      r.erase("id");
      return r;
    }
    return Json{{"error", "no reply"}};
  }
  Json call(const std::string& command, Json args = Json::object()) {
    return send(Json{{"command", command}, {"args", std::move(args)}});
  }

  // Ends the input and waits for the harness to exit; its exit code (-1
  // for a signal or a hang).
  int finish(std::chrono::milliseconds limit = std::chrono::seconds(120)) {
    finished_ = true;
    child_->close_stdin();
    auto status = child_->wait_for(limit);
    if (!status) {
      child_->kill_tree();
      return -1;
    }
    return status->signalled() ? -1 : status->code;
  }

  // Every line of standard output so far (replies and events).
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  std::string stderr_text() const { return child_->stderr_text(); }

 private:
  std::optional<platform::Process> child_;
  mutable std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<Json> replies_;
  std::vector<std::string> lines_;
  int next_id_ = 0;
  bool finished_ = false;
};

}  // namespace test_support
