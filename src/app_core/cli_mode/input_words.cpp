/*
 * Sorts command-line words into web addresses and local paths by spelling alone, so a word can
 * count as an input although no such file exists. looks_like_input joins the separate tests, which
 * overlap in places. The disk is touched only by the later helpers, which expand an accepted word
 * into a path and list subtitle files in a folder. Two small searches find flags in the whole
 * argument list.
 */
#include "app_core/cli_mode/input_words.h"

#include <algorithm>
#include <array>
#include <string>

namespace app_core::cli_mode {
namespace {

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The length test comes first so that the three index reads stay in range; "C:" alone does not
// count.
bool has_drive_letter_form(std::string_view t) {
  return t.size() >= 3 && is_ascii_letter(t[0]) && t[1] == ':' && (t[2] == '/' || t[2] == '\\');
}

bool has_path_prefix(std::string_view t) {
  for (std::string_view p : {"./", "../", "/", "~/", "~\\"}) {
    if (t.starts_with(p)) return true;
  }
  return false;
}

}  // namespace

bool is_http_url(std::string_view text) { return text.starts_with("http://") || text.starts_with("https://"); }

bool looks_like_bare_web_url(std::string_view text) {
  // Path forms must go first: in "./a/b" the part before the slash is ".", which is non-empty and
  // holds a dot, so it would pass the host test below.
  if (text.empty() || text.find('\\') != std::string_view::npos || has_drive_letter_form(text) ||
      has_path_prefix(text))
    return false;
  const std::size_t slash = text.find('/');
  if (!text.starts_with("www.") && slash == std::string_view::npos) return false;
  const std::string_view host = text.substr(0, slash);
  return !host.empty() && host.find('.') != std::string_view::npos;
}

bool has_media_extension(std::string_view text) {
  static constexpr std::array<std::string_view, 15> kExtensions = {
      "mp3", "m4a", "wav", "ogg", "aac", "mp4", "mov", "avi", "mpg", "mkv", "mpga", "flac", "opus", "webm", "mpeg"};
  // The final component: trailing separators do not count, and ".." names
  // no file.
  while (!text.empty() && (text.back() == '/' || text.back() == '\\')) text.remove_suffix(1);
  const std::size_t sep = text.find_last_of("/\\");
  const std::string_view name = sep == std::string_view::npos ? text : text.substr(sep + 1);
  if (name == "..") return false;
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;  // no dot, or a hidden name's only dot
  std::string ext(name.substr(dot + 1));
  // Lowers ASCII letters by hand, so the locale plays no part: "talk.MP4" gives "mp4". "talk."
  // gives an empty extension, which is not in the list.
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return std::find(kExtensions.begin(), kExtensions.end(), ext) != kExtensions.end();
}

bool looks_like_local_path(std::string_view text) {
  if (has_path_prefix(text) || has_drive_letter_form(text) || text.find('\\') != std::string_view::npos)
    return true;
  return has_media_extension(text);
}

// "example.com/a.mp4" passes both the web and the local test, so a caller that needs to know which
// kind it has must choose an order itself.
bool looks_like_input(std::string_view text) {
  return is_http_url(text) || looks_like_bare_web_url(text) || looks_like_local_path(text);
}

}  // namespace app_core::cli_mode

#include "platform/folders.h"
#include "text/utf8.h"

namespace app_core::cli_mode {

std::filesystem::path expand_input_path(std::string_view text) {
  namespace fs = std::filesystem;
  fs::path path{std::string(text)};
  if (text == "~" || text.starts_with("~/") || text.starts_with("~\\")) {
    // Without a known home folder the path stays as typed, tilde included.
    if (auto home = platform::home_dir()) path = text == "~" ? *home : *home / std::string(text.substr(2));
  }
  std::error_code ec;
  if (fs::exists(path, ec)) {
    // If resolving fails after the existence test, the expanded path is returned instead.
    auto canonical = fs::canonical(path, ec);
    if (!ec) return canonical;
  }
  return path;
}

bool has_install_flag(const std::vector<std::string>& argv) {
  return std::find(argv.begin(), argv.end(), "--install") != argv.end();
}

// The position is that of the flag itself, not of a value after it.
std::optional<std::size_t> find_target_flag(const std::vector<std::string>& argv) {
  auto it = std::find(argv.begin(), argv.end(), "--target");
  if (it == argv.end()) return std::nullopt;
  return static_cast<std::size_t>(it - argv.begin());
}

std::optional<std::vector<std::filesystem::path>> list_subtitle_files(const std::filesystem::path& folder,
                                                                      std::string_view prefix,
                                                                      std::string* error) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) {
    if (error) *error = ec.message();
    return std::nullopt;
  }
  std::vector<fs::path> out;
  // A failure part way through ends the listing and keeps the entries found so far; only a failure
  // to open the folder is reported.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || name.substr(dot + 1) != "srt") continue;
    if (!text::utf8::is_valid(name) || !std::string_view(name).starts_with(prefix)) continue;
    // A separate error code keeps one unreadable entry from ending the loop, which tests ec.
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec)) continue;  // a folder or FIFO named *.srt is no subtitle file
    out.push_back(it->path());
  }
  return out;
}

}  // namespace app_core::cli_mode
