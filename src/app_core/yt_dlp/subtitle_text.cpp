// The pure subtitle text readers: SRT, WebVTT, cue times. No file system,
// no logging, no state.
#include "app_core/yt_dlp/subtitles.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>

#include "text/lines.h"
#include "text/utf8.h"

namespace app_core::yt_dlp {
namespace {

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }
// substr clamps to the text's length, so a text shorter than p compares unequal instead of reading
// past the end.
bool starts_with(std::string_view text, std::string_view p) { return text.substr(0, p.size()) == p; }
bool ends_with(std::string_view text, std::string_view s) {
  return text.size() >= s.size() && text.substr(text.size() - s.size()) == s;
}

// Lines ended by LF, CRLF or a lone CR.
class Lines {
 public:
  explicit Lines(std::string_view text) : text_(text) {}
  // Hands out views into the text given to the constructor, so that text must outlive them. A line
  // end at the very end opens no further line, while an empty line in the middle counts:
  // "a\r\n\nb" gives "a", "" and "b".
  bool next(std::string_view& line) {
    if (pos_ >= text_.size()) return false;
    const char* begin = text_.data() + pos_;
    const char* end = text_.data() + text_.size();
    const char* p = begin;
    while (p < end && *p != '\n' && *p != '\r') ++p;
    line = std::string_view(begin, static_cast<std::size_t>(p - begin));
    if (p == end) {
      pos_ = text_.size();
    } else if (*p == '\r' && p + 1 < end && p[1] == '\n') {
      pos_ = static_cast<std::size_t>(p + 2 - text_.data());
    } else {
      pos_ = static_cast<std::size_t>(p + 1 - text_.data());
    }
    return true;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// A byte order mark left in place would stick to the first line, and a time standing there would
// no longer read as a number.
std::string_view strip_bom(std::string_view text) {
  if (starts_with(text, "\xEF\xBB\xBF")) text.remove_prefix(3);
  return text;
}

bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Unicode trimming with an ASCII fast path: only when an end is a non-ASCII
// byte can it be white space that needs decoding (no-break space and kin).
std::string_view trim(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && ascii_space(s[b])) ++b;
  while (e > b && ascii_space(s[e - 1])) --e;
  s = s.substr(b, e - b);
  if (!s.empty() && (static_cast<unsigned char>(s.front()) >= 0x80 || static_cast<unsigned char>(s.back()) >= 0x80))
    return text::utf8::trim(s);
  return s;
}

// Every "<...>" with at least one character inside goes; nothing else does.
std::string remove_tags(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    // An empty "<>" and a "<" with no ">" after it are copied as text: "a<i>b</i>" becomes "ab",
    // "1 < 2" stays whole.
    if (s[i] == '<' && i + 1 < s.size() && s[i + 1] != '>') {
      const std::size_t close = s.find('>', i + 1);
      if (close != std::string_view::npos) {
        i = close + 1;
        continue;
      }
    }
    out += s[i++];
  }
  return out;
}

// Folds only a, so b must be given in lower case, as the literals in read_number are.
bool equals_ignore_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// A whole field as a number: an optional sign, then a decimal literal or
// inf, infinity, nan in any case.
std::optional<double> read_number(std::string_view field) {
  if (field.empty()) return std::nullopt;
  // The common shape, digits with an optional fraction ("01", "02.500"):
  // one exact integer divided by an exact power of ten is the correctly
  // rounded value, as the general reader would give.
  {
    std::uint64_t mantissa = 0;
    int digits = 0, fraction = -1;
    // Fifteen characters hold at most fifteen digits, which stay below 2^53, so the mantissa is
    // exact as a double. "02.500" gives mantissa 2500 and fraction 3, hence 2500 / 1000 = 2.5. A
    // second point, a sign or an exponent leaves this path for the general one.
    bool plain = field.size() <= 15;
    for (std::size_t i = 0; plain && i < field.size(); ++i) {
      const char c = field[i];
      if (c >= '0' && c <= '9') {
        mantissa = mantissa * 10 + static_cast<std::uint64_t>(c - '0');
        ++digits;
        if (fraction >= 0) ++fraction;
      } else if (c == '.' && fraction < 0) {
        fraction = 0;
      } else {
        plain = false;
      }
    }
    if (plain && digits > 0) {
      static constexpr double kPow10[] = {1, 10, 100, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
      return static_cast<double>(mantissa) / kPow10[fraction > 0 ? fraction : 0];
    }
  }
  bool negative = false;
  std::string_view rest = field;
  // The sign is taken off here and put back at the end because from_chars takes no leading "+". A
  // second sign, as in "+-5", then meets the digit scan and is refused.
  if (rest[0] == '+' || rest[0] == '-') {
    negative = rest[0] == '-';
    rest.remove_prefix(1);
  }
  if (equals_ignore_case(rest, "inf") || equals_ignore_case(rest, "infinity"))
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  if (equals_ignore_case(rest, "nan")) return std::numeric_limits<double>::quiet_NaN();
  // Checks the whole field against the number grammar before converting, so "5s", "." and "1e" are
  // refused while "5.e1" and ".5e1" pass.
  std::size_t i = 0, int_digits = 0, frac_digits = 0;
  while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') ++i, ++int_digits;
  if (i < rest.size() && rest[i] == '.') {
    ++i;
    while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') ++i, ++frac_digits;
  }
  if (int_digits + frac_digits == 0) return std::nullopt;
  if (i < rest.size() && (rest[i] == 'e' || rest[i] == 'E')) {
    ++i;
    if (i < rest.size() && (rest[i] == '+' || rest[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != rest.size()) return std::nullopt;
  double value = 0;
  auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
  // from_chars leaves value untouched when the number does not fit a double; strtod then yields
  // infinity for one too large, such as "1e999", and zero or a tiny value for one too small.
  if (ec == std::errc::result_out_of_range) {
    value = std::strtod(std::string(rest).c_str(), nullptr);
  } else if (ec != std::errc() || ptr != rest.data() + rest.size()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

// The SRT cue of `block` (its non-blank lines), when it has one.
void read_srt_block(const std::vector<std::string_view>& block, std::vector<SubtitleEntry>& out,
                    std::string& scratch) {
  // A cue needs a time line and at least one text line. Whatever stands before the time line, the
  // cue number as a rule, is not looked at, so a missing or wrong number changes nothing.
  if (block.size() < 2) return;
  std::size_t timing = block.size();
  for (std::size_t i = 0; i < block.size(); ++i) {
    if (contains(block[i], "-->")) {
      timing = i;
      break;
    }
  }
  if (timing == block.size()) return;
  // SRT writes "00:00:01,500" with a comma, while read_number knows only the point. scratch
  // belongs to the caller, so its memory serves block after block.
  scratch.assign(block[timing]);
  for (char& c : scratch)
    if (c == ',') c = '.';
  auto range = parse_timestamp_range(scratch);
  // An unreadable time drops this cue only; parse_vtt gives up the whole text instead.
  if (!range) return;
  std::string joined;
  for (std::size_t i = timing + 1; i < block.size(); ++i) {
    std::string_view line = trim(block[i]);
    if (line.empty()) continue;
    if (!joined.empty()) joined += ' ';
    joined.append(line);
  }
  if (joined.empty()) return;
  // Tags are removed after the lines are joined, so one that opens on one line and closes on the
  // next goes too. Removal can empty the text or bare new blanks at its ends, hence the second
  // trim.
  if (joined.find('<') != std::string::npos) joined = remove_tags(joined);
  std::string_view trimmed = trim(joined);
  if (trimmed.empty()) return;
  if (trimmed.size() != joined.size()) joined = std::string(trimmed);
  out.push_back(SubtitleEntry{std::move(joined), range->first, range->second - range->first});
}

// Reports a bad time line through status and returns no cues; otherwise status is left as given.
// Text before the first time line, the header among it, is skipped, as are lines without an arrow
// between cues.
std::vector<SubtitleEntry> parse_vtt(std::string_view content, runtime::Result<void>& status) {
  std::vector<std::string_view> lines;
  Lines reader(strip_bom(content));
  for (std::string_view line; reader.next(line);) lines.push_back(line);
  std::vector<SubtitleEntry> out;
  std::size_t i = 0;
  while (i < lines.size() && !contains(lines[i], "-->")) ++i;
  while (i < lines.size()) {
    std::string_view line = trim(lines[i]);
    if (!contains(line, "-->")) {
      ++i;
      continue;
    }
    auto range = parse_timestamp_range(line);
    if (!range) {
      status = runtime::Err(range.error());
      return {};
    }
    ++i;
    std::string text;
    while (i < lines.size()) {
      std::string_view t = trim(lines[i]);
      // Leaves i on the line that ended the cue, so a time line following without a blank line is
      // read as the next cue by the outer loop.
      if (t.empty() || contains(t, "-->")) break;
      std::string cleaned = remove_tags(t);
      std::string_view c = trim(cleaned);
      if (!c.empty()) {
        if (!text.empty()) text += ' ';
        text.append(c);
      }
      ++i;
    }
    if (!text.empty()) out.push_back(SubtitleEntry{std::move(text), range->first, range->second - range->first});
  }
  return out;
}

}  // namespace

// ---- reading subtitle text ----

runtime::Result<double> parse_subtitle_time(std::string_view text) {
  // Splits at colons into at most three fields: "1:02:03.5" is 2 * 60 + 1 * 3600 + 3.5 = 3723.5
  // seconds, "02:03.5" is 123.5. Seconds without a minutes field are refused.
  std::string_view fields[3];
  std::size_t count = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t colon = text.find(':', start);
    // Tested before the store, so a fourth field ends in an error and never writes past the array.
    if (count == 3) return runtime::Err("Invalid time format");
    fields[count++] = text.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  if (count == 3) {
    auto h = read_number(fields[0]);
    if (!h) return runtime::Err("Invalid hours");
    auto m = read_number(fields[1]);
    if (!m) return runtime::Err("Invalid minutes");
    auto s = read_number(fields[2]);
    if (!s) return runtime::Err("Invalid seconds");
    return *m * 60.0 + *h * 3600.0 + *s;
  }
  if (count == 2) {
    auto m = read_number(fields[0]);
    if (!m) return runtime::Err("Invalid minutes");
    auto s = read_number(fields[1]);
    if (!s) return runtime::Err("Invalid seconds");
    return *m * 60.0 + *s;
  }
  return runtime::Err("Invalid time format");
}

runtime::Result<std::pair<double, double>> parse_timestamp_range(std::string_view line) {
  const std::size_t arrow = line.find("-->");
  if (arrow == std::string_view::npos || line.find("-->", arrow + 3) != std::string_view::npos)
    return runtime::Err("Invalid timestamp format");
  auto start = parse_subtitle_time(trim(line.substr(0, arrow)));
  if (!start) return runtime::Err(start.error());
  std::string_view end_piece = trim(line.substr(arrow + 3));
  // The end time is the first run without white space (cue settings and
  // coordinates follow it), a no-break space ending it as a blank does.
  std::size_t n = 0;
  while (n < end_piece.size()) {
    if (ascii_space(end_piece[n])) break;
    char32_t cp = 0;
    const std::size_t len = static_cast<unsigned char>(end_piece[n]) < 0x80 ? 1 : text::utf8::sequence_length(end_piece, n, &cp);
    if (len > 1 && text::utf8::is_white_space(cp)) break;
    // A length of 0 still moves on by one byte, so the loop ends whatever the bytes are. For
    // "00:03.000 align:start" n stops at 9 and the settings are left out.
    n += len == 0 ? 1 : len;
  }
  auto end = parse_subtitle_time(end_piece.substr(0, n));
  if (!end) return runtime::Err(end.error());
  return std::make_pair(*start, *end);
}

std::vector<SubtitleEntry> parse_srt(std::string_view content) {
  std::vector<SubtitleEntry> out;
  out.reserve(content.size() / 64);
  std::vector<std::string_view> block;
  std::string scratch;
  Lines reader(strip_bom(content));
  for (std::string_view line; reader.next(line);) {
    if (trim(line).empty()) {
      read_srt_block(block, out, scratch);
      block.clear();
    } else {
      block.push_back(line);
    }
  }
  // The last block may end with the text and have no blank line after it; without this call its
  // cue would be lost.
  read_srt_block(block, out, scratch);
  return out;
}

// Chooses the reader by the ending of path alone, letter case included; path is not opened.
runtime::Result<std::vector<SubtitleEntry>> parse_subtitle_file(std::string_view content, std::string_view path) {
  if (ends_with(path, ".srt")) return parse_srt(content);
  if (ends_with(path, ".vtt")) {
    runtime::Result<void> status;
    auto entries = parse_vtt(content, status);
    if (!status) return runtime::Err(status.error());
    return entries;
  }
  return runtime::Err("Unsupported subtitle format: " + std::string(path));
}

// ---- the track listing ----

std::pair<std::vector<SubtitleTrack>, std::vector<SubtitleTrack>> parse_list_subs_output(std::string_view text) {
  // A row counts only under both a section heading and a column header. Each heading closes the
  // table, so the text between a heading and its "Language" line is never taken for a track, and
  // the column layout is read anew for each table.
  enum class Section { None, Manual, Automatic };
  Section section = Section::None;
  bool table_open = false;
  bool name_column = false;
  std::vector<SubtitleTrack> manual, automatic;
  // Lines end at line feeds only: a carriage return inside a line (yt-dlp's
  // progress texts) does not start a row of its own.
  for (std::string_view raw : text::split_lines(text)) {
    std::string_view line = trim(raw);
    if (contains(line, "Available automatic captions")) {
      section = Section::Automatic;
      table_open = false;
      continue;
    }
    if (contains(line, "Available subtitles for")) {
      section = Section::Manual;
      table_open = false;
      continue;
    }
    if (starts_with(line, "Language")) {
      if (contains(line, "Name")) {
        table_open = true;
        name_column = true;
        continue;
      }
      if (contains(line, "Formats")) {
        table_open = true;
        name_column = false;
        continue;
      }
    }
    if (line.empty() || starts_with(line, "[") || starts_with(line, "WARNING") || !table_open ||
        section == Section::None)
      continue;
    std::vector<std::string_view> words;
    {
      std::size_t i = 0;
      while (i < line.size()) {
        while (i < line.size() && ascii_space(line[i])) ++i;
        std::size_t j = i;
        while (j < line.size() && !ascii_space(line[j])) ++j;
        if (j > i) words.push_back(line.substr(i, j - i));
        i = j;
      }
    }
    // A code becomes the value of "--sub-lang": one that looks like an
    // option is no language.
    if (words.empty() || contains(words[0], "---") || starts_with(words[0], "-")) continue;
    SubtitleTrack track;
    track.code = std::string(words[0]);
    std::string formats;
    if (name_column) {
      // Columns are told apart by two or more blanks, since a name may hold single ones: "en
      // English (US)  vtt, srt" gives the name "English (US)" and the formats "vtt, srt".
      const std::size_t gap = line.find("  ");
      if (gap == std::string_view::npos) continue;
      std::string_view rest = trim(line.substr(gap + 2));
      const std::size_t gap2 = rest.find("  ");
      if (gap2 == std::string_view::npos) {
        track.name = std::string(rest);
      } else {
        track.name = std::string(trim(rest.substr(0, gap2)));
        formats = std::string(trim(rest.substr(gap2)));
      }
    } else {
      for (std::size_t w = 1; w < words.size(); ++w) {
        if (w > 1) formats += ' ';
        formats.append(words[w]);
      }
    }
    for (char& c : formats)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // A substring test, so "json3" passes through "json". A track offered in none of these formats
    // is left out.
    if (!contains(formats, "srt") && !contains(formats, "vtt") && !contains(formats, "ttml") &&
        !contains(formats, "json"))
      continue;
    // Codes with "ai-" count as automatic even when listed under the manual heading;
    // ytdlp_download_subtitles allows for that when it picks its flags.
    if (starts_with(track.code, "ai-") || section == Section::Automatic) {
      track.manual = false;
      automatic.push_back(std::move(track));
    } else {
      track.manual = true;
      manual.push_back(std::move(track));
    }
  }
  return {std::move(manual), std::move(automatic)};
}

}  // namespace app_core::yt_dlp
