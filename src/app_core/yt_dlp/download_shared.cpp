// The pieces the downloads share: file checks, the cache root and where
// yt-dlp finds FFmpeg.
#include "app_core/yt_dlp/download_shared.h"

#include <system_error>

#include "app_core/ffmpeg/locate.h"
#include "app_core/yt_dlp/download.h"
#include "platform/path_search.h"
#include "runtime/log.h"

namespace app_core::yt_dlp {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = kDownloadTarget;

}  // namespace

std::uint64_t file_size_or_zero(const fs::path& path) {
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  return ec ? 0 : size;
}

bool non_empty_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec) && file_size_or_zero(path) > 0;
}

runtime::Result<fs::path> cache_folder(const YtdlpContext& ctx) {
  if (ctx.cache_root) return ctx.cache_root();
  if (ctx.app_data_dir.empty()) return runtime::Err("Failed to get app data directory");
  return ctx.app_data_dir / "cache";
}

std::optional<fs::path> find_ffmpeg_location(const YtdlpContext& ctx) {
  auto candidates = ffmpeg::tool_candidates(ctx.tools, "ffmpeg");
  if (candidates.empty()) {
    logging::info(kTarget, "[yt-dlp] ⚠️ ffmpeg not found anywhere!");
    return std::nullopt;
  }
  const ffmpeg::ToolCandidate& found = candidates.front();
  if (found.source == ffmpeg::ToolSource::Path) {
    // yt-dlp's own search of PATH finds the same program.
    logging::info(kTarget, "[yt-dlp] ffmpeg found in system PATH, no need to pass --ffmpeg-location");
    return std::nullopt;
  }
  std::error_code ec;
  fs::path program = found.path;
  if (program.is_relative()) program = fs::absolute(program, ec);
  const fs::path folder = program.parent_path();
  const bool probe_beside = platform::is_executable_file(folder / "ffprobe");
  const std::string shown = logging::quoted(folder.string());
  switch (found.source) {
    case ffmpeg::ToolSource::BesideExe:
      if (probe_beside) logging::info(kTarget, "[yt-dlp] ✅ Found sidecar ffmpeg at {}", shown);
      else logging::info(kTarget, "[yt-dlp] Found sidecar ffmpeg (no ffprobe) at {}", shown);
      break;
    case ffmpeg::ToolSource::AppData:
      if (probe_beside) logging::info(kTarget, "[yt-dlp] Found downloaded ffmpeg at {}", shown);
      else logging::info(kTarget, "[yt-dlp] Found downloaded ffmpeg (no ffprobe) at {}", shown);
      break;
    default:  // VELM_FFMPEG_PATH or a fixed folder that yt-dlp would not search
      if (probe_beside) logging::info(kTarget, "[yt-dlp] ✅ Found ffmpeg at {}", shown);
      else logging::info(kTarget, "[yt-dlp] Found ffmpeg (no ffprobe) at {}", shown);
      break;
  }
  // yt-dlp looks for "ffmpeg" (and "ffprobe") in a folder; a program named
  // otherwise is only found under its own path.
  return program.filename() == "ffmpeg" ? folder : program;
}

}  // namespace app_core::yt_dlp
