// Shared by the tool-runtime tests: temporary folders, stand-in tools
// (small shell scripts), contexts pointing at the real or a stand-in FFmpeg,
// media generated with lavfi, and checks that no process was left behind.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app_core/ffmpeg/context.h"
#include "platform/process.h"

#include "support/temp_dir.h"

namespace ffmpeg_test {

namespace fs = std::filesystem;

using TempDir = test_support::TempDir;

inline void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline std::vector<std::string> read_lines(const fs::path& p) {
  std::vector<std::string> lines;
  std::ifstream in(p);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// An executable shell script.
inline fs::path write_script(const fs::path& p, const std::string& body) {
  write_file(p, "#!/bin/sh\n" + body);
  fs::permissions(p, fs::perms::owner_all);
  return p;
}

// Records application-wide events.
struct EventLog {
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> events;  // name, string payload
  app_core::ffmpeg::EventSink sink() {
    return [this](const std::string& e, const nlohmann::json& p) {
      std::lock_guard lock(mutex);
      events.emplace_back(e, p.is_string() ? p.get<std::string>() : p.dump());
    };
  }
  std::vector<std::string> payloads(const std::string& name) {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (auto& [e, p] : events)
      if (e == name) out.push_back(p);
    return out;
  }
};

// A context that finds tools only in `tool_dir` (as if beside the executable).
inline app_core::ffmpeg::ToolContext standin_context(const fs::path& tool_dir) {
  app_core::ffmpeg::ToolContext ctx;
  ctx.settings.exe_dir = tool_dir;
  ctx.settings.search_path = false;
  ctx.settings.fixed_dirs.clear();
  return ctx;
}

// A context that finds the real FFmpeg and FFprobe on PATH.
inline app_core::ffmpeg::ToolContext real_context(const fs::path& scratch) {
  app_core::ffmpeg::ToolContext ctx;
  ctx.settings.exe_dir = scratch / "no-exe-here";
  ctx.app_data_dir = scratch / "app-data";
  return ctx;
}

// Runs the real ffmpeg to make a test file; true on success.
inline bool make_media(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-y"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto run = platform::run_captured(argv, platform::SpawnOptions{}, std::chrono::seconds(120));
  return run && run->status.success();
}

// A process that is neither gone nor a zombie.
inline bool alive(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto paren = text.rfind(')');
  if (paren == std::string::npos) return false;
  char state = text.size() > paren + 2 ? text[paren + 2] : '?';
  return state != 'Z' && state != 'X';
}

inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::seconds limit = std::chrono::seconds(30)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return condition();
}

// The pids a stand-in wrote to `file`, one per line.
inline std::vector<pid_t> pids_in(const fs::path& file) {
  std::vector<pid_t> out;
  for (auto& l : read_lines(file))
    if (!l.empty()) out.push_back(std::stoi(l));
  return out;
}

inline bool all_gone(const std::vector<pid_t>& pids) {
  return eventually([&] {
    for (pid_t p : pids)
      if (alive(p)) return false;
    return true;
  });
}

}  // namespace ffmpeg_test
