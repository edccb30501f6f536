/*
 * Asks FFprobe for a media file's length and for the moment it was recorded, and gives no value,
 * rather than an error text, when the run or the reading fails. Both probes share one bounded run
 * that passes on standard output only after success. For the recording time, the JSON tags of the
 * container and its streams are searched by key in order of preference, and each candidate text
 * goes through a strict date reader that yields milliseconds since 1970 in UTC.
 */
#include "app_core/ffprobe_ops/probes.h"

#include <cctype>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "app_core/ffmpeg/args.h"
#include "app_core/ffmpeg/locate.h"
#include "app_core/ffmpeg/text.h"
#include "platform/process.h"
#include "runtime/log.h"
#include "text/utf8.h"

namespace app_core::ffprobe_ops {

namespace {

constexpr std::string_view kTarget = "app_core::ffprobe_ops";
constexpr std::int64_t kLowerBoundMs = 631151999999;  // the last millisecond of 1989

// Standard output of a successful FFprobe run with `args`, or none.
std::optional<std::string> ffprobe_output(const ToolContext& ctx, std::vector<std::string> args) {
  auto program = ffmpeg::resolve_ffprobe_path(ctx);
  args.insert(args.begin(), program.string());
  platform::SpawnOptions opts;
  auto run = platform::run_captured(args, opts, ctx.settings.ffprobe_limit);
  // A failed start, a timeout and a bad exit all end the same way: partial output is never handed
  // on.
  if (!run || run->timed_out || !run->status.success()) return std::nullopt;
  return text::utf8::lossy(run->stdout_text);
}

// Days from 1970-01-01 to the given date, negative before it. Years are counted from March, so a
// leap day falls at the year's end and shifts no later month. For 1970-01-01: y becomes 1969, era
// 4, yoe 369, doy 306, doe 135080, and 584388 + 135080 - 719468 = 0.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  // Division truncates toward zero, so 399 is taken off first to round negative years down:
  // January of year 0 becomes y = -1, era -1, yoe 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // The -3 is converted to unsigned and wraps, which still gives the right month number: March 0,
  // December 9, January 10, February 11.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// A small cursor over the date text.
struct Cursor {
  std::string_view s;
  std::size_t i = 0;
  bool done() const { return i == s.size(); }
  // All or nothing: if a digit is missing, neither `out` nor the position changes, so the caller
  // may try another form at the same place.
  bool digits(std::size_t n, int& out) {
    if (i + n > s.size()) return false;
    int v = 0;
    for (std::size_t k = 0; k < n; ++k) {
      char c = s[i + k];
      if (!std::isdigit(static_cast<unsigned char>(c))) return false;
      v = v * 10 + (c - '0');
    }
    out = v;
    i += n;
    return true;
  }
  bool lit(char c) {
    if (i < s.size() && s[i] == c) return ++i, true;
    return false;
  }
  bool peek(char c) const { return i < s.size() && s[i] == c; }
};

}  // namespace

// Reads the whole text or gives none; trailing characters are refused in every form. Blanks around
// the date are the caller's to trim.
std::optional<std::int64_t> parse_date_millis(std::string_view text) {
  Cursor c{text};
  int y, mo, d;
  if (!c.digits(4, y) || !c.lit('-') || !c.digits(2, mo) || !c.lit('-') || !c.digits(2, d))
    return std::nullopt;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month is tested before it indexes kDays. 2024-02-29 passes, 2023-02-29 does not.
  if (mo < 1 || mo > 12 || d < 1 || d > kDays[mo - 1] + (mo == 2 && leap(y) ? 1 : 0)) return std::nullopt;
  std::int64_t ms = days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400000;
  if (c.done()) return ms;  // a bare date: midnight UTC
  // The separator decides which forms remain: "T" allows an offset with or
  // without a colon, or none; a blank allows "Z" or an offset with a colon
  // (RFC 3339), or none; "t" only the RFC 3339 endings.
  const char separator = c.peek('T') ? 'T' : c.peek('t') ? 't' : c.peek(' ') ? ' ' : '\0';
  if (separator == '\0') return std::nullopt;
  ++c.i;
  int h, mi, sec;
  if (!c.digits(2, h) || !c.lit(':') || !c.digits(2, mi) || !c.lit(':') || !c.digits(2, sec))
    return std::nullopt;
  // Second 60 is let through for leap seconds and counts into the next minute: 23:59:60 equals the
  // next midnight.
  if (h > 23 || mi > 59 || sec > 60) return std::nullopt;
  ms += (h * 3600LL + mi * 60LL + sec) * 1000;
  if (c.lit('.')) {
    int digit, n = 0, frac_ms = 0;
    while (c.digits(1, digit)) {
      // Only three digits count and the rest are read but cut, not rounded: ".123456" gives 123.
      // The loop further down scales short fractions up, so ".5" gives 500.
      if (n < 3) frac_ms = frac_ms * 10 + digit;
      ++n;
    }
    if (n == 0) return std::nullopt;
    for (int k = n; k < 3; ++k) frac_ms *= 10;
    ms += frac_ms;
  }
  if (c.done()) return separator == 't' ? std::nullopt : std::optional<std::int64_t>(ms);  // no offset: UTC
  if (c.lit('Z') || c.lit('z')) return c.done() ? std::optional<std::int64_t>(ms) : std::nullopt;
  int sign = c.peek('-') ? -1 : c.peek('+') ? 1 : 0;
  if (sign == 0) return std::nullopt;
  ++c.i;
  int oh, om;
  if (!c.digits(2, oh)) return std::nullopt;
  // After a blank or "t" the colon is required, so "+0800" passes only after "T".
  if (!c.lit(':') && separator != 'T') return std::nullopt;
  if (!c.digits(2, om) || !c.done() || oh > 23 || om > 59) return std::nullopt;
  // The offset says how far local time is ahead of UTC, so it is taken away: 08:00:00+08:00 is
  // midnight UTC, and a minus sign adds.
  return ms - sign * (oh * 3600LL + om * 60LL) * 1000;
}

std::optional<std::int64_t> parse_media_creation_time(std::string_view json) {
  // A name given twice in one object: its first member counts, as the text
  // is read in order (the parser alone would keep the last value).
  std::vector<std::set<std::string>> names;
  auto first_member_only = [&names](int depth, nlohmann::ordered_json::parse_event_t event,
                                    nlohmann::ordered_json& parsed) {
    using Event = nlohmann::ordered_json::parse_event_t;
    if (event == Event::object_start) {
      // One set of names per nesting depth. Objects at the same depth reuse the slot, so it is
      // cleared at each start; otherwise a second stream's "tags" would be dropped as a repeat of
      // the first's.
      if (names.size() <= static_cast<std::size_t>(depth)) names.resize(static_cast<std::size_t>(depth) + 1);
      names[static_cast<std::size_t>(depth)].clear();
    } else if (event == Event::key && depth > 0) {
      // A key is reported one level deeper than its object's start, hence the -1. Returning false
      // for a repeated name makes the parser drop that member.
      return names[static_cast<std::size_t>(depth) - 1].insert(parsed.get<std::string>()).second;
    }
    return true;
  };
  auto doc = nlohmann::ordered_json::parse(json, first_member_only, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  // Pointers into `doc`, which must stay alive and unchanged while they are used. The container's
  // tags come first and so win over a stream's for the same key.
  std::vector<const nlohmann::ordered_json*> tags;
  if (auto f = doc.find("format"); f != doc.end() && f->is_object()) {
    if (auto t = f->find("tags"); t != f->end() && t->is_object()) tags.push_back(&*t);
  }
  if (auto s = doc.find("streams"); s != doc.end() && s->is_array()) {
    for (const auto& stream : *s) {
      if (!stream.is_object()) continue;
      if (auto t = stream.find("tags"); t != stream.end() && t->is_object()) tags.push_back(&*t);
    }
  }
  auto iequal = [](std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
        return false;
    return true;
  };
  // Keys are the outer loop, so a preferred key in any stream beats a lesser one in the container:
  // a stream's "creation_time" wins over the container's "date".
  for (std::string_view key : {"com.apple.quicktime.creationdate", "creation_time", "date", "date_recorded"}) {
    for (const auto* object : tags) {
      for (auto it = object->begin(); it != object->end(); ++it) {
        if (!iequal(it.key(), key)) continue;
        if (it->is_string()) {
          auto value = text::utf8::trim(it->get_ref<const std::string&>());
          // A date that cannot be read, or one before 1990 such as the 1970 of an unset clock,
          // does not end the search: the next object is tried, then the next key.
          if (auto ms = parse_date_millis(value); ms && *ms > kLowerBoundMs) return ms;
        }
        break;  // only the first member of that name counts
      }
    }
  }
  return std::nullopt;
}

std::optional<double> probe_media_duration(const ToolContext& ctx, std::string_view path) {
  logging::info(kTarget, "Getting media duration for file: {}", path);
  auto out = ffprobe_output(ctx, {"-v", "error", "-show_entries", "format=duration", "-of",
                                  "default=noprint_wrappers=1:nokey=1", "-i",
                                  ffmpeg::local_input_arg(path)});
  if (!out) return std::nullopt;
  // The output ends in a line feed, so it is trimmed before the number is read; text that is no
  // number gives none.
  return ffmpeg::parse_float(text::utf8::trim(*out));
}

std::optional<std::int64_t> probe_media_recorded_at(const ToolContext& ctx, std::string_view path) {
  // Asks for just the two groups of tags that the parser looks through, in the JSON form it reads.
  auto out = ffprobe_output(ctx, {"-v", "error", "-print_format", "json", "-show_entries",
                                  "format_tags:stream_tags", "-i", ffmpeg::local_input_arg(path)});
  if (!out) return std::nullopt;
  return parse_media_creation_time(*out);
}

}  // namespace app_core::ffprobe_ops
