/*
 * Supplies the fixed agent table, the small text rules and the UTC time text used by the records.
 * The three time functions meet in the one taking seconds and nanoseconds, which expects a
 * non-negative fraction. The other two therefore split their input by floor division, and the
 * calendar date is worked out from whole days with integer arithmetic alone.
 */
#include "app_core/file_ops/records.h"

#include <cstring>

#include <fmt/format.h>

namespace app_core::file_ops {
namespace {

// Month counts from 1 to 12 and day from 1; year may be zero or negative.
struct CivilDate {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// Days since 1970-01-01 to a proleptic Gregorian date.
CivilDate civil_from_days(std::int64_t days) {
  // Moves day 0 to 0000-03-01. With years starting in March, the leap day comes last and shifts no
  // other month. Day 0 of 1970 becomes 719468: era 4, day 135080 of the era, year 1969, day 306 of
  // that year, which is 1 January, so the year goes up to 1970.
  days += 719468;
  // An era is 400 years, 146097 days. The subtraction rounds negative days down, so day -1 falls
  // in era -1 as its day 146096.
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto doe = static_cast<std::uint64_t>(days - era * 146097);
  const std::uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0; five months from March span 153 days.
  const std::uint64_t mp = (5 * doy + 2) / 153;
  const auto d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const auto m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  return CivilDate{m <= 2 ? y + 1 : y, m, d};
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  // C++ division truncates toward zero: -1 / 86400 is 0, corrected here to -1.
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

constexpr std::int64_t kMinYear = -262144;
constexpr std::int64_t kMaxYear = 262143;

// `value` as exactly `width` decimal digits, zero-padded, at `out`; returns
// the end.
char* put_digits(char* out, std::uint64_t value, int width) {
  // Filled from the right; digits beyond the width are dropped, so callers must pass a sufficient
  // width.
  for (int i = width - 1; i >= 0; --i) {
    out[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return out + width;
}

}  // namespace

std::vector<AgentTypeInfo> agent_types() {
  struct Row {
    const char* type;
    const char* display_name;
    const char* icon;
    const char* config_dir;
    const char* sessions_dir;
  };
  static constexpr Row kRows[] = {
      {"claude-cli", "Claude Code", "\U0001F916", ".claude", "projects"},
      {"gemini-cli", "Gemini CLI", "\u2728", ".gemini", "tmp"},
      {"codex-cli", "Codex CLI", "\U0001F52E", ".codex", "sessions"},
      {"opencode-cli", "OpenCode", "\U0001F4BB", ".local/share/opencode", "storage/session"},
      {"cursor-cli", "Cursor Agent", "\U0001F5B1\uFE0F", ".cursor", "projects"},
      {"grok-cli", "Grok CLI", "\U0001F680", ".grok", "sessions"},
      {"kimi-cli", "Kimi Code", "\U0001F319", ".kimi-code", "sessions"},
  };
  std::vector<AgentTypeInfo> out;
  out.reserve(std::size(kRows));
  for (const auto& row : kRows) {
    // The display name also serves as the area name.
    out.push_back(AgentTypeInfo{row.type, row.display_name, row.icon, row.config_dir,
                                row.sessions_dir, row.display_name,
                                fmt::format("__local_{}__", row.type)});
  }
  return out;
}

std::string truncate_title(std::string_view title) {
  // Count Unicode characters by their lead bytes (continuation bytes are
  // 10xxxxxx); the cut falls on a character boundary.
  std::size_t chars = 0;
  for (std::size_t i = 0; i < title.size(); ++i) {
    if ((static_cast<unsigned char>(title[i]) & 0xC0) == 0x80) continue;
    // Reached at the lead byte of character 101, so a title of exactly 100 characters stays whole.
    // With three-byte characters the cut is at byte 300.
    if (chars == 100) return std::string(title.substr(0, i)) + "...";
    ++chars;
  }
  return std::string(title);
}

std::string agent_message_id(std::string_view role, std::size_t position) {
  return fmt::format("{}-{}", role, position);
}

std::string screenshot_file_name(double timestamp) {
  return fmt::format("screenshot_{:.1f}s.jpg", timestamp);
}

// Written digit by digit, not through a format string: a folder listing
// gives one per entry, and parsing the pattern each time was half of its
// work.
std::string format_rfc3339_utc(std::int64_t seconds, std::uint32_t nanos) {
  // Whole seconds inside nanos are carried over: 1500000000 adds one second and leaves 500000000.
  seconds += nanos / 1000000000u;
  nanos %= 1000000000u;
  // Flooring keeps the time of day non-negative: second -1 is day -1 with 86399 seconds, giving
  // 1969-12-31T23:59:59.
  const std::int64_t days = floor_div(seconds, 86400);
  const auto secs_of_day = static_cast<std::uint64_t>(seconds - days * 86400);
  const CivilDate date = civil_from_days(days);
  char text[64];  // the longest: "+" and a 19-digit year, then 31 more
  char* p = text;
  if (date.year >= 0 && date.year <= 9999) {
    p = put_digits(p, static_cast<std::uint64_t>(date.year), 4);
  } else {
    // Outside four digits: a sign always, at least four digits.
    *p++ = date.year > 9999 ? '+' : '-';
    // Negated as unsigned, which is defined for every value.
    const std::uint64_t magnitude =
        date.year < 0 ? 0 - static_cast<std::uint64_t>(date.year) : static_cast<std::uint64_t>(date.year);
    int width = 4;
    // One more digit for each power of ten from 10000 up: 12345 gives "+12345", while -44 gives
    // "-0044".
    for (std::uint64_t rest = magnitude / 10000; rest != 0; rest /= 10) ++width;
    p = put_digits(p, magnitude, width);
  }
  *p++ = '-';
  p = put_digits(p, date.month, 2);
  *p++ = '-';
  p = put_digits(p, date.day, 2);
  *p++ = 'T';
  p = put_digits(p, secs_of_day / 3600, 2);
  *p++ = ':';
  p = put_digits(p, (secs_of_day / 60) % 60, 2);
  *p++ = ':';
  p = put_digits(p, secs_of_day % 60, 2);
  if (nanos != 0) {
    *p++ = '.';
    // 250000000 gives ".250", 250000 gives ".000250" and 250 gives ".000000250".
    if (nanos % 1000000 == 0)
      p = put_digits(p, nanos / 1000000, 3);
    else if (nanos % 1000 == 0)
      p = put_digits(p, nanos / 1000, 6);
    else
      p = put_digits(p, nanos, 9);
  }
  // No NUL is written; the length passed below includes these six bytes.
  std::memcpy(p, "+00:00", 6);
  return std::string(text, static_cast<std::size_t>(p + 6 - text));
}

std::string format_rfc3339_utc(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto ns = duration_cast<nanoseconds>(time.time_since_epoch()).count();
  // One nanosecond before 1970 becomes second -1 plus 999999999.
  const std::int64_t secs = floor_div(ns, 1000000000);
  return format_rfc3339_utc(secs, static_cast<std::uint32_t>(ns - secs * 1000000000));
}

std::optional<std::string> format_rfc3339_utc_ms(std::int64_t millis) {
  const std::int64_t secs = floor_div(millis, 1000);
  const auto ms = static_cast<std::uint32_t>(millis - secs * 1000);
  const std::int64_t year = civil_from_days(floor_div(secs, 86400)).year;
  // Checked before formatting, so an instant outside the range yields no text.
  if (year < kMinYear || year > kMaxYear) return std::nullopt;
  return format_rfc3339_utc(secs, ms * 1000000u);
}

}  // namespace app_core::file_ops
