/*
 * Builds the context that yt-dlp operations receive, from the process environment and the
 * application handle. The settings start from their defaults and are overlaid with the environment
 * variables that are set; the folders come from the application, partly at once and partly through
 * callbacks that run when called. An unknown application-data folder does not stop the build: it
 * is stored as an empty path, and the path methods turn that into an error when one is called.
 */
#include "app_core/yt_dlp/context.h"

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "app_core/command_utils.h"
#include "app_core/file_ops/folders.h"
#include "runtime/log.h"
#include "shell/app.h"

namespace app_core::yt_dlp {
namespace {

constexpr std::string_view kTarget = "app_core::yt_dlp";
constexpr std::string_view kNoAppData = "Failed to get app data directory";

// A variable set to an empty text counts as unset, so it cannot blank a default address. The
// pointer belongs to the environment: copy the text before anything changes the variable.
const char* env(const char* name) {
  const char* v = std::getenv(name);
  return (v && *v) ? v : nullptr;
}

template <class Duration>
void number_from_env(const char* name, Duration& field) {
  const char* v = env(name);
  if (!v) return;
  char* end = nullptr;
  unsigned long long n = std::strtoull(v, &end, 10);
  // The whole text must be the number: "abc" stops at its first character and "30s" at the "s",
  // and both leave `field` untouched.
  if (end == v || *end != '\0') {
    logging::warn(kTarget, "ignoring {}={}: not a whole number", name, v);
    return;
  }
  field = Duration(static_cast<typename Duration::rep>(n));
}

void string_from_env(const char* name, std::string& field) {
  if (const char* v = env(name)) field = v;
}

}  // namespace

YtdlpSettings YtdlpSettings::from_environment() {
  YtdlpSettings s;
  string_from_env("VELMORA_DOWNLOAD_CDN_URL", s.cdn_base);
  string_from_env("VELMORA_DOWNLOAD_MIRROR_URL", s.mirror_base);
  string_from_env("VELMORA_GITHUB_DOWNLOAD_URL", s.github_base);
  string_from_env("VELMORA_YT_DLP_SHA256", s.ytdlp_sha256);
  string_from_env("VELMORA_DENO_SHA256", s.deno_sha256);
  string_from_env("VELMORA_YT_DLP_CHECKSUM_URL", s.ytdlp_checksum_url);
  string_from_env("VELMORA_DENO_CHECKSUM_URL", s.deno_checksum_url);
  // Only the exact text "1" turns it on; "true" or "yes" give false.
  if (const char* v = env("VELMORA_OFFLINE")) s.offline = std::string_view(v) == "1";
  // The limits are kept in milliseconds but given in seconds, so they are read through this
  // variable: 45 becomes 45000 ms on assignment. Read straight into the field, 45 would mean 45
  // ms.
  std::chrono::seconds secs{0};
  if (env("VELMORA_YT_DLP_TIMEOUT_SECS")) {
    number_from_env("VELMORA_YT_DLP_TIMEOUT_SECS", secs);
    s.query_limit = secs;
  }
  if (env("VELMORA_YT_DLP_UPDATE_TIMEOUT_SECS")) {
    number_from_env("VELMORA_YT_DLP_UPDATE_TIMEOUT_SECS", secs);
    s.update_limit = secs;
  }
  number_from_env("VELMORA_YT_DLP_BACKOFF_UNIT_MS", s.backoff_unit);
  if (env("VELMORA_YT_DLP_DOWNLOAD_TIMEOUT_SECS")) {
    number_from_env("VELMORA_YT_DLP_DOWNLOAD_TIMEOUT_SECS", secs);
    s.download_limit = secs;
  }
  return s;
}

runtime::Result<std::filesystem::path> YtdlpContext::libs_dir() const {
  if (app_data_dir.empty()) return runtime::Err(std::string(kNoAppData));
  return command_utils::libs_dir(app_data_dir);
}

runtime::Result<std::filesystem::path> YtdlpContext::ytdlp_path() const {
  if (app_data_dir.empty()) return runtime::Err(std::string(kNoAppData));
  return command_utils::ytdlp_exe_path(app_data_dir);
}

runtime::Result<std::filesystem::path> YtdlpContext::deno_path() const {
  if (app_data_dir.empty()) return runtime::Err(std::string(kNoAppData));
  return command_utils::deno_exe_path(app_data_dir);
}

runtime::Result<std::filesystem::path> YtdlpContext::cookies_dir() const {
  // Without this test the result would be the relative path "cookies", which depends on the
  // working directory.
  if (app_data_dir.empty()) return runtime::Err(std::string(kNoAppData));
  return app_data_dir / "cookies";
}

void YtdlpContext::emit_event(const std::string& event, const nlohmann::ordered_json& payload) const {
  // Calling an empty std::function throws, so without a sink the event is dropped here.
  if (emit) emit(event, payload);
}

void YtdlpContext::emit_status(const std::string& event, std::string_view status,
                               std::string_view message) const {
  nlohmann::ordered_json payload = nlohmann::ordered_json::object();
  payload["status"] = status;
  payload["message"] = message;
  emit_event(event, payload);
}

YtdlpContext ytdlp_context(const shell::App& app) {
  YtdlpContext ctx;
  ctx.settings = YtdlpSettings::from_environment();
  if (auto dir = app.path().app_data_dir()) ctx.app_data_dir = *dir;
  // The callbacks hold their own copy of `app`, since the context may outlive the reference passed
  // in. A failed emit is ignored and does not fail the operation reporting it.
  ctx.emit = [app](const std::string& event, const nlohmann::ordered_json& payload) { (void)app.emit(event, payload); };
  ctx.cache_root = [app] { return file_ops::get_cache_dir(app); };
  ctx.downloads_dir = [app]() -> runtime::Result<std::filesystem::path> {
    // The folder settings' download folder; their failure falls back to
    // "downloads" in the application-data folder.
    if (auto dir = file_ops::get_download_dir(app)) return *dir;
    auto data = app.path().app_data_dir();
    if (!data) return runtime::Err("Failed to get app data directory");
    return *data / "downloads";
  };
  ctx.tools = ffmpeg::tool_context(app);
  // `validate_login` is still empty here; a caller that wants the site asked sets it afterwards.
  return ctx;
}

}  // namespace app_core::yt_dlp
