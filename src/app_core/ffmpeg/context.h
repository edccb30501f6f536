// What every tool-runtime operation is handed: the settings (time-outs, the
// places to look for the tools, the installer's source), the application-data
// folder and the sink of application-wide events.
//
// The dispatch builds it from the application handle: `tool_context(app)`.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

namespace shell {
class App;
}

namespace app_core::ffmpeg {

// Emits one event to the whole application; failures are the sink's affair.
using EventSink = std::function<void(const std::string& event, const nlohmann::json& payload)>;

// Every field has the system's default; `from_environment` applies the
// overrides named beside the fields. Tests shorten the time-outs directly.
struct FfmpegSettings {
  // ---- where the tools are looked for, in this order ----
  // VELM_FFMPEG_PATH: the FFmpeg program to use (surrounding blanks ignored,
  // blank = unset). When set it is the only FFmpeg; FFprobe is then looked
  // for beside it first.
  std::string ffmpeg_path_override;
  // Folder of the running executable; empty: found from /proc/self/exe.
  std::filesystem::path exe_dir;
  // Then the `ffmpeg` folder of the application-data folder, then PATH
  // (absolute entries only), then these folders.
  bool search_path = true;
  std::vector<std::filesystem::path> fixed_dirs = {"/usr/bin", "/usr/local/bin",
                                                   "/opt/homebrew/bin", "/opt/local/bin",
                                                   "/usr/local/opt/ffmpeg/bin"};

  // ---- FFmpeg runs with progress (hidden child and tool program) ----
  // The total limit holds only until FFmpeg first reports progress; from
  // then on the stall limit alone ends a run, so long media is never cut.
  std::chrono::milliseconds total_limit{std::chrono::seconds(1200)};  // VELMORA_FFMPEG_TOTAL_TIMEOUT_SECS
  std::chrono::milliseconds stall_limit{std::chrono::seconds(30)};    // VELMORA_FFMPEG_STALL_TIMEOUT_SECS
  std::chrono::milliseconds hidden_slice{std::chrono::seconds(1)};    // longest wait between watchdog checks
  std::chrono::milliseconds sidecar_slice{std::chrono::seconds(10)};

  // ---- FFprobe ----
  std::chrono::milliseconds ffprobe_async_deadline{std::chrono::seconds(30)};
  // The synchronous runs, the duration and date queries and the system
  // FFprobe runs of the diagnostics. VELMORA_FFPROBE_TIMEOUT_SECS
  std::chrono::milliseconds ffprobe_limit{std::chrono::seconds(120)};
  std::chrono::milliseconds diagnostics_wait{std::chrono::seconds(15)};
  // The diagnostics' tool-program run gives up at the first line that
  // arrives after this long.
  std::chrono::milliseconds diagnostics_line_limit{std::chrono::seconds(10)};
  // "-version" probes and encoder listings.
  std::chrono::milliseconds version_probe_limit{std::chrono::seconds(15)};
  // Trial encodes that decide whether a hardware encoder works.
  std::chrono::milliseconds encoder_trial_limit{std::chrono::seconds(20)};

  // ---- automatic installation ----
  // VELMORA_FFMPEG_DOWNLOAD_URL: an archive (tar.xz, tar.gz, zip) holding
  // `ffmpeg` and `ffprobe` programs somewhere inside.
  std::string download_url =
      "https://github.com/BtbN/FFmpeg-Builds/releases/download/latest/"
      "ffmpeg-master-latest-linux64-gpl.tar.xz";
  // VELMORA_FFMPEG_DOWNLOAD_SHA256: the archive's expected SHA-256 (hex).
  // When empty, the checksum list below is fetched and the line naming the
  // archive's file gives it.
  std::string download_sha256;
  // VELMORA_FFMPEG_CHECKSUM_URL: a sha256sum-style list ("<hex>  <file>").
  std::string checksum_url =
      "https://github.com/BtbN/FFmpeg-Builds/releases/download/latest/checksums.sha256";
  std::chrono::seconds http_total_timeout{600};
  std::chrono::seconds http_connect_timeout{30};
  long max_redirects = 10;

  static FfmpegSettings from_environment();
};

struct ToolContext {
  FfmpegSettings settings;
  // The application-data folder; empty when the path resolver has none.
  std::filesystem::path app_data_dir;
  // Application-wide events ("transcode-status", "ffmpeg-status", ...);
  // empty: events are dropped.
  EventSink emit;

  // `app_data_dir`/ffmpeg: where the installer puts the tools.
  std::optional<std::filesystem::path> tool_dir() const;
  void emit_event(const std::string& event, const std::string& payload) const;
};

// The settings from the environment, the application-data folder of the
// shell's path resolver (empty when it has none) and events emitted to the
// whole application.
ToolContext tool_context(const shell::App& app);

}  // namespace app_core::ffmpeg
