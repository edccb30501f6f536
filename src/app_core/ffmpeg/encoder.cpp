#include "app_core/ffmpeg/encoder.h"

#include <sys/stat.h>

#include <map>
#include <mutex>

#include "app_core/ffmpeg/locate.h"
#include "app_core/ffmpeg/text.h"
#include "platform/process.h"
#include "platform/system.h"
#include "runtime/log.h"
#include "text/utf8.h"

namespace app_core::ffmpeg {

namespace {

constexpr std::string_view kTarget = "app_core::ffmpeg";

std::string encoder_listing(const ToolContext& ctx) {
  auto program = create_tool_command(ctx, "ffmpeg");
  if (!program) return {};
  platform::SpawnOptions opts;
  opts.capture_limit = 4 << 20;
  auto run = platform::run_captured({program->string(), "-hide_banner", "-encoders"}, opts,
                                    ctx.settings.version_probe_limit);
  if (!run || run->timed_out) return {};
  return text::utf8::lossy(run->stdout_text);
}

}  // namespace

bool ffmpeg_has_encoder(const ToolContext& ctx, std::string_view name) {
  return encoder_listing(ctx).find(name) != std::string::npos;
}

bool ffmpeg_encoder_works(const ToolContext& ctx, std::string_view name) {
  auto program = create_tool_command(ctx, "ffmpeg");
  if (!program) return false;
  platform::SpawnOptions opts;
  opts.capture_limit = 1 << 20;
  auto run = platform::run_captured(
      {program->string(), "-hide_banner", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
       "color=c=black:s=256x256:r=25:d=0.2", "-frames:v", "2", "-c:v", std::string(name), "-f",
       "null", "-"},
      opts, ctx.settings.encoder_trial_limit);
  return run && !run->timed_out && run->status.success();
}

namespace {

std::string choose_h264_encoder(const ToolContext& ctx) {
  const std::string listing = encoder_listing(ctx);
  auto listed = [&](std::string_view name) { return listing.find(name) != std::string::npos; };
  if (listed("h264_nvenc")) {
    if (!platform::libcuda_loadable()) {
      logging::info(kTarget, "NVENC encoder detected but CUDA DLL not found, falling back to software encoder");
      return "libx264";
    }
    if (ffmpeg_encoder_works(ctx, "h264_nvenc")) return "h264_nvenc";
  }
  for (const char* name : {"h264_qsv", "h264_amf"})
    if (listed(name) && ffmpeg_encoder_works(ctx, name)) return name;
  return "libx264";
}

}  // namespace

// The choice costs two or three FFmpeg starts (the listing, trial encodes),
// more than a short export itself on a busy machine; the machine's encoders
// do not change while the same FFmpeg program file stays in place, so the
// choice is remembered for that file (a failing hardware encoder still has
// its run repeated with libx264 by the caller).
std::string select_h264_encoder(const ToolContext& ctx) {
  struct Chosen {
    struct stat identity {};
    std::string encoder;
  };
  static std::mutex mutex;
  static std::map<std::string, Chosen> chosen;
  auto program = create_tool_command(ctx, "ffmpeg");
  struct stat now {};
  const bool identified = program && ::stat(program->c_str(), &now) == 0;
  if (identified) {
    std::lock_guard lock(mutex);
    auto it = chosen.find(program->string());
    if (it != chosen.end() && same_program_file(it->second.identity, now)) return it->second.encoder;
  }
  std::string encoder = choose_h264_encoder(ctx);
  if (identified) {
    std::lock_guard lock(mutex);
    chosen[program->string()] = Chosen{now, encoder};
  }
  return encoder;
}

}  // namespace app_core::ffmpeg
