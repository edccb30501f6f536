// Tool folders and process clean-up shared by several modules: where yt-dlp
// and Deno live, finding a tool program beside the executable, ending a child
// with a logged reason, and the launch-time reset of the companion agent's
// relay configuration.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/result.h"
#include "runtime/runtime.h"

namespace platform {
class Process;
}

namespace app_core::command_utils {

inline constexpr std::string_view kYtdlpMissing =
    "Video downloader not installed. Please click 'Install yt-dlp' to download.";

// "libs" inside the application-data folder; neither created nor tested.
std::filesystem::path libs_dir(const std::filesystem::path& app_data_dir);
std::filesystem::path deno_exe_path(const std::filesystem::path& app_data_dir);
// The installed Deno that yt-dlp may be told to run ("--js-runtimes
// deno:<path>"): yt-dlp starts it as this user without our start's check,
// so only a regular file that no other user could change is named
// (`platform::why_others_can_change`); none otherwise, logged with why.
std::optional<std::filesystem::path> deno_for_ytdlp(const std::filesystem::path& app_data_dir);
std::filesystem::path ytdlp_exe_path(const std::filesystem::path& app_data_dir);
// The yt-dlp path when any file-system entry exists there, else `kYtdlpMissing`.
runtime::Result<std::filesystem::path> require_ytdlp_exe(const std::filesystem::path& app_data_dir);

// A tool program (e.g. "ffmpeg") in the folder of the running executable, or
// nothing when that folder cannot be found or holds no such file.
std::optional<std::filesystem::path> sidecar_exe_beside_current_exe(std::string_view tool);
// Same, beside the given executable path (for tests and callers that know it).
std::optional<std::filesystem::path> sidecar_exe_beside(const std::filesystem::path& exe,
                                                        std::string_view tool);

// Ends a child and its whole process tree with a logged reason ("ffmpeg
// total timeout", "ffprobe sync error", ...). Never blocks and never fails;
// a child that has already gone only gets the info line.
void kill_child_logged(platform::Process& child, std::string_view reason);

// The companion agent's relay reset: one HTTP/1.0 request to 127.0.0.1:8787.
struct RelayResetOptions {
  std::string host = "127.0.0.1";
  unsigned short port = 8787;
  std::chrono::milliseconds timeout{300};  // connect, each write and the read
};
// Sends the request and returns; every failure is swallowed. Returns whether
// the connection was made (the info line is logged exactly then).
bool reset_agent_relay_config(const RelayResetOptions& options = {});

// Runs `work` (returning runtime::Result<T>) and answers what it answers; an
// exception becomes `prefix` followed by `runtime::panicked_text` of its
// task number.
template <class T, class Work>
runtime::Result<T> run_guarded(std::string_view prefix, Work&& work) {
  const std::uint64_t task = runtime::next_task_number();
  try {
    return work();
  } catch (...) {
    return runtime::Err(std::string(prefix) + runtime::broken_task_text(task, std::current_exception()));
  }
}

}  // namespace app_core::command_utils
