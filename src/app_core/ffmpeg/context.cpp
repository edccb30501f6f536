/*
 * Builds what the tool operations are handed: settings made of defaults plus environment
 * overrides, the data folder and an event sink. `tool_context` reads the environment anew on each
 * call, so a changed variable reaches only contexts built afterwards.
 */
#include "app_core/ffmpeg/context.h"

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "runtime/log.h"
#include "shell/app.h"

namespace app_core::ffmpeg {

namespace {

constexpr std::string_view kTarget = "app_core::ffmpeg";

// An empty variable counts as unset, so `VELMORA_FFMPEG_DOWNLOAD_URL=""` keeps the default
// address.
const char* env(const char* name) {
  const char* v = std::getenv(name);
  return (v && *v) ? v : nullptr;
}

// A whole number of seconds from the environment; unreadable values are
// ignored with a warning.
void seconds_from_env(const char* name, std::chrono::milliseconds& field) {
  const char* v = env(name);
  if (!v) return;
  char* end = nullptr;
  unsigned long long n = std::strtoull(v, &end, 10);
  // Both tests are needed: `end == v` catches text without a number, and the second catches a
  // tail, so "30s" is refused and "30" gives 30000 ms.
  if (end == v || *end != '\0') {
    logging::warn(kTarget, "ignoring {}={}: not a whole number of seconds", name, v);
    return;
  }
  field = std::chrono::seconds(n);
}

}  // namespace

FfmpegSettings FfmpegSettings::from_environment() {
  FfmpegSettings s;
  if (const char* v = std::getenv("VELM_FFMPEG_PATH")) s.ffmpeg_path_override = v;
  if (const char* v = env("VELMORA_FFMPEG_DOWNLOAD_URL")) s.download_url = v;
  if (const char* v = env("VELMORA_FFMPEG_DOWNLOAD_SHA256")) s.download_sha256 = v;
  if (const char* v = env("VELMORA_FFMPEG_CHECKSUM_URL")) s.checksum_url = v;
  seconds_from_env("VELMORA_FFMPEG_TOTAL_TIMEOUT_SECS", s.total_limit);
  seconds_from_env("VELMORA_FFMPEG_STALL_TIMEOUT_SECS", s.stall_limit);
  seconds_from_env("VELMORA_FFPROBE_TIMEOUT_SECS", s.ffprobe_limit);
  return s;
}

std::optional<std::filesystem::path> ToolContext::tool_dir() const {
  if (app_data_dir.empty()) return std::nullopt;
  return app_data_dir / "ffmpeg";
}

void ToolContext::emit_event(const std::string& event, const std::string& payload) const {
  // The payload becomes one JSON string; text that itself holds JSON is not parsed.
  if (emit) emit(event, nlohmann::json(payload));
}

ToolContext tool_context(const shell::App& app) {
  ToolContext ctx;
  ctx.settings = FfmpegSettings::from_environment();
  if (auto dir = app.path().app_data_dir()) ctx.app_data_dir = *dir;
  // The handle is captured by copy because the sink may outlive the reference passed in.
  ctx.emit = [app](const std::string& event, const nlohmann::json& payload) { (void)app.emit(event, payload); };
  return ctx;
}

}  // namespace app_core::ffmpeg
