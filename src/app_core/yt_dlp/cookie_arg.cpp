#include "app_core/yt_dlp/cookie_arg.h"


#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <system_error>

#include "app_core/net/cookies.h"
#include "platform/created_files.h"
#include "platform/leftovers.h"
#include "app_core/netscape_cookies.h"
#include "app_core/yt_dlp/command.h"
#include "runtime/log.h"

namespace app_core::yt_dlp {
namespace {

std::string os_text() { return std::strerror(errno); }

// "<temporary folder>/<prefix>XXXXXX" from mkdtemp (0700), held; none on
// error. What killed runs left there goes first.
std::optional<std::filesystem::path> private_folder(std::string_view prefix,
                                                    std::optional<platform::FileLock>& hold) {
  auto made = platform::make_held_temp_folder(prefix, hold);
  if (!made) return std::nullopt;
  return *made;
}

// One line of a yt-dlp configuration file holds words as a POSIX shell
// splits them: the text in single quotes, each quote as '"'"'.
std::string config_word(std::string_view text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\"'\"'") : std::string(1, c);
  return out + "'";
}

// Writes `text` as "<private folder>/cookies.txt" (0600); the folder comes
// from mkdtemp (0700). A file whose first line lacks the Netscape header
// (saved by hand, or before saves added it) is one yt-dlp refuses: its copy
// gets the header in front. Answers the folder.
runtime::Result<std::filesystem::path> private_copy(std::string_view text, std::optional<platform::FileLock>& hold) {
  const auto made = private_folder(kCookieCopyPrefix, hold);
  if (!made) return runtime::Err("Failed to copy cookie file: " + os_text());
  const std::string folder = made->string();
  const std::filesystem::path file = std::filesystem::path(folder) / "cookies.txt";
  auto fail = [&](std::string error) -> runtime::Result<std::filesystem::path> {
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    return runtime::Err(std::move(error));
  };
  std::string copy = netscape::has_file_header(text) ? std::string() : std::string(netscape::kFileHeader) + "\n";
  copy += text;
  if (auto ec = platform::write_new_file(file, copy)) return fail("Failed to copy cookie file: " + ec.message());
  return std::filesystem::path(folder);
}

// `text` as "<private folder>/<name>" (0600); no file (logged) when it
// cannot be written.
void write_private_file(std::string_view prefix, std::string_view name, std::string_view text,
                        std::optional<std::filesystem::path>& path, std::filesystem::path& folder,
                        std::optional<platform::FileLock>& hold) {
  const auto made = private_folder(prefix, hold);
  if (!made) {
    logging::warn("app_core::yt_dlp", "[yt-dlp] Private file {} left out: {}", name, os_text());
    return;
  }
  folder = *made;
  const auto file = *made / std::string(name);
  if (auto ec = platform::write_new_file(file, text)) {
    logging::warn("app_core::yt_dlp", "[yt-dlp] Private file {} left out: {}", name, ec.message());
    return;  // the folder goes with its object
  }
  path = file;
}

}  // namespace

void sweep_left_run_files() { platform::sweep_temp_folder(); }

PrivateRunFile::PrivateRunFile(PrivateRunFile&& other) noexcept
    : path_(std::move(other.path_)), folder_(std::move(other.folder_)), hold_(std::move(other.hold_)) {
  other.path_.reset();
  other.folder_.clear();
  other.hold_.reset();
}

PrivateRunFile& PrivateRunFile::operator=(PrivateRunFile&& other) noexcept {
  if (this != &other) {
    PrivateRunFile dropped(std::move(*this));
    path_ = std::move(other.path_);
    folder_ = std::move(other.folder_);
    hold_ = std::move(other.hold_);
    other.path_.reset();
    other.folder_.clear();
    other.hold_.reset();
  }
  return *this;
}

PrivateRunFile::~PrivateRunFile() {
  if (folder_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(folder_, ec);
}

runtime::Result<CookieArg> CookieArg::copied(const std::filesystem::path& path) {
  // The one cookie-file reader: a FIFO swapped in after a check must not
  // hang us, nor a device or a file of gigabytes fill the temporary folder.
  auto text = net::read_cookie_file(path);
  if (!text) return runtime::Err(text.error());
  CookieArg arg;
  auto folder = private_copy(*text, arg.hold_);
  if (!folder) return runtime::Err(folder.error());
  arg.folder_ = *folder;
  arg.path_ = *folder / "cookies.txt";
  return arg;
}

runtime::Result<CookieArg> CookieArg::from_user_path(const std::string& user_path) {
  if (user_path.empty()) return CookieArg{};
  std::error_code ec;
  const auto st = std::filesystem::status(user_path, ec);
  if (!std::filesystem::exists(st)) return CookieArg{};  // nothing there: no cookies, as before
  if (!std::filesystem::is_regular_file(st)) return runtime::Err("Cookie file is not a regular file: " + user_path);
  return copied(user_path);
}

CookieArg CookieArg::from_saved(const std::optional<std::filesystem::path>& saved) {
  if (!saved) return CookieArg{};
  auto copy = copied(*saved);
  if (copy) return std::move(*copy);
  logging::warn("app_core::yt_dlp", "[yt-dlp] Saved cookies left out: {}", copy.error());
  return CookieArg{};
}

bool LinkArg::fits_one_line(std::string_view url) {
  return std::none_of(url.begin(), url.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

LinkArg LinkArg::holding(std::string_view url) {
  LinkArg arg;
  if (fits_one_line(url)) write_private_file(kRunFilePrefix, "link.txt", std::string(url) + "\n", arg.path_, arg.folder_, arg.hold_);
  return arg;
}

ProxyArg ProxyArg::for_proxy(const std::optional<std::string>& proxy) {
  ProxyArg arg;
  if (proxy) write_private_file(kRunFilePrefix, "proxy.conf", "--proxy " + config_word(*proxy) + "\n", arg.path_, arg.folder_, arg.hold_);
  return arg;
}

void ProxyArg::add_to(YtdlpCommand& cmd) const {
  if (!path_) return;
  cmd.via_proxy = true;
  auto at = cmd.args.end();
  if (cmd.args.size() >= 2 && (cmd.args[cmd.args.size() - 2] == "--" || cmd.args[cmd.args.size() - 2] == "--batch-file"))
    at -= 2;
  at = cmd.args.insert(at, "--config-locations");
  cmd.args.insert(at + 1, path_->string());
}

}  // namespace app_core::yt_dlp
