#include "app_core/yt_dlp/cookie_arg.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include "app_core/net/cookies.h"
#include "platform/leftovers.h"
#include "app_core/netscape_cookies.h"
#include "app_core/yt_dlp/command.h"
#include "runtime/log.h"

namespace app_core::yt_dlp {
namespace {

// One line of a yt-dlp configuration file holds words as a POSIX shell
// splits them: the text in single quotes, each quote as '"'"'.
std::string config_word(std::string_view text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\"'\"'") : std::string(1, c);
  return out + "'";
}

// A run file that could not be written is left out, and logged.
void log_left_out(std::string_view name, const runtime::Result<void>& written) {
  if (!written) logging::warn("app_core::yt_dlp", "[yt-dlp] Private file {} left out: {}", name, written.error());
}

}  // namespace

void sweep_left_run_files() { platform::sweep_temp_folder(); }

PrivateRunFile::PrivateRunFile(PrivateRunFile&& other) noexcept
    : path_(std::exchange(other.path_, std::nullopt)), folder_(std::move(other.folder_)) {}

PrivateRunFile& PrivateRunFile::operator=(PrivateRunFile&& other) noexcept {
  if (this != &other) {
    path_ = std::exchange(other.path_, std::nullopt);
    folder_ = std::move(other.folder_);
  }
  return *this;
}

PrivateRunFile::~PrivateRunFile() = default;

runtime::Result<void> PrivateRunFile::write(std::string_view prefix, std::string_view name, std::string_view text) {
  auto made = platform::WorkFolder::in_temporary_folder(prefix);
  if (!made) return runtime::Err(made.error());
  auto folder = std::make_unique<platform::WorkFolder>(std::move(*made));
  // On failure the folder goes with `folder`, whatever was written.
  if (auto ec = folder->write_file(name, text)) return runtime::Err(ec.message());
  path_ = folder->file(name);
  folder_ = std::move(folder);
  return {};
}

runtime::Result<CookieArg> CookieArg::copied(const std::filesystem::path& path) {
  // The one cookie-file reader: a FIFO swapped in after a check must not
  // hang us, nor a device or a file of gigabytes fill the temporary folder.
  auto text = net::read_cookie_file(path);
  if (!text) return runtime::Err(text.error());
  // A file whose first line lacks the Netscape header (saved by hand, or
  // before saves added it) is one yt-dlp refuses: its copy gets the header
  // in front.
  std::string copy = netscape::has_file_header(*text) ? std::string() : std::string(netscape::kFileHeader) + "\n";
  copy += *text;
  CookieArg arg;
  if (auto written = arg.write(kCookieCopyPrefix, "cookies.txt", copy); !written)
    return runtime::Err("Failed to copy cookie file: " + written.error());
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
  if (fits_one_line(url)) log_left_out("link.txt", arg.write(kRunFilePrefix, "link.txt", std::string(url) + "\n"));
  return arg;
}

ProxyArg ProxyArg::for_proxy(const std::optional<std::string>& proxy) {
  ProxyArg arg;
  if (proxy) log_left_out("proxy.conf", arg.write(kRunFilePrefix, "proxy.conf", "--proxy " + config_word(*proxy) + "\n"));
  return arg;
}

void ProxyArg::add_to(YtdlpCommand& cmd) const {
  if (!path()) return;
  cmd.via_proxy = true;
  auto at = cmd.args.end();
  if (cmd.args.size() >= 2 && (cmd.args[cmd.args.size() - 2] == "--" || cmd.args[cmd.args.size() - 2] == "--batch-file"))
    at -= 2;
  at = cmd.args.insert(at, "--config-locations");
  cmd.args.insert(at + 1, path()->string());
}

}  // namespace app_core::yt_dlp
