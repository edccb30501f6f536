// export_video_segments: every range, one alone as well as several, is cut
// exactly (re-encoded from the frame at its start, not from the keyframe
// before it) into a private folder, and the cuts are joined by the concat
// demuxer with stream copy, so the output holds those ranges and nothing else.
#include <algorithm>
#include <charconv>
#include <cmath>
#include "app_core/command_utils_paths.h"
#include <cstdio>

#include "app_core/ffmpeg/args.h"
#include "app_core/ffmpeg/ffprobe.h"
#include "app_core/ffmpeg/mp4_file.h"
#include "app_core/ffmpeg/output_path.h"
#include "app_core/ffmpeg/text.h"
#include "app_core/ffmpeg_ops/clip_helpers.h"
#include "app_core/ffmpeg_ops/editing.h"
#include "app_core/ffmpeg_ops/editing_common.h"
#include "app_core/ffmpeg_ops/number_text.h"
#include "app_core/ffmpeg_ops/output_file.h"
#include "runtime/log.h"

namespace app_core::ffmpeg_ops {

namespace fs = std::filesystem;
using namespace detail;

namespace {

constexpr std::string_view kTarget = "app_core::ffmpeg_ops";


std::optional<int32_t> read_i32(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return std::nullopt;
  int32_t v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc{} || ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

// Seconds a range may start or end at: a day short of four months is more
// than any local video; beyond it a number is a mistake, not a position.
constexpr double kLatestSecond = 1e7;

// Checks every range before anything runs: numbers a position can have, an
// end after the start, and a count the several-segment road can work through.
runtime::Result<void> check_segments(const std::vector<VideoSegment>& segments) {
  if (segments.empty()) return runtime::Err("没有要导出的片段");
  if (segments.size() > kMaxExportSegments) {
    return runtime::Err("片段过多: " + std::to_string(segments.size()) + " 个，最多 " +
                        std::to_string(kMaxExportSegments) + " 个");
  }
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const auto& seg = segments[i];
    const bool numbers = std::isfinite(seg.start) && std::isfinite(seg.end) && seg.start >= 0 &&
                         seg.end <= kLatestSecond;
    if (!numbers || !(seg.end > seg.start)) {
      return runtime::Err("片段 " + std::to_string(i + 1) + " 的时间不合法: " + shortest_text(seg.start) + "s - " +
                          shortest_text(seg.end) + "s（结束时间须晚于开始时间）");
    }
  }
  return {};
}

// How far before a key frame a seek that must land before it goes.
constexpr double kBeforeKeyFrame = 0.5;

// One range's cut: input seeking with a re-encode starts at the exact frame,
// and the same settings for every range let the join copy the streams. The
// size, if any, is applied here, so the join needs no second encode. With
// `decode_from` the input seek goes there (before the range's key frame)
// and the frames up to the range's start are decoded and dropped.
std::vector<std::string> cut_args(const std::string& in, const VideoSegment& seg, std::optional<double> decode_from,
                                  const std::optional<std::string>& filter, const fs::path& file) {
  // From the file's start, no input seek at all: one to 0 still drops the
  // sound before the picture's first packet in an MPEG-TS.
  std::vector<std::string> args = {"-y"};
  if (!decode_from || *decode_from > 0) args.insert(args.end(), {"-ss", shortest_text(decode_from.value_or(seg.start))});
  args.insert(args.end(), {"-i", in});
  if (decode_from) args.insert(args.end(), {"-ss", shortest_text(seg.start - *decode_from)});
  args.insert(args.end(), {"-t", shortest_text(seg.end - seg.start), "-map", "0:v:0?", "-map", "0:a:0?"});
  if (filter) args.insert(args.end(), {"-vf", *filter});
  args.insert(args.end(), {"-c:v", "libx264", "-preset", "veryfast", "-crf", "18", "-pix_fmt", "yuv420p", "-c:a",
                           "aac", "-b:a", "192k", "-ar", "48000", "-progress", "pipe:1",
                           ffmpeg::format_path_for_ffmpeg(file.string())});
  return args;
}

// The seconds of the source's picture before a range's start that are read
// for its last key frame, before the whole start is.
constexpr double kKeyFrameWindow = 30;

// Where the last key frame of the source's picture at or before `at` lies,
// in seconds from the source's start (as "-ss" counts them; the source's
// own time line begins at `source_start`), from the packets FFprobe lists
// (no decoding) from `window` seconds before it, or from the beginning
// when `window` is none. None without one there.
std::optional<double> key_frame_before(const ToolContext& ctx, const std::string& path, double source_start,
                                       double at, std::optional<double> window) {
  const double until = source_start + at + 0.05;
  const std::string from = window ? shortest_text(source_start + std::max(0.0, at - *window)) : std::string();
  auto listed = ffmpeg::run_ffprobe_sync(
      ctx, {"-v", "error", "-select_streams", "v:0", "-show_entries", "packet=pts_time,dts_time,flags", "-of",
            "compact", "-read_intervals", from + "%" + shortest_text(until), ffmpeg::local_input_arg(path)});
  if (!listed) return std::nullopt;
  std::optional<double> key;
  std::string_view rest = *listed;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (!line.starts_with("packet|") || line.find("flags=K") == std::string_view::npos) continue;
    auto value = [&](std::string_view name) -> std::optional<double> {
      const auto k = line.find(name);
      if (k == std::string_view::npos) return std::nullopt;
      const std::string_view v = line.substr(k + name.size());
      return ffmpeg::parse_float(v.substr(0, v.find('|')));
    };
    auto time = value("pts_time=");
    if (!time) time = value("dts_time=");
    if (time && *time - source_start <= at + 1e-3 && (!key || *time - source_start > *key)) key = *time - source_start;
  }
  return key;
}

}  // namespace

std::optional<std::string> size_filter(const std::optional<std::string>& video_size) {
  if (!video_size) return std::nullopt;
  const std::string& s = *video_size;
  auto x = s.find('x');
  if (x == std::string::npos || s.find('x', x + 1) != std::string::npos) return std::nullopt;
  auto w = read_i32(std::string_view(s).substr(0, x));
  auto h = read_i32(std::string_view(s).substr(x + 1));
  if (!w || !h) return std::nullopt;
  std::string ws = std::to_string(*w), hs = std::to_string(*h);
  return "scale=" + ws + ":" + hs + ":force_original_aspect_ratio=decrease,pad=" + ws + ":" + hs +
         ":(ow-iw)/2:(oh-ih)/2:black";
}

runtime::Result<std::string> export_video_segments(const shell::App& app, const shell::Window& window,
                                                   const ToolContext& ctx, const std::string& video_path,
                                                   const std::vector<VideoSegment>& segments,
                                                   const std::string& output_file_name,
                                                   const std::optional<std::string>& output_dir,
                                                   const std::optional<std::string>& video_size) {
  if (auto ok = command_utils::require_regular_file(video_path); !ok) return runtime::Err(ok.error());
  (void)window;
  logging::info(kTarget, "开始导出视频片段: {} -> {}, 片段数: {}", video_path, output_file_name, segments.size());
  if (!entry_exists(video_path)) return runtime::Err("输入文件不存在: " + video_path);
  if (auto ok = check_output_file_name(output_file_name); !ok) return runtime::Err(ok.error());
  auto folder = output_folder(app, output_dir);
  if (!folder) return runtime::Err(folder.error());
  auto resolved = ffmpeg::resolve_output_path((*folder / output_file_name).string());
  if (!resolved) return runtime::Err(resolved.error());
  const fs::path output = *resolved;
  logging::info(kTarget, "输出文件路径: {}", logging::quoted(output.string()));
  if (entry_exists(output)) {
    logging::info(kTarget, "输出文件已存在，直接返回: {}", logging::quoted(output.string()));
    return output.string();
  }
  if (auto ok = check_segments(segments); !ok) {
    logging::error(kTarget, "{}", ok.error());
    return runtime::Err(ok.error());
  }
  const std::string in = ffmpeg::format_path_for_ffmpeg(video_path);
  const std::string out = ffmpeg::format_path_for_ffmpeg(output.string());
  const auto filter = size_filter(video_size);

  // One range is cut the way each of several is: a stream copy from "-ss"
  // would start at the keyframe before the asked time (and carry the frames
  // between as packets at negative times), so the range is re-encoded from
  // its first frame.
  const bool single = segments.size() == 1;
  if (single) {
    const auto& seg = segments.front();
    logging::info(kTarget, "单个片段导出: {}s - {}s (时长: {}s)", shortest_text(seg.start), shortest_text(seg.end),
                  shortest_text(seg.end - seg.start));
  } else {
    logging::info(kTarget, "多个片段导出，共 {} 个片段", segments.size());
  }
  // What each cut and the join must hold, stream by stream, from the
  // source's own streams (read once, from its packets where its container
  // states no length): each kept stream as far as it lies in the range (a
  // range past the end ends with the source; a picture is asked wherever
  // the source's range has one); a third of a second more or less for a
  // cut (a frame, the sound's last frame), a twentieth more for each join,
  // and 2 %.
  const auto source = source_streams(ctx, video_path);
  const bool mp4_source = ffmpeg::looks_like_mp4(video_path);
  // A picture that starts inside the range (its sound starts before it) is
  // written from the range's start: FFmpeg's constant-rate output repeats
  // its first frame back to there.
  auto in_range = [](const ffmpeg::MediaStreams& streams, const VideoSegment& seg) {
    auto asked = ffmpeg::expect_range(streams, seg.start, seg.end, {}, {0.3, 0.02});
    if (asked.picture) asked.picture->longer += asked.picture->start;
    return asked;
  };
  auto range_asked = [&](const VideoSegment& seg) {
    return expected_from(source, [&](const ffmpeg::MediaStreams& streams) { return in_range(streams, seg); });
  };
  const auto joined = expected_from(source, [&](const ffmpeg::MediaStreams& streams) {
    std::vector<ffmpeg::ExpectedStreams> parts;
    for (const auto& seg : segments) parts.push_back(in_range(streams, seg));
    auto asked = ffmpeg::expect_joined(parts, {0.3 + 0.05 * static_cast<double>(segments.size()), 0.02});
    // The same within the join: a range before the source's picture is cut
    // with that first frame repeated too.
    if (asked.picture) asked.picture->longer += asked.picture->start;
    return asked;
  });

  // The cuts of several ranges wait in a private folder for the join.
  std::optional<PrivateTempDir> tmp;
  if (!single) {
    auto made = PrivateTempDir::create("velmora_segments_");
    if (!made) return runtime::Err("无法创建临时目录: " + made.error());
    tmp.emplace(std::move(*made));
    logging::info(kTarget, "临时目录: {}", logging::quoted(tmp->path().string()));
  }
  std::vector<std::string> finished;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const auto& seg = segments[i];
    char name[48];
    std::snprintf(name, sizeof name, "segment_%03zu.mp4", i);
    const fs::path file = single ? output : tmp->path() / name;
    const std::size_t k = i + 1;
    if (single) {
      logging::info(kTarget, "执行FFmpeg剪切命令");
    } else {
      logging::info(kTarget, "导出片段 {}: {}s - {}s", k, shortest_text(seg.start), shortest_text(seg.end));
    }
    const std::string stage = single ? std::string("exporting_segment") : "exporting_segment_" + std::to_string(k);
    const ffmpeg::ExpectedMedia asked = range_asked(seg);
    const bool picture_asked = asked.streams && asked.streams->picture;
    // An input seek lands where the container's index says: at the key
    // frame before the range in an MP4 (its index lists every key frame),
    // but in an MPEG-TS (whose every packet counts as a seek point) or a
    // file without an index it may land after the key frame, and nothing
    // of the picture decodes until the next one: FFmpeg then fills the
    // range with a later picture, or leaves it without one. Such a source
    // is cut from just before the range's own key frame, the frames up to
    // the range's start decoded and dropped; a range before the picture's
    // first key frame (sound that starts before the picture: the seek
    // follows the picture) from the file's start. An MP4 whose cut still
    // lacks the picture its source's range has is cut so once more.
    std::optional<double> decode_from;
    bool no_key = false;
    auto find_key = [&]() -> std::optional<double> {
      const double zero = source ? source->start() : 0.0;
      auto key = key_frame_before(ctx, video_path, zero, seg.start, kKeyFrameWindow);
      if (!key && seg.start > kKeyFrameWindow) key = key_frame_before(ctx, video_path, zero, seg.start, std::nullopt);
      no_key = !key;
      decode_from = key ? std::max(0.0, *key - kBeforeKeyFrame) : 0.0;
      return key;
    };
    if (!mp4_source && source && source->picture) find_key();
    auto cut = run_into(ctx, cut_args(in, seg, decode_from, filter, file), stage, file, asked);
    if (cut.outcome == RunOutcome::Failed && picture_asked && mp4_source && !ends_the_job(cut) &&
        cut.error.find("picture") != std::string::npos) {
      if (const auto key = find_key()) {
        logging::info(kTarget, "片段 {} 的画面不完整，从 {}s 处的关键帧重新剪切", k, shortest_text(*key));
        cut = run_into(ctx, cut_args(in, seg, decode_from, filter, file), stage, file, asked);
      }
    }
    if (cut.outcome == RunOutcome::Failed && picture_asked && no_key && cut.error.find("picture") != std::string::npos)
      cut.error += "（源视频在 " + shortest_text(seg.start) + "s 之前没有关键帧，该片段的画面无法解码）";
    if (cut.outcome != RunOutcome::Done) {
      std::string text = cut.outcome == RunOutcome::Failed ? cut.error : "导出失败：输出文件未找到";
      std::string line = single ? "片段导出失败: " + text : "导出片段 " + std::to_string(k) + " 失败: " + text;
      logging::error(kTarget, "{}", line);
      return runtime::Err(line);
    }
    if (single) {
      logging::info(kTarget, "片段导出成功: {}", logging::quoted(output.string()));
      return output.string();
    }
    finished.push_back(file.string());
  }
  fs::path list = tmp->path() / "concat_list.txt";
  if (auto w = write_whole_file(list, concat_list_text(finished)); !w) {
    return runtime::Err("无法写入 concat 文件: " + w.error());
  }
  logging::info(kTarget, "Concat 列表文件: {}", logging::quoted(list.string()));
  std::vector<std::string> args = {"-y", "-f", "concat", "-safe", "0", "-i",
                                   ffmpeg::format_path_for_ffmpeg(list.string()), "-map", "0", "-c", "copy",
                                   "-progress", "pipe:1", out};
  logging::info(kTarget, "合并片段");
  RunResult last = run_into(ctx, std::move(args), "merging_segments", output, joined);
  logging::info(kTarget, "清理临时文件: {}", logging::quoted(tmp->path().string()));
  if (last.outcome == RunOutcome::Failed) {
    std::string line = "片段导出失败: " + last.error;
    logging::error(kTarget, "{}", line);
    return runtime::Err(line);
  }
  if (last.outcome == RunOutcome::NoOutput) return runtime::Err("导出失败：输出文件未找到");
  logging::info(kTarget, "片段导出成功: {}", logging::quoted(output.string()));
  return output.string();
}

}  // namespace app_core::ffmpeg_ops
