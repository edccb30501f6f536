/*
 * Keeps files that are still being written away from their final path, and makes the temporary
 * folder and list file that FFmpeg's concat demuxer needs. A `PartialOutput` is used in order:
 * `beside` makes the work folder and an empty file, FFmpeg writes to `path()`, then `commit` or
 * `commit_media` moves the file into place. Objects dropped before that take their folder with
 * them. Failures come back as error texts in a `Result`.
 */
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
  // `unsigned char` matters: as a signed `char`, the bytes of a UTF-8 name such as "视频.mp4" would
  // be negative, fall below 0x20 and be refused.
  for (unsigned char c : name) {
    if (c == '/' || c < 0x20 || c == 0x7f) bad = true;
  }
  if (bad) return runtime::Err("输出文件名不合法: " + std::string(name));
  return {};
}

runtime::Result<void> make_output_folder(const fs::path& file, ResultOwner owner) {
  // A bare file name has no folder to make.
  if (!file.has_parent_path()) return {};
  const fs::path folder = file.parent_path();
  const mode_t mode = owner == ResultOwner::Program ? platform::kPrivateFolderMode : platform::kUserFolderMode;
  if (std::error_code ec = platform::make_folders(folder, mode); ec) return runtime::Err(file_ops::os_error_text(ec));
  if (owner == ResultOwner::Program) {
    // A cache folder an older run made with the umask (0777 under umask
    // 000) would let another user plant a cached result or read the copies.
    struct stat st {};
    // `lstat` looks at the name itself, so a symbolic link is not taken for a folder. The mask
    // 07777 also covers the set-id and sticky bits, so a folder differing only in those is reset
    // too.
    if (::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
        (st.st_mode & 07777) != platform::kPrivateFolderMode)
      ::chmod(folder.c_str(), platform::kPrivateFolderMode);
  }
  return {};
}

runtime::Result<PartialOutput> PartialOutput::beside(const fs::path& final_path, std::string_view default_ext,
                                                     ResultOwner owner) {
  std::string ext = final_path.extension().string();
  if (ext.empty()) ext = default_ext;
  // What a killed run of an older version left beside the output: a
  // ".<stem>.partial-XXXXXX<ext>" file that nothing holds.
  constexpr std::size_t kFixed = std::string_view(".").size() + std::string_view(".partial-XXXXXX").size();
  // Bytes left for the stem: with ".mp4" the fixed parts take 1 + 15 + 4 = 20. The comparison
  // comes first because the unsigned subtraction would wrap round for a very long extension; the
  // stem then gets 1 byte.
  const std::size_t room =
      platform::kMaxNameBytes > kFixed + ext.size() ? platform::kMaxNameBytes - kFixed - ext.size() : 1;
  ffmpeg::remove_stale_temporaries(
      final_path.parent_path(),
      "." + platform::name_hint(final_path.stem().string(), std::min<std::size_t>(64, room)) + ".partial-", ext,
      /*folders=*/false);
  auto work = platform::WorkFolder::beside(final_path);
  if (!work) return runtime::Err(work.error());
  std::string name = "partial" + ext;
  const fs::path file = work->file(name);
  // Made before FFmpeg starts, so the name is ours whatever FFmpeg does.
  const auto made = platform::open_regular_file_for_write(file, O_CREAT | O_EXCL, platform::kPrivateFileMode);
  // On failure `work` goes out of scope and takes the new folder with it. A name that is not a
  // regular file carries no system error of its own, so it is reported as EINVAL.
  if (!made) return runtime::Err(std::string(std::strerror(made.not_regular ? EINVAL : made.error)));
  return PartialOutput(std::move(*work), std::move(name), final_path, owner);
}

runtime::Result<void> PartialOutput::commit(bool replace) {
  platform::WorkFolder::Placement how;
  how.mode = owner_ == ResultOwner::Program ? platform::kPrivateFileMode : platform::user_file_mode();
  how.replace = replace;
  auto placed = work_.put_in_place(name_, final_, how);
  if (!placed) {
    // The work folder's own text for an empty result is exchanged for `kNoOutput`, the one callers
    // know.
    if (placed.error() == platform::kNothingWrittenText) return runtime::Err(std::string(kNoOutput));
    return runtime::Err(placed.error());
  }
  return {};
}

runtime::Result<ffmpeg::WrittenMedia> PartialOutput::commit_media(const ffmpeg::ToolContext& ctx,
                                                                  const ffmpeg::ExpectedMedia& expected, bool replace) {
  // Read before the rename, so a file that fails the check never reaches the final path.
  auto read = ffmpeg::read_written_media(ctx, temp_, expected);
  if (!read) return read;
  if (auto done = commit(replace); !done) return runtime::Err(done.error());
  return read;
}

runtime::Result<PrivateTempDir> PrivateTempDir::create(std::string_view prefix, bool clear_left) {
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  if (ec) base = "/tmp";
  if (clear_left) ffmpeg::remove_stale_temporaries(base, prefix, "", /*folders=*/true);
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::string tmpl = (base / (std::string(prefix) + "XXXXXX")).string();
    // `mkdtemp` writes the chosen name into `tmpl` itself. Its failure is final; only the steps
    // after it are tried again.
    if (::mkdtemp(tmpl.data()) == nullptr) return runtime::Err(std::string(std::strerror(errno)));
    int lock = ffmpeg::lock_fresh_temporary(tmpl, /*folder=*/true);
    // Until it is locked the folder looks like one left behind, and another process clearing this
    // prefix may take it, hence a new name and another try.
    if (lock < 0) continue;
    // Still the folder mkdtemp made (0700, ours), not one another user put
    // at its name meanwhile.
    struct stat st {};
    // Any bit for group or others fails the test: 0700 & 07077 is 0, while 0750 leaves 050. On
    // success the lock's descriptor passes to the `WorkFolder`.
    if (::fstat(lock, &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 07077) == 0)
      return PrivateTempDir(platform::WorkFolder::hold(fs::path(tmpl), lock), fs::path(tmpl));
    ::close(lock);
  }
  return runtime::Err("could not keep a temporary folder");
}

std::string concat_list_text(const std::vector<std::string>& paths) {
  std::string out;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (i) out += '\n';
    out += "file '";
    // FFmpeg reads a relative entry from the list's own folder, not ours.
    std::string path = paths[i];
    // If no absolute form can be found, the path is written as given.
    if (!path.empty() && path.front() != '/') {
      std::error_code ec;
      if (auto absolute = fs::absolute(path, ec); !ec) path = absolute.string();
    }
    for (char c : path) {
      // A backslash is an ordinary character inside FFmpeg's quotes, so the quote is closed, an
      // escaped one added and a new one opened: /v/it's.mp4 becomes '/v/it'\''s.mp4'.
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
  // `release` hands over the bare descriptor, so each way out below has to close it.
  int fd = platform::open_regular_file_for_write(path, O_CREAT | O_TRUNC, 0600).release();
  if (fd < 0) return runtime::Err(file_ops::os_error_text(errno));
  std::size_t off = 0;
  while (off < text.size()) {
    // `write` may take only part of the text; the loop goes on from `off`. Empty text skips the
    // loop and leaves an empty file.
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because `close` may change `errno`.
      int err = errno;
      ::close(fd);
      return runtime::Err(file_ops::os_error_text(err));
    }
    off += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only on closing, so this result counts as well.
  if (::close(fd) != 0) return runtime::Err(file_ops::os_error_text(errno));
  return {};
}

}  // namespace app_core::ffmpeg_ops
