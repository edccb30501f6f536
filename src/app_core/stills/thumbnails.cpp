#include "app_core/stills/thumbnails.h"
#include "app_core/command_utils_paths.h"

#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app_core/ffmpeg/args.h"
#include "app_core/ffmpeg/ffprobe.h"
#include "app_core/ffmpeg/output_check.h"
#include "app_core/ffmpeg/output_path.h"
#include "app_core/ffmpeg/run.h"
#include "app_core/file_ops/file_access.h"
#include "app_core/file_ops/local_fs.h"
#include "app_core/stills/screenshots.h"
#include "platform/leftovers.h"
#include "platform/work_folder.h"
#include "runtime/log.h"

namespace app_core::stills {
namespace {

constexpr std::string_view kTarget = "app_core::file_ops";
constexpr std::uint64_t kFfmpegSeconds = 30;
// A frame is one picture: more than this is no thumbnail.
constexpr std::uint64_t kMaxFrameBytes = 64u << 20;

std::mutex g_marks_mutex;
std::set<std::string>& audio_only_marks() {
  static std::set<std::string> marks;
  return marks;
}

bool detect_audio_only(const ffmpeg::ToolContext& ctx, const std::string& video_path) {
  const std::string key = file_ops::canonical_path_string(video_path);
  {
    std::lock_guard lock(g_marks_mutex);
    if (audio_only_marks().count(key)) return true;
  }
  auto out = ffmpeg::run_ffprobe_async(ctx, {"-v", "error", "-select_streams", "v:0", "-show_entries",
                                             "stream=codec_type", "-of", "csv=p=0", ffmpeg::local_input_arg(video_path)});
  if (!out || !out->empty()) return false;
  std::lock_guard lock(g_marks_mutex);
  audio_only_marks().insert(key);
  logging::info(kTarget, "[thumbnail] cached audio-only marker for {} (cache size: {})", logging::quoted(video_path),
                audio_only_marks().size());
  return true;
}

// A folder only this process can enter, held open and locked while the
// still is made (a later start removes one a killed run left), removed with
// everything in it. FFmpeg writes the still through its descriptor, so a
// rename of the folder's name changes nothing.
class PrivateFolder {
 public:
  PrivateFolder() {
    if (auto made = platform::WorkFolder::in_temporary_folder(platform::kThumbnailMark)) folder_.emplace(std::move(*made));
  }
  bool made() const { return folder_.has_value(); }
  std::filesystem::path file(std::string_view name) const { return folder_->file(name); }

 private:
  std::optional<platform::WorkFolder> folder_;
};

}  // namespace

std::string thumbnail_time_text(std::optional<double> seconds) {
  if (!seconds || !(*seconds > 0) || !std::isfinite(*seconds)) return "1.0";
  return fmt::format("{:.3f}", *seconds);
}

std::string base64_encode(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    auto n = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16 |
             static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8 |
             static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  if (std::size_t rest = bytes.size() - i; rest > 0) {
    std::uint32_t n = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (rest == 2) n |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 63];
    out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

runtime::Result<std::string> video_thumbnail_data_url(const ffmpeg::ToolContext& ctx, const std::string& video_path,
                                                      std::optional<double> seconds) {
  if (detect_audio_only(ctx, video_path))
    return runtime::Err("video has no video stream (audio-only container): " + video_path);
  PrivateFolder folder;
  if (!folder.made()) return runtime::Err("Failed to read thumbnail file: " + file_ops::os_error_text(errno));
  const std::filesystem::path frame = folder.file("thumbnail.jpg");
  // The fast seek first (FFmpeg jumps to the keyframe before the time);
  // when it decodes no picture (an MPEG-TS whose keyframe lies before the
  // time: the jump lands after it), a jump `kLeadSeconds` earlier and the
  // frames decoded from there up to the time.
  constexpr double kLeadSeconds = 20;
  const std::string at = thumbnail_time_text(seconds);
  const double secs = seconds && *seconds > 0 && std::isfinite(*seconds) ? *seconds : 1.0;
  const double lead_from = std::max(0.0, secs - kLeadSeconds);
  const std::string input = ffmpeg::local_input_arg(video_path);
  const std::string output = ffmpeg::output_arg_for_ffmpeg(frame);
  const std::vector<std::vector<std::string>> tries = {
      {"-ss", at, "-i", input, "-vframes", "1", "-q:v", "2", "-y", output},
      {"-ss", fmt::format("{:.3f}", lead_from), "-i", input, "-ss", fmt::format("{:.3f}", secs - lead_from), "-vframes",
       "1", "-q:v", "2", "-y", output}};
  for (const auto& args : tries) {
    auto run = ffmpeg::run_ffmpeg_sidecar(ctx, args, kFfmpegSeconds);
    if (!run) return runtime::Err(run.error());
    if (!run->success) {
      logging::error(kTarget, "FFmpeg thumbnail generation error: {}", run->stderr);
      return runtime::Err("FFmpeg error: " + run->failure_words());
    }
    if (is_complete_jpeg(frame)) break;
    // FFmpeg can end well with no picture or a cut one (a full disk, a time
    // past the end): only a whole JPEG is a thumbnail. A failed write ends
    // the tries.
    const auto failed = ffmpeg::find_write_failure(run->status, run->stderr);
    if (failed || &args == &tries.back())
      return runtime::Err("FFmpeg made no thumbnail: " +
                          (failed ? ffmpeg::write_failure_text(*failed) : std::string("its picture is missing, empty or cut")));
    logging::info(kTarget, "[thumbnail] no picture at {} s after the fast seek in {}, decoding up to it", at,
                  logging::quoted(video_path));
  }
  auto bytes = file_ops::read_whole_file(frame, kMaxFrameBytes);
  if (!bytes) return runtime::Err("Failed to read thumbnail file: " + bytes.error());
  return "data:image/jpeg;base64," + base64_encode(*bytes);
}

runtime::Result<std::string> generate_video_thumbnail(ffmpeg::ToolContext ctx, std::string video_path,
                                                      std::optional<double> timestamp_seconds) {
  if (auto ok = command_utils::require_regular_file(video_path); !ok) return runtime::Err(ok.error());
  return video_thumbnail_data_url(ctx, video_path, timestamp_seconds);
}

}  // namespace app_core::stills
