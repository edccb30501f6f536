// Shared by the yt-dlp tests: a stand-in yt-dlp (a shell script that records
// its arguments and plays a given part), contexts on a temporary
// application-data folder, an event log, and checks that no process was
// left behind.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <openssl/sha.h>

#include "app_core/yt_dlp/context.h"
#include "support/temp_dir.h"
#include "support/eventually.h"
#include "support/processes.h"

namespace ytdlp_test {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

// Replaces whatever is at `p` (never writes through a link).
inline fs::path write_script(const fs::path& p, const std::string& body) {
  std::error_code ec;
  fs::remove(p, ec);
  write_file(p, "#!/bin/sh\n" + body);
  fs::permissions(p, fs::perms::owner_all);
  return p;
}

// A stand-in yt-dlp at `<app data>/libs/yt-dlp`. Each run numbers itself
// (`$n`, from 1), writes its arguments one per line to `args.<n>` in its
// state folder (`$dir`) and the text of the configuration files it is
// named to `config.<n>`, then runs `body`.
struct StandIn {
  fs::path dir;
  fs::path program;

  StandIn(const fs::path& app_data, const fs::path& state, const std::string& body) : dir(state) {
    fs::create_directories(dir);
    program = app_data / "libs" / "yt-dlp";
    write_script(program, "dir='" + dir.string() +
                              "'\n"
                              "n=$(( $(cat \"$dir/count\" 2>/dev/null || echo 0) + 1 ))\n"
                              "echo $n > \"$dir/count\"\n"
                              "printf '%s\\n' \"$@\" > \"$dir/args.$n\"\n"
                              ": > \"$dir/config.$n\"; prev=''\n"
                              "for a in \"$@\"; do [ \"$prev\" = --config-locations ] && cat \"$a\" >> \"$dir/config.$n\"; "
                              "prev=\"$a\"; done\n" +
                              body + "\n");
  }
  int runs() const {
    auto text = read_file(dir / "count");
    return text.empty() ? 0 : std::stoi(text);
  }
  // What the configuration files of run `run` held, one after another.
  std::string config(int run) const { return read_file(dir / ("config." + std::to_string(run))); }
  std::vector<std::string> args(int run) const {
    std::vector<std::string> out;
    std::istringstream in(read_file(dir / ("args." + std::to_string(run))));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
};

// Debian's yt-dlp as the installed program: a small script that runs it
// (not a link, so that nothing written here can reach the real program).
inline void install_real_ytdlp(const fs::path& app_data) {
  write_script(app_data / "libs" / "yt-dlp", "exec /usr/bin/yt-dlp \"$@\"\n");
}

struct EventLog {
  std::mutex mutex;
  std::vector<std::pair<std::string, nlohmann::ordered_json>> events;
  app_core::yt_dlp::EventSink sink() {
    return [this](const std::string& e, const nlohmann::ordered_json& p) {
      std::lock_guard lock(mutex);
      events.emplace_back(e, p);
    };
  }
  // "status: message" of each event of that name.
  std::vector<std::string> statuses(const std::string& name) {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (auto& [e, p] : events)
      if (e == name) out.push_back(p.value("status", "") + ": " + p.value("message", ""));
    return out;
  }
};

inline app_core::yt_dlp::YtdlpContext test_context(const fs::path& app_data) {
  app_core::yt_dlp::YtdlpContext ctx;
  ctx.app_data_dir = app_data;
  ctx.settings.backoff_unit = std::chrono::milliseconds(10);
  ctx.settings.query_limit = std::chrono::seconds(60);
  return ctx;
}

// Every process this test process started and has not let go (zombies
// included; the job supervisor stands for what runs under it).
inline std::vector<std::string> child_pids() {
  std::vector<std::string> out;
  for (pid_t pid : test_support::started_processes()) out.push_back(std::to_string(pid));
  return out;
}

// A process that is neither gone nor a zombie.
inline bool alive(pid_t pid) {
  std::string text = read_file("/proc/" + std::to_string(pid) + "/stat");
  auto paren = text.rfind(')');
  if (paren == std::string::npos) return false;
  char state = text.size() > paren + 2 ? text[paren + 2] : '?';
  return state != 'Z' && state != 'X';
}

using test_support::eventually;

inline std::string sha256_hex(const std::string& data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  std::string out;
  for (unsigned char c : md) out += fmt::format("{:02x}", c);
  return out;
}

inline pid_t pid_in(const fs::path& file) {
  std::string text = read_file(file);
  return text.empty() ? -1 : static_cast<pid_t>(std::stol(text));
}

}  // namespace ytdlp_test
