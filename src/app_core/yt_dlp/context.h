// What every yt-dlp operation is handed: the settings (download sources and
// digests of the installers, time-outs, the retry pause), the
// application-data folder and the sink of application-wide events.
//
// The dispatch builds it from the application handle: `ytdlp_context(app)`.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "app_core/ffmpeg/context.h"
#include "runtime/result.h"

namespace shell {
class App;
}

namespace app_core::yt_dlp {

using EventSink = std::function<void(const std::string& event, const nlohmann::ordered_json& payload)>;

// Every field has the system's default; `from_environment` applies the
// overrides named beside the fields.
struct YtdlpSettings {
  // ---- installers: three sources each, tried in order ----
  // VELMORA_DOWNLOAD_CDN_URL, VELMORA_DOWNLOAD_MIRROR_URL, VELMORA_GITHUB_DOWNLOAD_URL
  std::string cdn_base = "https://cdn.velmora.app";
  std::string mirror_base = "https://download.velmora.cn";
  std::string github_base = "https://github.com";
  // Expected SHA-256 (hex) of the yt-dlp program and of the Deno archive.
  // VELMORA_YT_DLP_SHA256, VELMORA_DENO_SHA256. When empty, the checksum
  // list published with the project's latest release gives it.
  std::string ytdlp_sha256;
  std::string deno_sha256;
  // VELMORA_YT_DLP_CHECKSUM_URL, VELMORA_DENO_CHECKSUM_URL
  std::string ytdlp_checksum_url = "https://github.com/yt-dlp/yt-dlp/releases/latest/download/SHA2-256SUMS";
  std::string deno_checksum_url =
      "https://github.com/denoland/deno/releases/latest/download/deno-x86_64-unknown-linux-gnu.zip.sha256sum";
  std::chrono::seconds ytdlp_download_timeout{60};
  std::chrono::seconds deno_download_timeout{120};
  // VELMORA_OFFLINE=1: the readiness check before each yt-dlp run downloads
  // nothing. A missing Deno is skipped (yt-dlp runs without a JavaScript
  // runtime) and a missing yt-dlp fails at once; the explicit install and
  // update commands still download.
  bool offline = false;
  // "--version" of a freshly downloaded program.
  std::chrono::milliseconds version_probe_limit{std::chrono::seconds(30)};

  // ---- yt-dlp runs ----
  // Metadata runs (listings, playback URLs, information). VELMORA_YT_DLP_TIMEOUT_SECS
  std::chrono::milliseconds query_limit{std::chrono::seconds(300)};
  // "-U". VELMORA_YT_DLP_UPDATE_TIMEOUT_SECS
  std::chrono::milliseconds update_limit{std::chrono::seconds(300)};
  // One second of the runners' pauses between attempts (2 s, then 4 s).
  // VELMORA_YT_DLP_BACKOFF_UNIT_MS
  std::chrono::milliseconds backoff_unit{1000};
  // Downloads (video, batch items, audio): each run's time limit.
  // VELMORA_YT_DLP_DOWNLOAD_TIMEOUT_SECS
  std::chrono::milliseconds download_limit{std::chrono::seconds(1800)};
  // The audio download's watchdog: how often it looks at the output file.
  std::chrono::milliseconds watchdog_tick{2000};
  // Most links of a batch downloading at once (a larger request is clamped).
  std::uint64_t max_batch_concurrency = 8;

  static YtdlpSettings from_environment();
};

struct YtdlpContext {
  YtdlpSettings settings;
  // The application-data folder; empty when the path resolver has none.
  std::filesystem::path app_data_dir;
  // Application-wide events; empty: dropped.
  EventSink emit;
  // Whether a platform's saved cookie file still holds a signed-in session
  // (true, false, or an error text). Empty: a file that is not blank counts
  // as signed in, without asking the site.
  std::function<runtime::Result<bool>(const std::string& platform)> validate_login;
  // The cache root and the download folder of the folder settings, asked
  // only when a command needs them.
  std::function<runtime::Result<std::filesystem::path>()> cache_root;
  std::function<runtime::Result<std::filesystem::path>()> downloads_dir;
  // FFmpeg and FFprobe for yt-dlp's conversions and the duration probes.
  ffmpeg::ToolContext tools;

  // Folders and tool paths inside the application-data folder. They fail
  // with "Failed to get app data directory" when it is unknown.
  runtime::Result<std::filesystem::path> libs_dir() const;
  runtime::Result<std::filesystem::path> ytdlp_path() const;
  runtime::Result<std::filesystem::path> deno_path() const;
  runtime::Result<std::filesystem::path> cookies_dir() const;

  void emit_event(const std::string& event, const nlohmann::ordered_json& payload) const;
  // {"status": status, "message": message}
  void emit_status(const std::string& event, std::string_view status, std::string_view message) const;
};

YtdlpContext ytdlp_context(const shell::App& app);

}  // namespace app_core::yt_dlp
