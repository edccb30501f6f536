#include "app_core/net/resume.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <set>
#include <utility>

#include "app_core/net/file_writer.h"
#include "platform/atomic_file.h"
#include "platform/created_files.h"
#include "platform/regular_file.h"
#include "platform/system.h"

namespace app_core::net {
namespace {

namespace fs = std::filesystem;

std::mutex g_claimed_mutex;
std::set<std::string>& claimed_parts() {
  static auto* parts = new std::set<std::string>();
  return *parts;
}

runtime::Result<void> os_failure(int err) { return runtime::Err(platform::os_error_text(err)); }

}  // namespace

fs::path validator_beside(const fs::path& part) {
  fs::path out = part;
  out += ".validator";
  return out;
}

void add_resume_headers(Headers& headers, const ResumePoint& from) {
  if (from.offset == 0) return;
  headers.push_back({"Range", "bytes=" + std::to_string(from.offset) + "-"});
  headers.push_back({"If-Range", from.validator});
}

ResumeAnswer judge_resume(const ResumePoint& from, int status, std::optional<std::string_view> content_range,
                          std::string_view validator) {
  if (status != 206) return ResumeAnswer::FromStart;
  // A range nobody asked for is no whole file either.
  if (from.offset == 0) return ResumeAnswer::Refused;
  auto range = parse_content_range(content_range.value_or(""));
  if (!range || !range->range || range->range->first != from.offset) return ResumeAnswer::Refused;
  // A server that ignores If-Range would send the tail of a new version;
  // an answer that names no version cannot show it is the same one.
  if (validator != from.validator) return ResumeAnswer::Refused;
  return ResumeAnswer::Append;
}

runtime::Result<PartFile> PartFile::claim(const fs::path& part, fs::path validator_file) {
  std::error_code ec;
  fs::path absolute = fs::absolute(part, ec);
  std::string key = (ec ? part : absolute).lexically_normal().string();
  {
    std::lock_guard lock(g_claimed_mutex);
    if (claimed_parts().count(key)) return runtime::Err(std::string(kDownloadInProgress));
  }
  if (validator_file.empty()) validator_file = validator_beside(part);
  // Twice at most: the holder before us may rename or remove the part
  // between our open and our lock, and then the lock is on a file that is
  // no longer the part.
  for (int round = 0; round < 2; ++round) {
    platform::RegularFile opened = platform::open_regular_file_for_write(part, O_RDWR | O_CREAT, platform::kPrivateFileMode);
    if (opened.not_regular) return runtime::Err(std::string(platform::kNotRegularFileText));
    int fd = opened.release();
    if (fd < 0) return runtime::Err(platform::os_error_text(errno));
    PartFile file(fd, part, validator_file, {});
    struct stat st {};
    if (::fstat(fd, &st) != 0) return runtime::Err(platform::os_error_text(errno));
    if (!S_ISREG(st.st_mode)) return runtime::Err(std::string(platform::kNotRegularFileText));
    // A part another user made first, or a second name of some other file,
    // is never written into nor continued.
    if (st.st_uid != ::geteuid() || st.st_nlink != 1) return runtime::Err(std::string(kNotOurPartText));
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) return runtime::Err(std::string(kDownloadInProgress));
      return runtime::Err(platform::os_error_text(errno));
    }
    struct stat now {};
    if (::lstat(part.c_str(), &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino) continue;
    std::lock_guard lock(g_claimed_mutex);
    if (!claimed_parts().insert(key).second) return runtime::Err(std::string(kDownloadInProgress));
    file.key_ = std::move(key);
    return file;
  }
  return runtime::Err(std::string(kDownloadInProgress));
}

PartFile::PartFile(int fd, fs::path path, fs::path validator, std::string key)
    : fd_(fd), path_(std::move(path)), validator_(std::move(validator)), key_(std::move(key)) {}

PartFile::PartFile(PartFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      validator_(std::move(other.validator_)),
      key_(std::exchange(other.key_, {})) {}

PartFile& PartFile::operator=(PartFile&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    validator_ = std::move(other.validator_);
    key_ = std::exchange(other.key_, {});
  }
  return *this;
}

PartFile::~PartFile() { release(); }

void PartFile::release() {
  if (!key_.empty()) {
    // An empty part holds nothing to continue. (Only a claim's: a file that
    // was opened but not claimed is another download's.)
    if (size() == 0) discard();
    std::lock_guard lock(g_claimed_mutex);
    claimed_parts().erase(key_);
    key_.clear();
  }
  if (fd_ >= 0) ::close(fd_);  // releases the flock
  fd_ = -1;
}

std::uint64_t PartFile::size() const {
  struct stat st {};
  return ::fstat(fd_, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

ResumePoint PartFile::resume_point() const {
  const std::uint64_t have = size();
  if (have == 0) return {};
  platform::WholeFile saved = platform::read_regular_file(validator_, 1024);
  if (!saved.ok() || saved.bytes.empty()) return {};
  return ResumePoint{have, std::move(saved.bytes)};
}

void PartFile::keep_validator(std::string_view validator) const {
  std::error_code ec;
  if (validator.empty() ||
      platform::replace_file_atomically(validator_, validator, platform::FileMode{.bits = platform::kPrivateFileMode, .exact = true}))
    fs::remove(validator_, ec);
}

runtime::Result<void> PartFile::start_over() const {
  std::error_code ec;
  fs::remove(validator_, ec);
  // Truncating an empty file is not only useless: the file system then
  // treats the file as rewritten in place and flushes it when it is closed.
  if (size() > 0 && ::ftruncate(fd_, 0) != 0) return os_failure(errno);
  if (::lseek(fd_, 0, SEEK_SET) != 0) return os_failure(errno);
  return {};
}

runtime::Result<void> PartFile::seek_end() const {
  if (::lseek(fd_, 0, SEEK_END) < 0) return os_failure(errno);
  return {};
}

runtime::Result<void> PartFile::write(std::string_view bytes) const {
  if (!write_all(fd_, bytes.data(), bytes.size())) return os_failure(errno);
  return {};
}

runtime::Result<void> PartFile::sync() const {
  if (::fsync(fd_) != 0) return os_failure(errno);
  return {};
}

runtime::Result<void> PartFile::commit(const fs::path& target) const {
  if (::rename(path_.c_str(), target.c_str()) != 0) return os_failure(errno);
  std::error_code ec;
  fs::remove(validator_, ec);
  return {};
}

void PartFile::discard() const {
  // Only while the name is still this file's: once it has been moved into
  // place (or removed), the name may be another download's part.
  struct stat mine {}, named {};
  if (::fstat(fd_, &mine) != 0 || ::lstat(path_.c_str(), &named) != 0 || mine.st_dev != named.st_dev ||
      mine.st_ino != named.st_ino)
    return;
  std::error_code ec;
  fs::remove(validator_, ec);
  fs::remove(path_, ec);
}

}  // namespace app_core::net
