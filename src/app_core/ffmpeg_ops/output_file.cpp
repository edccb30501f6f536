#include "app_core/ffmpeg_ops/output_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "app_core/ffmpeg/output_path.h"
#include "app_core/file_ops/local_fs.h"
#include "platform/regular_file.h"
#include "platform/atomic_file.h"
#include "platform/system.h"

namespace app_core::ffmpeg_ops {

namespace fs = std::filesystem;

runtime::Result<void> check_output_file_name(std::string_view name) {
  bool bad = name.empty() || name == "." || name == "..";
  for (unsigned char c : name) {
    if (c == '/' || c < 0x20 || c == 0x7f) bad = true;
  }
  if (bad) return runtime::Err("输出文件名不合法: " + std::string(name));
  return {};
}

runtime::Result<PartialOutput> PartialOutput::beside(const fs::path& final_path, std::string_view default_ext) {
  std::string ext = final_path.extension().string();
  if (ext.empty()) ext = default_ext;
  fs::path folder = final_path.parent_path();
  // The stem stands in short (`platform::name_hint`), so that a final name
  // as long as the file system takes still has a partial name that fits;
  // the extension stays whole, as FFmpeg picks the container by it.
  constexpr std::size_t kFixed = std::string_view(".").size() + std::string_view(".partial-XXXXXX").size();
  const std::size_t room =
      platform::kMaxNameBytes > kFixed + ext.size() ? platform::kMaxNameBytes - kFixed - ext.size() : 1;
  const std::string prefix = "." + platform::name_hint(final_path.stem().string(), std::min<std::size_t>(64, room)) +
                             ".partial-";
  ffmpeg::remove_stale_temporaries(folder, prefix, ext, /*folders=*/false);
  std::string name = prefix + "XXXXXX" + ext;
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::string tmpl = (folder.empty() ? fs::path(name) : folder / name).string();
    int fd = ::mkostemps(tmpl.data(), static_cast<int>(ext.size()), O_CLOEXEC);
    if (fd < 0) return runtime::Err(std::string(std::strerror(errno)));
    ::close(fd);
    int lock = ffmpeg::lock_fresh_temporary(tmpl, /*folder=*/false);
    if (lock >= 0) return PartialOutput(fs::path(tmpl), final_path, lock);
  }
  return runtime::Err("could not keep a temporary file");
}

PartialOutput::PartialOutput(PartialOutput&& other) noexcept
    : temp_(std::move(other.temp_)), final_(std::move(other.final_)), done_(other.done_), lock_fd_(other.lock_fd_) {
  other.done_ = true;
  other.lock_fd_ = -1;
}

PartialOutput::~PartialOutput() {
  if (!done_) {
    std::error_code ec;
    fs::remove(temp_, ec);
  }
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

runtime::Result<void> PartialOutput::commit(bool replace) {
  struct stat st {};
  if (::stat(temp_.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) {
    return runtime::Err(std::string(kNoOutput));
  }
  // mkstemps made the file private; a finished output gets what a newly
  // created file would get.
  ::chmod(temp_.c_str(), 0666 & ~platform::current_umask());
  if (!replace) {
    if (::renameat2(AT_FDCWD, temp_.c_str(), AT_FDCWD, final_.c_str(), RENAME_NOREPLACE) != 0) {
      return runtime::Err(file_ops::os_error_text(errno));
    }
    done_ = true;
    return {};
  }
  if (::rename(temp_.c_str(), final_.c_str()) != 0) return runtime::Err(file_ops::os_error_text(errno));
  done_ = true;
  return {};
}

runtime::Result<void> PartialOutput::commit_media(const ffmpeg::ToolContext& ctx,
                                                  const ffmpeg::ExpectedMedia& expected, bool replace) {
  if (auto readable = ffmpeg::check_written_media(ctx, temp_, expected); !readable) return readable;
  return commit(replace);
}

runtime::Result<PrivateTempDir> PrivateTempDir::create(std::string_view prefix) {
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  if (ec) base = "/tmp";
  ffmpeg::remove_stale_temporaries(base, prefix, "", /*folders=*/true);
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::string tmpl = (base / (std::string(prefix) + "XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr) return runtime::Err(std::string(std::strerror(errno)));
    int lock = ffmpeg::lock_fresh_temporary(tmpl, /*folder=*/true);
    if (lock >= 0) return PrivateTempDir(fs::path(tmpl), lock);
  }
  return runtime::Err("could not keep a temporary folder");
}

PrivateTempDir::~PrivateTempDir() {
  if (!path_.empty()) {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

std::string concat_list_text(const std::vector<std::string>& paths) {
  std::string out;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (i) out += '\n';
    out += "file '";
    // FFmpeg reads a relative entry from the list's own folder, not ours.
    std::string path = paths[i];
    if (!path.empty() && path.front() != '/') {
      std::error_code ec;
      if (auto absolute = fs::absolute(path, ec); !ec) path = absolute.string();
    }
    for (char c : path) {
      if (c == '\'') {
        out += "'\\''";
      } else {
        out += c;
      }
    }
    out += '\'';
  }
  return out;
}

runtime::Result<void> write_whole_file(const fs::path& path, std::string_view text) {
  int fd = platform::open_regular_file_for_write(path, O_CREAT | O_TRUNC, 0600).release();
  if (fd < 0) return runtime::Err(file_ops::os_error_text(errno));
  std::size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return runtime::Err(file_ops::os_error_text(err));
    }
    off += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return runtime::Err(file_ops::os_error_text(errno));
  return {};
}

}  // namespace app_core::ffmpeg_ops
