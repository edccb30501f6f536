#include "app_core/yt_dlp/cookie_arg.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace app_core::yt_dlp {
namespace {

bool inside(const std::filesystem::path& file, const std::filesystem::path& folder) {
  std::error_code ec;
  auto f = std::filesystem::weakly_canonical(file, ec);
  if (ec) return false;
  auto d = std::filesystem::weakly_canonical(folder, ec);
  if (ec) return false;
  return f.parent_path() == d;
}

// Copies `from` (an open descriptor) into a new 0600 file in the temp folder.
runtime::Result<std::filesystem::path> private_copy(int from) {
  std::string name = (std::filesystem::temp_directory_path() / "velmora-cookies-XXXXXX").string();
  const int to = ::mkstemp(name.data());
  if (to < 0) return runtime::Err(std::string("Failed to copy cookie file: ") + std::strerror(errno));
  (void)::fchmod(to, 0600);
  char buf[1 << 16];
  while (true) {
    const ssize_t n = ::read(from, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const std::string err = std::strerror(errno);
      ::close(to);
      ::unlink(name.c_str());
      return runtime::Err("Failed to read cookie file: " + err);
    }
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(to, buf + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        const std::string err = std::strerror(errno);
        ::close(to);
        ::unlink(name.c_str());
        return runtime::Err("Failed to copy cookie file: " + err);
      }
      done += w;
    }
  }
  ::close(to);
  return std::filesystem::path(name);
}

}  // namespace

CookieArg::CookieArg(CookieArg&& other) noexcept
    : path_(std::move(other.path_)), temporary_(other.temporary_) {
  other.path_.reset();
  other.temporary_ = false;
}

CookieArg& CookieArg::operator=(CookieArg&& other) noexcept {
  if (this != &other) {
    CookieArg dropped(std::move(*this));
    path_ = std::move(other.path_);
    temporary_ = other.temporary_;
    other.path_.reset();
    other.temporary_ = false;
  }
  return *this;
}

CookieArg::~CookieArg() {
  if (temporary_ && path_) {
    std::error_code ec;
    std::filesystem::remove(*path_, ec);
  }
}

CookieArg CookieArg::saved(std::filesystem::path path) {
  CookieArg arg;
  arg.path_ = std::move(path);
  return arg;
}

runtime::Result<CookieArg> CookieArg::copied(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return runtime::Err("Failed to read cookie file: " + std::string(std::strerror(errno)));
  struct stat fst {};
  if (::fstat(fd, &fst) != 0 || !S_ISREG(fst.st_mode)) {
    ::close(fd);
    return runtime::Err("Cookie file is not a regular file: " + path.string());
  }
  auto copy = private_copy(fd);
  ::close(fd);
  if (!copy) return runtime::Err(copy.error());
  CookieArg arg;
  arg.path_ = *copy;
  arg.temporary_ = true;
  return arg;
}

runtime::Result<CookieArg> CookieArg::from_user_path(const std::filesystem::path& cookies_dir,
                                                     const std::string& user_path) {
  CookieArg arg;
  if (user_path.empty()) return arg;
  std::error_code ec;
  const auto st = std::filesystem::status(user_path, ec);
  if (!std::filesystem::exists(st)) return arg;  // nothing there: no cookies, as before
  if (!std::filesystem::is_regular_file(st)) return runtime::Err("Cookie file is not a regular file: " + user_path);
  if (inside(user_path, cookies_dir)) {
    arg.path_ = std::filesystem::path(user_path);
    return arg;
  }
  // O_NONBLOCK: a file swapped for a FIFO after the check must not hang us.
  const int fd = ::open(user_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return runtime::Err("Failed to read cookie file: " + std::string(std::strerror(errno)));
  struct stat fst {};
  if (::fstat(fd, &fst) != 0 || !S_ISREG(fst.st_mode)) {
    ::close(fd);
    return runtime::Err("Cookie file is not a regular file: " + user_path);
  }
  auto copy = private_copy(fd);
  ::close(fd);
  if (!copy) return runtime::Err(copy.error());
  arg.path_ = *copy;
  arg.temporary_ = true;
  return arg;
}

}  // namespace app_core::yt_dlp
