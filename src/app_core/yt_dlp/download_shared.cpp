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
  fs::path program = candidates.front().path;
  std::error_code ec;
  if (program.is_relative()) program = fs::absolute(program, ec);
  const fs::path folder = program.parent_path();
  if (platform::is_executable_file(folder / "ffprobe")) {
    logging::info(kTarget, "[yt-dlp] ✅ Found ffmpeg at {}", logging::quoted(folder.string()));
    return folder;
  }
  logging::info(kTarget, "[yt-dlp] Found ffmpeg (no ffprobe) at {}", logging::quoted(program.string()));
  return program;
}

}  // namespace app_core::yt_dlp
