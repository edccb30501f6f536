/*
 * Replaces an installation folder as a whole with the content of a release archive. The archive is
 * unpacked into a locked staging folder beside the installation, checked for its executable, and
 * then the two folders trade names in one rename. A failure before that rename leaves the
 * installation untouched and throws the staging folder away. After it, the staging path holds the
 * old installation, which the same clean-up removes.
 */
#include "app_core/self_update/install.h"
#include "platform/run_folders.h"
#include "app_core/archive_error.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace app_core::self_update {
namespace fs = std::filesystem;
using runtime::Err;

namespace {

std::string errno_text(int e) { return std::strerror(e); }

// A relative path that stays inside the folder it is read in: no absolute
// start, no ".." and no empty name. "./" pieces are dropped.
bool clean_relative(std::string_view path, std::string& out) {
  // Cleared first, so `path` must not point into `out`. "./bin//tool" gives "bin/tool", while "."
  // gives true with an empty `out`, which callers have to handle. After false, `out` may hold part
  // of a path.
  out.clear();
  if (path.empty() || path.front() == '/') return false;
  while (!path.empty()) {
    auto slash = path.find('/');
    std::string_view part = path.substr(0, slash);
    // Refused even where it would stay inside, as in "a/../b", so no path has to be resolved to
    // judge it.
    if (part == "..") return false;
    if (!part.empty() && part != ".") {
      if (!out.empty()) out += '/';
      out.append(part);
    }
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return true;
}

// These two owners free the libarchive handles on every return of unpack.
struct ArchiveReader {
  archive* a = archive_read_new();
  ~ArchiveReader() { archive_read_free(a); }
};
struct ArchiveWriter {
  archive* a = archive_write_disk_new();
  ~ArchiveWriter() { archive_write_free(a); }
};

runtime::Result<void> unpack(int fd, const fs::path& staging, const InstallLimits& limits) {
  // Reading starts at the descriptor's current offset, and whoever used it before, such as the
  // signature check, may have moved that.
  if (::lseek(fd, 0, SEEK_SET) != 0) return Err("cannot read the release: " + errno_text(errno));
  int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return Err("cannot read the release: " + errno_text(errno));
  ArchiveReader in;
  // The accepted formats and compressions are named one by one, so an archive of another kind is
  // refused.
  archive_read_support_format_tar(in.a);
  archive_read_support_format_zip(in.a);
  archive_read_support_filter_gzip(in.a);
  archive_read_support_filter_xz(in.a);
  archive_read_support_filter_bzip2(in.a);
  archive_read_support_filter_zstd(in.a);
  if (archive_read_open_fd(in.a, own, 1 << 16) != ARCHIVE_OK) {
    ::close(own);
    return Err(std::string("not a release archive: ") + archive_error_string(in.a));
  }
  ArchiveWriter out;
  // Names are checked above and made absolute below the staging folder, so
  // libarchive's own absolute-path refusal cannot be used; ".." and writes
  // through links it still refuses.
  archive_write_disk_set_options(out.a, ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME |
                                            ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                            ARCHIVE_EXTRACT_NO_OVERWRITE);
  // The sum of the sizes the entries announce, over the whole archive.
  std::uint64_t total = 0;
  std::size_t entries = 0;
  std::string rel, target;
  // Starts as success. A failure inside the loop is stored here and followed by a break, so the
  // code after the loop runs either way.
  runtime::Result<void> result;
  for (;;) {
    archive_entry* entry = nullptr;
    int r = archive_read_next_header(in.a, &entry);
    if (r == ARCHIVE_EOF) break;
    // A warning still yields a usable entry, so only worse results end the unpacking.
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
      result = Err(std::string("the release archive is damaged: ") + archive_error_string(in.a));
      break;
    }
    const char* name = archive_entry_pathname(entry);
    // Counted before "./" entries are skipped, so an archive of nothing else still meets the
    // limit.
    if (++entries > limits.max_entries) {
      result = Err("the release archive has too many entries");
      break;
    }
    if (!name || !clean_relative(name, rel)) {
      result = Err(std::string("the release archive names a path outside its folder: ") + (name ? name : ""));
      break;
    }
    if (rel.empty()) continue;  // "./" itself
    // Only the entry's own path is moved below the staging folder further down; a hard link's
    // target would not be.
    if (archive_entry_hardlink(entry)) {
      result = Err("the release archive holds a hard link: " + rel);
      break;
    }
    auto type = archive_entry_filetype(entry);
    if (type == AE_IFLNK) {
      const char* to = archive_entry_symlink(entry);
      std::string ignored;
      // The target must be relative and free of "..", so it points below the link's own folder:
      // "libx.so.1" passes, "../lib/libx.so" does not. A target of just "." comes out empty and is
      // refused too.
      if (!to || !clean_relative(to, ignored) || ignored.empty()) {
        result = Err("the release archive holds a link out of its folder: " + rel);
        break;
      }
    } else if (type != AE_IFREG && type != AE_IFDIR) {
      result = Err("the release archive holds a special file: " + rel);
      break;
    }
    // Checked before the entry is created: with a limit of 100, entries of 60 and 50 bytes stop at
    // the second, before any of it is written.
    if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > 0)
      total += static_cast<std::uint64_t>(archive_entry_size(entry));
    if (total > limits.max_unpacked_bytes) {
      result = Err("the release archive unpacks to more than the allowed size");
      break;
    }
    // `rel` never starts with a slash here. With an absolute right side, the path operator would
    // drop the staging folder and use that path alone.
    target = (staging / rel).string();
    archive_entry_set_pathname(entry, target.c_str());
    // Stricter than reading: on the writing side even a warning fails the release, so no entry is
    // left half restored unnoticed.
    if (archive_write_header(out.a, entry) != ARCHIVE_OK) {
      result = Err("cannot unpack " + rel + ": " + app_core::archive_failure_text(out.a));
      break;
    }
    if (type == AE_IFREG) {
      const void* buf = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      std::uint64_t written = 0;
      for (;;) {
        int d = archive_read_data_block(in.a, &buf, &size, &offset);
        if (d == ARCHIVE_EOF) break;
        if (d != ARCHIVE_OK) {
          result = Err(std::string("the release archive is damaged: ") + archive_error_string(in.a));
          break;
        }
        written += size;
        if (written > limits.max_unpacked_bytes) {
          result = Err("the release archive unpacks to more than the allowed size");
          break;
        }
        // The offset is passed along because blocks of a sparse file need not follow each other
        // without gaps.
        if (archive_write_data_block(out.a, buf, size, offset) != ARCHIVE_OK) {
          result = Err("cannot unpack " + rel + ": " + app_core::archive_failure_text(out.a));
          break;
        }
      }
      // The breaks above leave only the inner loop; this one ends the unpacking.
      if (!result) break;
    }
    if (archive_write_finish_entry(out.a) != ARCHIVE_OK) {
      result = Err("cannot unpack " + rel + ": " + app_core::archive_failure_text(out.a));
      break;
    }
  }
  // Closing applies the folder permissions and times that libarchive puts off to the end, so it
  // can still fail. It is skipped after an earlier failure, whose reason is kept.
  if (result && archive_write_close(out.a) != ARCHIVE_OK)
    result = Err("cannot unpack the release: " + app_core::archive_failure_text(out.a));
  return result;
}

}  // namespace

// An empty answer means the folder can be replaced; any other is the reason, worded to follow a
// colon in the caller's message.
std::string installation_not_replaceable(const fs::path& install_dir) {
  struct stat st {};
  // lstat does not follow a link, so a link at this path is reported as not a folder.
  if (::lstat(install_dir.c_str(), &st) != 0) return "cannot read " + install_dir.string() + ": " + errno_text(errno);
  if (!S_ISDIR(st.st_mode)) return install_dir.string() + " is not a folder";
  // The new folder will belong to the user running the upgrade, so replacing another user's would
  // change its owner. This refuses root as well.
  if (st.st_uid != ::geteuid()) return install_dir.string() + " belongs to another user";
  fs::path parent = install_dir.parent_path();
  // The parent counts too: the staging folder is created in it and the swap changes names in it.
  if (::access(install_dir.c_str(), W_OK) != 0 || ::access(parent.c_str(), W_OK) != 0)
    return install_dir.string() + " is not writable";
  return {};
}

runtime::Result<void> install_release_archive(int archive_fd, const fs::path& install_dir_in,
                                              std::string_view executable_name, const InstallLimits& limits,
                                              const FolderWatch& folders) {
  std::error_code ec;
  // Links are resolved first, so the swap exchanges the real folder and not a link to it, and the
  // parent is the one that really holds it.
  fs::path install_dir = fs::weakly_canonical(install_dir_in, ec);
  if (ec) install_dir = install_dir_in;
  if (auto why = installation_not_replaceable(install_dir); !why.empty()) return Err(why);
  // Keeps the old folder's mode for the new one: mkdtemp makes a folder only its owner can enter,
  // and without the chmod below it would stay so. A mode of 040755 masked with 07777 gives 0755.
  struct stat old_st {};
  ::stat(install_dir.c_str(), &old_st);

  // The staging folders of killed runs (a partial unpack, or the old
  // installation after the swap) are cleared first, as the downloads are.
  const std::string prefix = "." + install_dir.filename().string() + ".upgrade-";
  platform::clear_left_run_folders(install_dir.parent_path(), prefix);
  // Beside the installation because a rename cannot cross file systems. For /opt/app the template
  // is /opt/.app.upgrade-XXXXXX.
  std::string tmpl = (install_dir.parent_path() / (prefix + "XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr)
    return Err("cannot create a staging folder beside " + install_dir.string() + ": " + errno_text(errno));
  fs::path staging = tmpl;
  if (folders.made) folders.made(staging);
  // Held until this function returns, so the staging path is still claimed during the unpacking,
  // the swap and the clean-up.
  auto lock = platform::claim_run_folder(staging);
  if (!lock) {
    fs::remove_all(staging, ec);
    if (folders.gone) folders.gone(staging);
    return Err("cannot lock the staging folder: " + lock.error());
  }
  // Errors of the removal are ignored, and errno may change, so a caller that reports errno must
  // save it first.
  auto discard = [&] {
    fs::remove_all(staging, ec);
    if (folders.gone) folders.gone(staging);
  };

  if (auto ok = unpack(archive_fd, staging, limits); !ok) {
    discard();
    return ok;
  }
  struct stat exe {};
  fs::path exe_path = staging / std::string(executable_name);
  // The name is looked up from the archive's root, so a release wrapped in an extra top folder is
  // refused. lstat makes a link fail here too: it has to be a regular file its owner may execute.
  if (executable_name.empty() || ::lstat(exe_path.c_str(), &exe) != 0 || !S_ISREG(exe.st_mode) ||
      !(exe.st_mode & S_IXUSR)) {
    discard();
    return Err("the release archive holds no executable \"" + std::string(executable_name) + "\"");
  }
  ::chmod(staging.c_str(), old_st.st_mode & 07777);
  // RENAME_EXCHANGE trades both names in one step, so there is no moment without an installation
  // at the path. Where the file system does not support it, the call fails and the old one stays.
  if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, install_dir.c_str(), RENAME_EXCHANGE) != 0) {
    int e = errno;
    discard();
    return Err("cannot swap in the new installation: " + errno_text(e));
  }
  // The old installation now sits at the staging path.
  discard();
  // Success even if parts of the old installation could not be deleted, since the new one is
  // already in place.
  return {};
}

}  // namespace app_core::self_update
