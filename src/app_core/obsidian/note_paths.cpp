/*
 * Turns typed text and note titles into paths and file names. Folder texts are split by
 * `for_each_part` and rebuilt part by part; a title is cleaned character by character, then
 * trimmed, checked for device names and cut, in that order. `unique_note_path` only looks at the
 * disk and reserves nothing, so whoever creates the note must still cope with the name being taken
 * meanwhile.
 */
#include "app_core/obsidian/note_paths.h"

#include <sys/stat.h>

#include <array>
#include <chrono>

#include "text/utf8.h"

namespace app_core::obsidian {
namespace {

constexpr std::size_t kMaxStemChars = 200;

bool is_separator(char c) { return c == '/' || c == '\\'; }

// Splits at "/" and "\".
template <class F>
void for_each_part(std::string_view text, F&& f) {
  std::size_t start = 0;
  // Runs one step past the end so the last part is handed out too: "a//b" gives "a", "" and "b",
  // and callers drop the empty one.
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || is_separator(text[i])) {
      f(text.substr(start, i - start));
      start = i + 1;
    }
  }
}

bool replaced_in_name(char32_t cp) {
  switch (cp) {
    case U'"': case U'*': case U'/': case U':': case U'<': case U'>': case U'?': case U'\\': case U'|':
      return true;
    default:
      return cp < 0x20;
  }
}

// Names other systems keep for devices ("CON", "com1.txt"), letter case ignored.
bool is_device_name(std::string_view stem) {
  // Only the part before the first dot counts: "com1.txt" becomes "COM1" and matches, while
  // "COM10" and "COM0" do not.
  std::string base(stem.substr(0, stem.find('.')));
  while (!base.empty() && base.back() == ' ') base.pop_back();
  for (auto& c : base) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  static constexpr std::array<std::string_view, 4> kPlain = {"CON", "PRN", "AUX", "NUL"};
  for (auto name : kPlain)
    if (base == name) return true;
  return base.size() == 4 && (base.rfind("COM", 0) == 0 || base.rfind("LPT", 0) == 0) && base[3] >= '1' &&
         base[3] <= '9';
}

std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) text::utf8::decode(s, i);
  return n;
}

// The first `chars` characters of `s`, and no more than `bytes` bytes.
std::string_view head(std::string_view s, std::size_t chars, std::size_t bytes) {
  std::size_t i = 0;
  for (std::size_t n = 0; n < chars && i < s.size(); ++n) {
    std::size_t next = i;
    text::utf8::decode(s, next);
    // Tested before `i` moves on, so a cut never lands inside a character.
    if (next > bytes) break;
    i = next;
  }
  return s.substr(0, i);
}

bool entry_exists(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

}  // namespace

fs::path expand_home_path(std::string_view text, const std::optional<fs::path>& home) {
  std::string_view t = text::utf8::trim(text);
  if (t == "~") return home ? *home : fs::path();
  if (t.size() >= 2 && t[0] == '~' && is_separator(t[1])) {
    if (!home) return fs::path(std::string(t));
    fs::path out = *home;
    // Parts hold no separator, so none can be absolute and replace the home folder in `/=`. ".."
    // is kept here, unlike in `sanitize_subfolder`.
    for_each_part(t.substr(2), [&](std::string_view part) {
      if (!part.empty() && part != ".") out /= std::string(part);
    });
    return out;
  }
  // "~name/x" lands here too and keeps its "~" literally.
  return fs::path(std::string(t));
}

fs::path sanitize_subfolder(std::string_view text) {
  fs::path out;
  for_each_part(text, [&](std::string_view part) {
    // Trimmed before the comparison, so " .. " is dropped as well.
    part = text::utf8::trim(part);
    if (!part.empty() && part != "." && part != "..") out /= std::string(part);
  });
  return out;
}

std::string sanitize_note_filename(std::string_view title) {
  std::string replaced;
  for (std::size_t i = 0; i < title.size();) {
    std::size_t start = i;
    char32_t cp = text::utf8::decode(title, i);
    if (replaced_in_name(cp)) {
      replaced += '_';
    } else if (text::utf8::sequence_length(title, start) == 0) {
      text::utf8::append(replaced, 0xFFFD);  // a name is text
    } else {
      replaced.append(title.substr(start, i - start));
    }
  }
  std::string_view stem = text::utf8::trim(replaced);
  while (!stem.empty() && stem.front() == '.') stem.remove_prefix(1);
  while (!stem.empty() && stem.back() == '.') stem.remove_suffix(1);
  std::string out = stem.empty() ? std::string("untitled") : std::string(stem);
  // Comes before the length test so that the added "_" is counted.
  if (is_device_name(out)) out.insert(0, "_");
  // Room for "..." is taken off both limits. 150 characters of three bytes are 450 bytes: `head`
  // stops at 79 characters (237 bytes), and the result has 240.
  if (char_count(out) > kMaxStemChars || out.size() > kMaxStemBytes)
    out = std::string(head(out, kMaxStemChars - 3, kMaxStemBytes - 3)) + "...";
  return out;
}

fs::path unique_note_path(const fs::path& folder, const std::string& stem) {
  fs::path first = folder / (stem + ".md");
  if (!entry_exists(first)) return first;
  for (int n = 2; n <= 999; ++n) {
    fs::path candidate = folder / (stem + "-" + std::to_string(n) + ".md");
    if (!entry_exists(candidate)) return candidate;
  }
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return folder / (stem + "-" + std::to_string(seconds.count()) + ".md");
}

}  // namespace app_core::obsidian
