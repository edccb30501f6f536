/*
 * Builds FFmpeg argument lists and filter text, sorts timeline sources by how they are spelled,
 * and lays clips out on one video track. The functions keep no state between calls and report bad
 * input through their results. One scheme test is the common gate: both the http check and the
 * choice of input arguments rest on it. The track plan sorts its own copy of the clips, so callers
 * may pass them in any order.
 */
#include "app_core/ffmpeg_ops/clip_helpers.h"

#include <algorithm>
#include <cmath>

#include "app_core/ffmpeg/args.h"
#include "app_core/ffmpeg/network_input.h"
#include "app_core/ffmpeg_ops/number_text.h"
#include "app_core/net/url.h"
#include "runtime/log.h"

namespace app_core::ffmpeg_ops {

namespace {
constexpr std::string_view kTarget = "app_core::ffmpeg_ops";
// In seconds. Ends and starts that differ by no more than this count as touching, so rounding
// yields neither an overlap error nor a sliver of black.
constexpr double kTolerance = 0.0005;

// Only `text` is lowered, so `suffix` must already be lower case.
bool ascii_iequals_suffix(std::string_view text, std::string_view suffix) {
  if (text.size() < suffix.size()) return false;
  auto tail = text.substr(text.size() - suffix.size());
  return std::equal(tail.begin(), tail.end(), suffix.begin(), [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == b;
  });
}
}  // namespace

void video_encoder_args(std::string_view encoder, std::vector<std::string>& args) {
  // Appends behind what is there. FFmpeg applies options to the next file named, so callers add
  // these after the inputs and before the output.
  auto add = [&](std::initializer_list<const char*> items) { args.insert(args.end(), items.begin(), items.end()); };
  if (encoder == "h264_nvenc") {
    add({"-c:v", "h264_nvenc", "-tag:v", "avc1", "-movflags", "faststart", "-crf", "30"});
  } else if (encoder == "h264_qsv") {
    add({"-c:v", "h264_qsv", "-tag:v", "avc1", "-movflags", "faststart", "-crf", "30", "-preset", "veryfast",
         "-load_plugin", "hevc_hw"});
  } else if (encoder == "h264_amf") {
    add({"-c:v", "h264_amf", "-tag:v", "avc1", "-movflags", "faststart", "-crf", "30", "-quality", "speed",
         "-usage", "transcoding"});
  } else if (encoder == "h264_videotoolbox") {
    add({"-c:v", "h264_videotoolbox", "-tag:v", "avc1", "-movflags", "faststart", "-crf", "30", "-preset",
         "superfast"});
  } else {
    if (encoder != "libx264") logging::info(kTarget, "Unknown encoder: {}, defaulting to libx264", encoder);
    add({"-c:v", "libx264", "-preset", "veryfast", "-crf", "30", "-movflags", "faststart"});
  }
}

runtime::Result<std::string> build_atempo_chain(double rate) {
  // Keeps the loops below finite: infinity halved stays infinite, and zero or a negative rate
  // doubled never reaches 0.5.
  if (!(std::isfinite(rate) && rate > 0)) return runtime::Err("Invalid playbackRate: " + shortest_text(rate));
  std::string chain;
  // At most one of the two loops runs. A rate of 5 goes 2.5, 1.25 and gives
  // "atempo=2.0,atempo=2.0,atempo=1.250000"; 0.2 ends with two halves and 0.800000.
  while (rate > 2.0) {
    chain += "atempo=2.0,";
    rate /= 2.0;
  }
  while (rate < 0.5) {
    chain += "atempo=0.5,";
    rate *= 2.0;
  }
  return chain + "atempo=" + fixed_text(rate, 6);
}

bool has_url_scheme(std::string_view text) {
  auto at = text.find("://");
  if (at == std::string_view::npos || at == 0 || at + 3 >= text.size()) return false;
  return std::all_of(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(at), [](char c) {
    unsigned char u = static_cast<unsigned char>(c);
    return std::isalnum(u) != 0 || c == '+' || c == '-' || c == '.';
  });
}

bool is_http_url(std::string_view text) {
  if (!has_url_scheme(text)) return false;
  auto scheme = text.substr(0, text.find("://"));
  std::string lower;
  for (char c : scheme) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower == "http" || lower == "https";
}

runtime::Result<std::vector<std::string>> timeline_input_args(std::string_view src, ffmpeg::NetworkInputs& lists) {
  if (has_url_scheme(src)) return lists.input_args(src);
  return std::vector<std::string>{"-protocol_whitelist", "file,pipe", "-i",
                                  ffmpeg::local_input_arg(ffmpeg::format_path_for_ffmpeg(src))};
}

bool is_audio_extension(std::string_view src) {
  static constexpr std::string_view kSuffixes[] = {".mp3", ".wav", ".aac",  ".m4a",  ".ogg",
                                                   ".flac", ".wma", ".opus", ".mpeg", ".mpga"};
  auto ends_with_audio = [](std::string_view text) {
    return std::any_of(std::begin(kSuffixes), std::end(kSuffixes),
                       [&](std::string_view s) { return ascii_iequals_suffix(text, s); });
  };
  if (ends_with_audio(src)) return true;
  // Else the path of an absolute URL, as a browser reads it: a query or a
  // fragment holding "/x.mp3" is no path.
  auto url = net::Url::parse(src);
  // A URL ending in "/a.mp3?t=1" fails the test above but passes here on its path "/a.mp3".
  return url && ends_with_audio(url->path());
}

runtime::Result<std::vector<TimelineVideoSegment>> check_no_overlapping_video(
    std::vector<TimelineExportItem> clips, double timeline_length) {
  // In start order, each clip need only be compared with the end of what precedes it.
  std::stable_sort(clips.begin(), clips.end(),
                   [](const auto& a, const auto& b) { return a.from_seconds < b.from_seconds; });
  std::vector<TimelineVideoSegment> out;
  // The time up to which the track is filled. Clips at 2 s for 3 s and at 6 s for 2 s on a 10 s
  // timeline give black 2, clip, black 1, clip, black 2.
  double cursor = 0.0;
  for (auto& clip : clips) {
    if (cursor > clip.from_seconds + kTolerance) {
      return runtime::Err("暂不支持多个视频轨道叠加/重叠，请确保同一时刻只有一个视频片段");
    }
    if (clip.from_seconds > cursor + kTolerance) {
      out.emplace_back(VideoGap{clip.from_seconds - cursor});
      cursor = clip.from_seconds;
    }
    // A clip without length is dropped, but it has passed the overlap test and the black up to its
    // start stays.
    if (clip.duration_seconds > 0) {
      cursor = clip.from_seconds + clip.duration_seconds;
      out.emplace_back(std::move(clip));
    }
  }
  // Without clips the whole timeline is one gap, so a successful plan is never empty.
  if (out.empty()) {
    out.emplace_back(VideoGap{timeline_length});
  } else if (timeline_length > cursor + kTolerance) {
    out.emplace_back(VideoGap{timeline_length - cursor});
  }
  return out;
}

}  // namespace app_core::ffmpeg_ops
