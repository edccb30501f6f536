// export_timeline: a single FFmpeg run whose filter graph lays the video
// clips and black gaps end to end and mixes every clip's sound at its place.
#include <cmath>
#include <limits>
#include <map>
#include <set>

#include "app_core/command_utils_paths.h"
#include "app_core/ffmpeg/args.h"
#include "app_core/ffmpeg/encoder.h"
#include "app_core/ffmpeg/output_path.h"
#include "app_core/ffmpeg_ops/clip_helpers.h"
#include "app_core/ffmpeg_ops/editing.h"
#include "app_core/ffmpeg_ops/editing_common.h"
#include "app_core/ffmpeg_ops/number_text.h"
#include "app_core/ffprobe_ops/commands.h"
#include "runtime/log.h"
#include "text/link_redaction.h"

namespace app_core::ffmpeg_ops {

namespace fs = std::filesystem;
using namespace detail;

namespace {

constexpr std::string_view kTarget = "app_core::ffmpeg_ops::timeline";

// What a timeline can sensibly hold. Beyond these a number is a mistake
// (or an attack), and FFmpeg would render black frames or retime sound for
// hours before anyone noticed.
constexpr double kMaxFps = 240;
constexpr uint32_t kMaxSide = 16384;
constexpr double kLongestTimeline = 24 * 3600.0;  // seconds
constexpr double kLatestSourceSecond = 1e7;
constexpr double kSlowestRate = 0.01, kFastestRate = 100;
constexpr double kLargestGainDb = 100;

// The times and the count of the items, before anything is looked up or run.
runtime::Result<double> check_items(const std::vector<TimelineExportItem>& items) {
  if (items.size() > kMaxTimelineItems) {
    return runtime::Err("时间线片段过多: " + std::to_string(items.size()) + " 个，最多 " +
                        std::to_string(kMaxTimelineItems) + " 个");
  }
  double length = 0.0;
  for (const auto& it : items) {
    if (!std::isfinite(it.from_seconds) || !std::isfinite(it.duration_seconds) ||
        !std::isfinite(it.start_from_seconds) || it.from_seconds < 0 || it.duration_seconds <= 0 ||
        it.start_from_seconds > kLatestSourceSecond) {
      return runtime::Err("时间线片段参数不合法");
    }
    length = std::max(length, it.from_seconds + it.duration_seconds);
  }
  if (length > kLongestTimeline) {
    return runtime::Err("时间线过长: " + shortest_text(length) + " 秒，最长 " + shortest_text(kLongestTimeline) + " 秒");
  }
  return length;
}

// The speed and gain of every clip, checked where the graph is built (the
// status event has gone out by then).
runtime::Result<void> check_rates_and_gains(const std::vector<TimelineExportItem>& items) {
  for (const auto& it : items) {
    const double rate = it.playback_rate.value_or(1.0);
    if (!(rate >= kSlowestRate && rate <= kFastestRate)) return runtime::Err("Invalid playbackRate: " + shortest_text(rate));
    const double gain = it.decibel_adjustment.value_or(0.0);
    if (!(std::fabs(gain) <= kLargestGainDb)) return runtime::Err("Invalid decibelAdjustment: " + shortest_text(gain));
  }
  return {};
}


std::string six(double v) { return fixed_text(v, 6); }

uint32_t whole_fps(double fps) {
  double r = std::round(fps);
  if (r < 1) return 1;
  if (r > 4294967295.0) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(r);
}

// What the graph is built from: the inputs by source text and the filters.
struct Composition {
  std::map<std::string, std::size_t> index;  // src -> input number
  std::vector<std::string> args;             // "-y" and the inputs
  std::vector<std::string> filters;
  std::set<std::string> silent;              // local sources without an audio stream
};

runtime::Result<void> add_video_track(Composition& c, const std::vector<TimelineExportItem>& items,
                                      uint32_t w, uint32_t h, uint32_t f, double length) {
  std::vector<TimelineExportItem> clips;
  for (const auto& it : items) {
    if (it.type == TimelineItemType::Video) clips.push_back(it);
  }
  auto segments = check_no_overlapping_video(std::move(clips), length);
  if (!segments) return runtime::Err(segments.error());
  const std::string size = std::to_string(w) + "x" + std::to_string(h);
  const std::string fs_ = std::to_string(f), ws = std::to_string(w), hs = std::to_string(h);
  auto black = [&](double seconds, const std::string& label) {
    return "color=c=black:s=" + size + ":r=" + fs_ + ":d=" + six(std::max(seconds, 0.0)) + "[" + label + "]";
  };
  std::string labels;
  std::size_t n = 0;
  for (const auto& seg : *segments) {
    const std::string label = "v" + std::to_string(n);
    if (const auto* gap = std::get_if<VideoGap>(&seg)) {
      if (gap->seconds <= 0) continue;
      c.filters.push_back(black(gap->seconds, label));
    } else {
      const auto& clip = std::get<TimelineExportItem>(seg);
      auto idx = c.index.find(clip.src);
      if (idx == c.index.end()) return runtime::Err("Internal: missing input index");
      double rate = clip.playback_rate.value_or(1.0);
      if (!(std::isfinite(rate) && rate > 0)) return runtime::Err("Invalid playbackRate: " + shortest_text(rate));
      if (is_audio_extension(clip.src)) {
        logging::info(kTarget, "检测到纯音频文件作为视频源，使用黑场代替: {}", text::redact_link(clip.src));
        c.filters.push_back(black(clip.duration_seconds, label));
      } else {
        // The clip lasts exactly its place on the timeline, whatever its
        // source's picture holds: a picture that ends early (a source whose
        // sound outlasts it, a range past its end) holds its last frame,
        // and one with no frame in the range at all is black, so the clips
        // after it keep their places.
        const std::string d = six(std::max(clip.duration_seconds, 0.0));
        c.filters.push_back("[" + std::to_string(idx->second) + ":v]trim=start=" +
                            six(std::max(clip.start_from_seconds, 0.0)) + ":duration=" +
                            six(std::max(clip.duration_seconds * rate, 0.0)) + ",setpts=(PTS-STARTPTS)/" +
                            six(rate) + ",scale=" + ws + ":" + hs + ":force_original_aspect_ratio=decrease,pad=" +
                            ws + ":" + hs + ":(ow-iw)/2:(oh-ih)/2:black,fps=" + fs_ +
                            ",setsar=1,format=yuv420p,tpad=stop_mode=clone:stop_duration=" + d + "[" + label + "p]");
        c.filters.push_back(black(clip.duration_seconds, label + "b"));
        c.filters.push_back("[" + label + "p][" + label + "b]concat=n=2:v=1:a=0,trim=duration=" + d + "[" + label + "]");
      }
    }
    labels += "[" + label + "]";
    ++n;
  }
  if (n == 0) {
    c.filters.push_back(black(length, "v0"));
    labels = "[v0]";
    n = 1;
  }
  c.filters.push_back(labels + "concat=n=" + std::to_string(n) + ":v=1:a=0[vout]");
  return {};
}

// Silence of `seconds` (text), in the sound track's form.
std::string silence(const std::string& seconds) {
  return "anullsrc=channel_layout=stereo:sample_rate=44100:d=" + seconds;
}

// Sounds this close count as touching: no overlap, no gap between them.
constexpr double kTouch = 0.0005;

// The sounding items laid into lanes: each item goes into the first lane
// whose last item has ended by its place (half a millisecond either way),
// so items that follow one another share a lane and only sound that plays
// at the same time as other sound needs another.
std::vector<std::vector<std::size_t>> sound_lanes(const std::vector<TimelineExportItem>& items,
                                                  const std::vector<std::size_t>& sounding) {
  std::vector<std::size_t> order = sounding;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return items[a].from_seconds < items[b].from_seconds; });
  std::vector<std::vector<std::size_t>> lanes;
  std::vector<double> ends;
  for (std::size_t i : order) {
    const auto& it = items[i];
    std::size_t lane = 0;
    while (lane < lanes.size() && ends[lane] > it.from_seconds + kTouch) ++lane;
    if (lane == lanes.size()) {
      lanes.emplace_back();
      ends.push_back(0.0);
    }
    lanes[lane].push_back(i);
    ends[lane] = std::max(ends[lane], it.from_seconds + it.duration_seconds);
  }
  return lanes;
}

// The sound track. Each item's sound is cut, retimed and set to its level,
// then made exactly as long as its place (silence after a sound that ends
// early, the rest cut); the items of a lane are joined end to end with
// silence in the gaps, so each starts at its place; the lanes are mixed.
// A lane is read in time order, as the picture is: a mix of every item
// delayed to its place would have FFmpeg decode all the sources at once
// and hold their pictures until the picture track reaches them.
runtime::Result<void> add_audio_track(Composition& c, const std::vector<TimelineExportItem>& items, double length) {
  std::vector<std::size_t> sounding;
  std::vector<std::string> labels(items.size());
  std::size_t k = 0;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const auto& it = items[i];
    bool sounds = it.type == TimelineItemType::Audio || it.include_audio.value_or(true);
    if (!sounds) continue;
    auto idx = c.index.find(it.src);
    if (idx == c.index.end()) return runtime::Err("Internal: missing input index");
    double rate = it.playback_rate.value_or(1.0);
    auto tempo = build_atempo_chain(rate);
    if (!tempo) return runtime::Err(tempo.error());
    const std::string label = "a" + std::to_string(k++);
    const std::string place = six(it.duration_seconds);
    const std::string exact = ",apad=whole_dur=" + place + ",atrim=duration=" + place + ",asetpts=PTS-STARTPTS[" + label + "]";
    if (c.silent.count(it.src)) {
      // A source without sound (a screen recording, a muted clip) gives
      // silence of the clip's length at its place.
      c.filters.push_back(silence(place) + exact);
    } else {
      c.filters.push_back("[" + std::to_string(idx->second) + ":a]atrim=start=" +
                          six(std::max(it.start_from_seconds, 0.0)) + ":duration=" +
                          six(std::max(it.duration_seconds * rate, 0.0)) + ",asetpts=PTS-STARTPTS," + *tempo +
                          ",aresample=44100,volume=" + fixed_text(it.decibel_adjustment.value_or(0.0), 2) + "dB" +
                          exact);
    }
    labels[i] = "[" + label + "]";
    sounding.push_back(i);
  }
  if (sounding.empty()) {
    c.filters.push_back(silence(six(length)) + "[aout]");
    return {};
  }
  const auto lanes = sound_lanes(items, sounding);
  std::string mixed;
  std::size_t gaps = 0;
  for (std::size_t l = 0; l < lanes.size(); ++l) {
    std::string pieces;
    std::size_t n = 0;
    double at = 0.0;
    for (std::size_t i : lanes[l]) {
      if (items[i].from_seconds > at + kTouch) {
        const std::string gap = "g" + std::to_string(gaps++);
        c.filters.push_back(silence(six(items[i].from_seconds - at)) + "[" + gap + "]");
        pieces += "[" + gap + "]";
        ++n;
      }
      pieces += labels[i];
      ++n;
      at = std::max(at, items[i].from_seconds + items[i].duration_seconds);
    }
    const std::string lane = "l" + std::to_string(l);
    c.filters.push_back(pieces + "concat=n=" + std::to_string(n) + ":v=0:a=1[" + lane + "]");
    mixed += "[" + lane + "]";
  }
  // normalize=0: each lane keeps the level the user set, however many
  // play at once. Silence fills the time after the last sound, as black
  // fills the picture: the sound lasts the timeline.
  std::string tail = ",apad=whole_dur=" + six(length) + ",atrim=duration=" + six(length) + ",asetpts=PTS-STARTPTS[aout]";
  if (lanes.size() == 1) {
    c.filters.push_back(mixed + "anull" + tail);
  } else {
    c.filters.push_back(mixed + "amix=inputs=" + std::to_string(lanes.size()) +
                        ":duration=longest:dropout_transition=0:normalize=0" + tail);
  }
  return {};
}

// Marks the sources that sound is asked of and that have no audio stream.
// Only a local file FFprobe reads and finds without sound is silent; a URL,
// or a probe that fails, keeps the source's own audio stream. Answers
// whether a source was found silent.
bool find_silent_sources(Composition& c, const std::vector<TimelineExportItem>& items, const ToolContext& ctx) {
  std::set<std::string> probed;
  bool found = false;
  for (const auto& it : items) {
    const bool sounds = it.type == TimelineItemType::Audio || it.include_audio.value_or(true);
    if (!sounds || has_url_scheme(it.src) || !probed.insert(it.src).second) continue;
    auto audio = ffprobe_ops::check_audio_stream(ctx, it.src);
    if (audio && !*audio) {
      logging::info(kTarget, "素材没有音轨，以静音代替: {}", it.src);
      found = c.silent.insert(it.src).second || found;
    }
  }
  return found;
}

}  // namespace

runtime::Result<std::string> export_timeline(const shell::App& app, const shell::Window& window,
                                             const ToolContext& ctx, double fps, uint32_t width,
                                             uint32_t height, const std::vector<TimelineExportItem>& items,
                                             const std::string& output_file_name,
                                             const std::optional<std::string>& output_dir) {
  for (const auto& item : items)
    if (auto ok = command_utils::require_regular_file(item.src); !ok) return runtime::Err(ok.error());
  if (items.empty()) return runtime::Err("时间线为空，无法导出");
  if (!(std::isfinite(fps) && fps > 0 && fps <= kMaxFps)) return runtime::Err("Invalid fps: " + shortest_text(fps));
  if (width == 0 || height == 0 || width > kMaxSide || height > kMaxSide) return runtime::Err("Invalid composition size");
  auto checked = check_items(items);
  if (!checked) return runtime::Err(checked.error());
  const double length = *checked;
  if (auto ok = check_output_file_name(output_file_name); !ok) return runtime::Err(ok.error());

  auto folder = output_folder(app, output_dir);
  if (!folder) return runtime::Err(folder.error());
  auto resolved = ffmpeg::resolve_output_path((*folder / output_file_name).string());
  if (!resolved) return runtime::Err(resolved.error());
  const fs::path output = *resolved;
  logging::info(kTarget, "输出文件路径: {}", output.string());
  if (entry_exists(output)) {
    logging::info(kTarget, "输出文件已存在，直接返回: {}", output.string());
    return output.string();
  }
  for (const auto& it : items) {
    if (has_url_scheme(it.src)) {
      // Only web sources: FFmpeg must not be pointed at other protocols.
      if (!is_http_url(it.src)) return runtime::Err("Unsupported source URL: " + it.src);
    } else if (!entry_exists(it.src)) {
      return runtime::Err("输入文件不存在: " + it.src);
    }
  }
  emit_status(window, "exporting_timeline");
  if (auto ok = check_rates_and_gains(items); !ok) return runtime::Err(ok.error());

  Composition c;
  c.args = {"-y"};
  ffmpeg::NetworkInputs lists;  // the web sources' lists, kept until FFmpeg is done
  for (const auto& it : items) {
    if (c.index.count(it.src)) continue;
    c.index.emplace(it.src, c.index.size());
    auto in = timeline_input_args(it.src, lists);
    if (!in) return runtime::Err(in.error());
    c.args.insert(c.args.end(), in->begin(), in->end());
  }
  std::string graph;
  auto compose = [&]() -> runtime::Result<void> {
    c.filters.clear();
    if (auto v = add_video_track(c, items, width, height, whole_fps(fps), length); !v) return v;
    if (auto a = add_audio_track(c, items, length); !a) return a;
    graph.clear();
    for (std::size_t i = 0; i < c.filters.size(); ++i) graph += (i ? ";" : "") + c.filters[i];
    return {};
  };
  if (auto composed = compose(); !composed) return runtime::Err(composed.error());

  std::string encoder = ffmpeg::select_h264_encoder(ctx);
  logging::info(kTarget, "导出时间线使用编码器: {}", encoder);
  // The graph makes exactly `length` seconds of picture and of sound, each
  // clip at its place: each stream is held to it on its own (a picture
  // that stopped early under sound that did not is no timeline), half a
  // second more or less (a frame, the sound's last frame) and 1 %.
  ffmpeg::ExpectedStreams both;
  const double slack = 0.5 + 0.01 * length;
  both.picture = ffmpeg::StreamAsk{0, length, slack, slack};
  both.sound = both.picture;
  const auto expected = ffmpeg::ExpectedMedia::per_stream(both);
  auto run = [&](const std::string& enc) {
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-filter_complex", graph, "-map", "[vout]", "-map", "[aout]"});
    video_encoder_args(enc, args);
    args.insert(args.end(), {"-c:a", "aac", "-b:a", "192k", "-movflags", "faststart", "-progress", "pipe:1",
                             ffmpeg::format_path_for_ffmpeg(output.string())});
    return run_into(ctx, std::move(args), "exporting_timeline", output, expected);
  };
  auto result = run(encoder);
  // Every source is first taken to have sound, as a hand-written command
  // would, so an export runs FFmpeg once with no probe beforehand. A source
  // without an audio stream (a screen recording, a muted clip) makes FFmpeg
  // refuse the graph at once; then the sources are probed and the export
  // runs again with silence in their place.
  if (result.outcome == RunOutcome::Failed && !ends_the_job(result) && find_silent_sources(c, items, ctx)) {
    if (auto composed = compose(); !composed) return runtime::Err(composed.error());
    result = run(encoder);
  }
  std::string error;
  if (result.outcome == RunOutcome::Failed) {
    logging::warn(kTarget, "导出时间线失败，将尝试软件编码器: {}", result.error);
    error = result.error;
    if (encoder != "libx264" && !ends_the_job(result)) {
      auto second = run("libx264");
      if (second.outcome == RunOutcome::Failed) {
        error += " (fallback: " + second.error + ")";
      } else {
        result = second;
      }
    }
  }
  if (result.outcome == RunOutcome::Failed) {
    std::string line = "时间线导出失败: " + error;
    logging::error(kTarget, "{}", line);
    return runtime::Err(line);
  }
  if (result.outcome == RunOutcome::NoOutput) {
    logging::error(kTarget, "导出结果异常：命令返回成功但文件未找到");
    return runtime::Err("时间线导出失败：无法找到输出文件");
  }
  logging::info(kTarget, "时间线导出成功: {}", logging::quoted(output.string()));
  return output.string();
}

}  // namespace app_core::ffmpeg_ops
