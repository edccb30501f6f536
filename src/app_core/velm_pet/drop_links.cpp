/*
 * Turns dropped paths into links in three steps: the file name's extension picks a format, the
 * file is read up to a size limit, and that format's parser looks for an address. Each step may
 * end in nothing, and dropped_links then skips the path without an error. The parsers take raw
 * bytes and make them valid UTF-8 first, so binary content can be searched as text too. No state
 * is kept between calls.
 */
#include "app_core/velm_pet/drop_links.h"

#include "app_core/file_ops/local_fs.h"
#include "text/utf8.h"
#include "text/ascii.h"

namespace app_core::velm_pet {
namespace {

enum class LinkFile { None, Shortcut, DesktopEntry };

// The part of the last component after its last dot; a name whose only dot
// is its first character has none.
std::optional<std::string> extension_of(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  const auto dot = name.rfind('.');
  // "page.url" gives "url", ".url" gives nothing, and "page." gives an empty extension, which
  // link_file_kind matches to no format.
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

LinkFile link_file_kind(const std::filesystem::path& path) {
  const auto ext = extension_of(path);
  if (!ext || !text::utf8::is_valid(*ext)) return LinkFile::None;
  if (text::ascii_iequals(*ext, "url") || text::ascii_iequals(*ext, "webloc")) return LinkFile::Shortcut;
  if (text::ascii_iequals(*ext, "desktop")) return LinkFile::DesktopEntry;
  return LinkFile::None;
}

// Lines split at line feeds, a carriage return before one dropped.
template <class Fn>
void for_each_line(std::string_view text, Fn&& fn) {
  // The callback returns false to stop early. The rest after the last line feed is also passed on,
  // even when empty, so a file without a final line feed loses nothing.
  while (true) {
    const auto lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (!fn(line) || lf == std::string_view::npos) return;
    text.remove_prefix(lf + 1);
  }
}

// Bytes above 0x7E fail whether char is signed or not. Stopping at "<" cuts an address off before
// a closing XML tag.
bool is_url_char(char c) { return c >= 0x21 && c <= 0x7E && c != '"' && c != '<'; }

// The text a link is searched for in: a text property list opens with a
// document-type declaration naming Apple's DTD by an "http://" address,
// which would otherwise be found before the link itself, so the
// declaration is blanked out.
std::string without_doctype(std::string text) {
  const auto start = text.find("<!DOCTYPE");
  if (start == std::string::npos) return text;
  const auto end = text.find('>', start);
  // Blanked with as many spaces as it had bytes, up to the first ">"; an unclosed declaration is
  // blanked to the end of the text.
  text.replace(start, (end == std::string::npos ? text.size() : end + 1) - start,
               (end == std::string::npos ? text.size() : end + 1) - start, ' ');
  return text;
}

}  // namespace

// `from` must not exceed the text's size, or substr throws; equal to it, the result is empty.
std::string collect_url_chars(std::string_view text, std::size_t from) {
  std::size_t end = from;
  while (end < text.size() && is_url_char(text[end])) ++end;
  return std::string(text.substr(from, end - from));
}

std::optional<std::string> extract_url_from_shortcut_file(std::string_view bytes) {
  const std::string text = text::utf8::lossy(bytes);
  std::optional<std::optional<std::string>> keyed;  // set by the first "URL=" line
  for_each_line(text, [&](std::string_view line) {
    line = text::utf8::trim(line);
    if (!line.starts_with("URL=")) return true;
    const std::string_view value = text::utf8::trim(line.substr(4));
    keyed.emplace(value.starts_with("http") ? std::optional<std::string>(std::string(value)) : std::nullopt);
    return false;
  });
  if (keyed) return *keyed;
  const std::string searched = without_doctype(text);
  auto at = searched.find("http://");
  if (at == std::string::npos) at = searched.find("https://");
  if (at == std::string::npos) return std::nullopt;
  std::string url = collect_url_chars(searched, at);
  if (url.size() <= 8) return std::nullopt;
  return url;
}

std::optional<std::string> extract_url_from_desktop_entry(std::string_view bytes) {
  const std::string text = text::utf8::lossy(bytes);
  bool in_entry = false;
  bool is_link = false;
  std::optional<std::string> url;
  for_each_line(text, [&](std::string_view line) {
    line = text::utf8::trim(line);
    if (line.empty() || line.front() == '#') return true;
    if (line.front() == '[') {
      if (in_entry) return false;  // the group has ended
      in_entry = line == "[Desktop Entry]";
      return true;
    }
    if (!in_entry) return true;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) return true;
    const std::string_view key = text::utf8::trim(line.substr(0, eq));
    const std::string_view value = text::utf8::trim(line.substr(eq + 1));
    if (key == "Type") is_link = value == "Link";
    // A repeated key replaces the earlier value, and a key such as "URL[de]" does not match.
    if (key == "URL") url = std::string(value);
    return true;
  });
  // Judged only after the walk, because Type may stand after URL in the group.
  if (!is_link || !url || !url->starts_with("http")) return std::nullopt;
  return url;
}

std::optional<std::string> pet_drop_url_filter(const std::filesystem::path& path) {
  const LinkFile kind = link_file_kind(path);
  // Decided from the name alone, before anything is opened.
  if (kind == LinkFile::None) return std::nullopt;
  auto bytes = file_ops::read_whole_file(path, kMaxShortcutFileBytes);
  if (!bytes) return std::nullopt;
  return kind == LinkFile::Shortcut ? extract_url_from_shortcut_file(*bytes) : extract_url_from_desktop_entry(*bytes);
}

std::vector<std::string> dropped_links(const std::vector<std::filesystem::path>& paths) {
  std::vector<std::string> links;
  for (const auto& path : paths) {
    // The same link dropped twice is listed twice.
    if (auto link = pet_drop_url_filter(path)) links.push_back(std::move(*link));
  }
  return links;
}

}  // namespace app_core::velm_pet
