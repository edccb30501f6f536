/*
 * Reads picture sizes and bit rates out of playlist URLs by looking at their digits, and writes a
 * master playlist from them. `digit_runs` splits a text into runs of digits, `find_form` picks the
 * first run with the wanted text behind it, and `read_number` turns that run into a value or
 * `kUnreadable`. The public functions build on these three and replace an unreadable number with 0
 * or a default, so no URL makes them fail. No state is kept between calls.
 */
#include "app_core/net/hls.h"

#include <unicode/uchar.h>

#include <vector>

#include "text/link_redaction.h"
#include "text/utf8.h"
#include "runtime/log.h"

namespace app_core::net {
namespace {

constexpr std::string_view kTarget = "app_core::network";
constexpr std::int32_t kUnreadable = -1;

// A maximal run of decimal digits (the Unicode class, as the patterns read
// it) at byte offsets [begin, end).
struct Run {
  std::size_t begin, end;
};

std::vector<Run> digit_runs(std::string_view s) {
  std::vector<Run> runs;
  std::size_t i = 0;
  constexpr std::size_t kNone = std::string_view::npos;
  std::size_t start = kNone;
  while (i < s.size()) {
    // `decode` moves `i` past the character, so its start is saved first; a run has to end where
    // the non-digit begins.
    std::size_t at = i;
    char32_t cp = text::utf8::decode(s, i);
    // Non-ASCII digits belong to the run too. A number that mixes both kinds is then unreadable as
    // a whole, instead of being read from its ASCII tail.
    bool digit = cp < 0x80 ? (cp >= '0' && cp <= '9') : u_isdigit(static_cast<UChar32>(cp));
    if (digit && start == kNone) start = at;
    if (!digit && start != kNone) {
      runs.push_back({start, at});
      start = kNone;
    }
  }
  // A run that reaches the end of the text has no non-digit behind it to close it.
  if (start != kNone) runs.push_back({start, s.size()});
  return runs;
}

// The run as a signed 32-bit number; kUnreadable for non-ASCII digits or
// values past 2147483647.
std::int32_t read_number(std::string_view s, Run r) {
  std::int64_t v = 0;
  for (std::size_t i = r.begin; i < r.end; ++i) {
    char c = s[i];
    if (c < '0' || c > '9') return kUnreadable;
    v = v * 10 + (c - '0');
    // Checked after every digit, so `v` is at most 2147483647 before the next multiplication and
    // the 64-bit sum cannot overflow, however long the run.
    if (v > 2147483647) return kUnreadable;
  }
  return static_cast<std::int32_t>(v);
}

// The first run followed by `after`; with `then_digits`, `after` must be
// followed by a further run, returned in `second`.
std::optional<Run> find_form(std::string_view s, std::string_view after, bool then_digits, Run* second = nullptr) {
  auto runs = digit_runs(s);
  for (std::size_t k = 0; k < runs.size(); ++k) {
    const Run& r = runs[k];
    if (s.substr(r.end, after.size()) != after) continue;
    if (!then_digits) return r;
    std::size_t next = r.end + after.size();
    // The second run must start right behind `after`. In "640x360" the first run ends at 3, "x"
    // fills offset 3, and the run at 4 gives 360.
    if (k + 1 < runs.size() && runs[k + 1].begin == next) {
      if (second) *second = runs[k + 1];
      return r;
    }
  }
  return std::nullopt;
}

// A raw quote would close the URI="..." attribute early, and a raw line break would start a new
// playlist line.
std::string escape_url(std::string_view url) {
  std::string out;
  for (char c : url) {
    if (c == '\n') out += "%0A";
    else if (c == '\r') out += "%0D";
    else if (c == '"') out += "%22";
    else out.push_back(c);
  }
  return out;
}

// The fixed cases matter where rounding differs: 480 gives 854 here, while the formula would cut
// 853.33 to 853. Other heights use the formula, so 540 gives "960x540".
std::string resolution_for_height(std::int32_t h) {
  switch (h) {
    case 360: return "640x360";
    case 480: return "854x480";
    case 720: return "1280x720";
    case 1080: return "1920x1080";
    case 2160: return "3840x2160";
    default: {
      float w = static_cast<float>(h) * 16.0f / 9.0f;
      std::int64_t width = w >= 2147483647.0f ? 2147483647 : static_cast<std::int64_t>(w);
      return std::to_string(width) + "x" + std::to_string(h);
    }
  }
}

}  // namespace

bool is_m3u8_url(std::string_view url) {
  return (url.size() >= 5 && url.substr(url.size() - 5) == ".m3u8") || url.find(".m3u8?") != std::string_view::npos;
}

bool are_separate_hls_urls(const std::optional<std::string>& audio_url, const std::optional<std::string>& video_url) {
  return audio_url && video_url && is_m3u8_url(*audio_url) && is_m3u8_url(*video_url) && *audio_url != *video_url;
}

// The "p" form decides even when its number is unreadable: the result is then 0 and "x" is not
// tried.
std::int32_t resolution_from_url(std::string_view url) {
  if (auto p = find_form(url, "p", false)) {
    std::int32_t v = read_number(url, *p);
    return v == kUnreadable ? 0 : v;
  }
  Run h{};
  if (find_form(url, "x", true, &h)) {
    std::int32_t v = read_number(url, h);
    return v == kUnreadable ? 0 : v;
  }
  return 0;
}

// A tie keeps the first URL, which includes two URLs without a readable height (0 against 0).
std::string pick_better_hls_url(const std::string& first, const std::optional<std::string>& second) {
  if (second && resolution_from_url(first) < resolution_from_url(*second)) return *second;
  return first;
}

std::string build_combined_hls_playlist(std::string_view video_url, std::string_view audio_url) {
  logging::info(kTarget, "Creating combined playlist for video: {} and audio: {}", text::redact_link(video_url),
                text::redact_link(audio_url));
  std::string bandwidth, resolution, codec = "avc1.64001E";
  Run second{};
  if (auto rate = find_form(video_url, "p_", true, &second)) {
    std::int32_t h = read_number(video_url, *rate);
    if (h == kUnreadable) h = 1080;
    std::int32_t kbps = read_number(video_url, second);
    // The URL gives kilobits and BANDWIDTH wants bits per second: "1080p_5000" becomes 5000000.
    // The product is formed in 64 bits because it can pass the 32-bit range.
    bandwidth = kbps == kUnreadable ? "5000000" : std::to_string(static_cast<std::int64_t>(kbps) * 1000);
    resolution = resolution_for_height(h);
  } else if (auto dim = find_form(video_url, "x", true, &second)) {
    std::int32_t w = read_number(video_url, *dim);
    std::int32_t h = read_number(video_url, second);
    if (w == kUnreadable) w = 1920;
    if (h == kUnreadable) h = 1080;
    resolution = std::to_string(w) + "x" + std::to_string(h);
    // Each limit is one below a common height, so 720 falls in the 5000000 step and 719 in the
    // 2500000 step.
    bandwidth = h <= 479 ? "1000000" : h <= 719 ? "2500000" : h <= 1079 ? "5000000" : h <= 2159 ? "8000000" : "25000000";
  } else {
    resolution = "1920x1080";
    bandwidth = "8000000";
    if (video_url.find("hvc") != std::string_view::npos || video_url.find("hevc") != std::string_view::npos)
      codec = "hvc1.1.6.L150.B0";
  }
  std::string out = "#EXTM3U\n#EXT-X-VERSION:6\n#EXT-X-INDEPENDENT-SEGMENTS\n\n";
  out += "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"audio\",NAME=\"Main Audio\",DEFAULT=YES,AUTOSELECT=YES,URI=\"" +
         escape_url(audio_url) + "\"\n\n";
  // AUDIO must repeat the GROUP-ID above or the variant has no sound rendition, and the video URL
  // must be the next line after this tag.
  out += "#EXT-X-STREAM-INF:BANDWIDTH=" + bandwidth + ",RESOLUTION=" + resolution + ",AUDIO=\"audio\",CODECS=\"" +
         codec + ",mp4a.40.2\"\n";
  out += escape_url(video_url) + "\n";
  return out;
}

}  // namespace app_core::net
