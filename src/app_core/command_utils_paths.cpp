#include "app_core/command_utils_paths.h"

#include <cerrno>

#include "platform/regular_file.h"
#include "text/percent.h"
#include "text/utf8.h"

namespace app_core::command_utils {

namespace {

// Percent-decoding of an asset URL's rest ("+" stays "+"); the rest
// undecoded when the bytes are not UTF-8.
std::string decode_asset_rest(std::string_view rest) {
  std::string out = text::percent_decode(rest, text::PlusIs::Literal);
  if (!text::utf8::is_valid(out)) return std::string(rest);
  return out;
}

}  // namespace

std::string asset_url_to_path(std::string_view url) {
  std::string_view rest;
  if (url.starts_with("asset://localhost/")) {
    rest = url.substr(18);
  } else if (url.starts_with("https://asset.localhost/")) {
    rest = url.substr(24);
  } else if (url.starts_with("asset://")) {
    return decode_asset_rest(url.substr(8));
  } else {
    return std::string(url);
  }
  std::string decoded = decode_asset_rest(rest);
  // "/C:/Users/a.png" -> "C:/Users/a.png": a leading "/" before a drive,
  // where the drive letter may be any one character.
  if (decoded.size() > 2 && decoded[0] == '/') {
    std::size_t i = 1;
    text::utf8::decode(decoded, i);
    if (i < decoded.size() && decoded[i] == ':') decoded.erase(0, 1);
  }
  return decoded;
}

runtime::Result<void> require_regular_file(std::string_view path) {
  if (path.empty()) return {};
  // A folder is left to the command, which names it in its own words (and
  // never waits on one); only what can block a reader is refused here. An
  // asset address is checked as the file it names, which is what the
  // command goes on to open.
  const platform::RegularFile file = platform::open_regular_file(asset_url_to_path(path));
  if (!file.not_regular) return {};
  return runtime::Err(std::string(platform::kNotRegularFileText) + ": " + std::string(path));
}

runtime::Result<void> require_regular_picture(std::string_view path) {
  const platform::RegularFile file = platform::open_regular_file(std::string(path));
  if (!file.not_regular && file.error != EISDIR) return {};
  return runtime::Err(std::string(platform::kNotRegularFileText) + ": " + std::string(path));
}

runtime::Result<void> require_regular_files(const std::vector<std::string>& paths) {
  for (const auto& p : paths)
    if (auto ok = require_regular_file(p); !ok) return ok;
  return {};
}

}  // namespace app_core::command_utils
