/*
 * Turns the output text a caller gives into an absolute path, spells that path as an FFmpeg
 * argument, and manages locked temporaries. The text first loses its "file:" form, then is joined
 * to a base folder and normalised by text alone, so links are not followed and the target need not
 * exist. The temporary half rests on flock: a run locks its fresh entry and keeps the descriptor
 * open, and the sweep deletes just what it can lock itself.
 */
#include "app_core/ffmpeg/output_path.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <system_error>

#include "text/percent.h"

namespace app_core::ffmpeg {

namespace fs = std::filesystem;

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "a%20b" gives "a b". A "%" without two hex digits after it stays as written, so "100%" and "%zz"
// come through unchanged.
std::string percent_decoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

bool is_temp_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Opens an entry of `dir_fd` (no link followed) and takes its lock without
// waiting; -1 when it cannot be had.
int lock_entry(int dir_fd, const char* name, int flags) {
  // O_NONBLOCK keeps the open from hanging on a FIFO that bears a matching name. The lock goes
  // with the returned descriptor, which the caller must close.
  int fd = ::openat(dir_fd, name, flags | O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return -1;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

namespace {

// The text of `given` with its "file:" form undone, or none for a URL with a
// host or a NUL byte.
std::optional<std::string> path_text_of(std::string_view given) {
  std::string text(given);
  if (text.rfind("file://", 0) == 0) {
    std::string_view rest = given.substr(7);
    // Dropping nine characters keeps the "/" after "localhost", so "localhost/a.mp4" becomes
    // "/a.mp4"; "host/a.mp4" has no leading "/" and is refused.
    if (rest.rfind("localhost/", 0) == 0) rest.remove_prefix(9);
    if (rest.empty() || rest.front() != '/') return std::nullopt;
    text = percent_decoded(rest);
  } else if (text.rfind("file:", 0) == 0) {
    text.erase(0, 5);
  }
  // Tested after decoding, so that a "%00" in a file URL is caught as well.
  if (text.find('\0') != std::string::npos) return std::nullopt;
  return text;
}

// Sets `failed` when the working folder cannot be read and never clears it, so callers start it at
// false and discard the path when it is set. With base "/work", "clips/../a.mp4" gives
// "/work/a.mp4".
fs::path absolute_in(const fs::path& path, const fs::path& base_dir, bool& failed) {
  if (!path.is_relative()) return path.lexically_normal();
  fs::path base = base_dir;
  if (base.empty() || base.is_relative()) {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (ec) failed = true;
    base = cwd / base;
  }
  return (base / path).lexically_normal();
}

}  // namespace

runtime::Result<fs::path> output_path_as_given(std::string_view given) {
  auto text = path_text_of(given);
  if (!text || text->empty() || text->back() == '/') return runtime::Err("输出路径不合法: " + std::string(given));
  fs::path path(*text);
  if (path.filename() == "." || path.filename() == "..") return runtime::Err("输出路径不合法: " + std::string(given));
  return path;
}

runtime::Result<fs::path> resolve_output_path(std::string_view given, const fs::path& base_dir) {
  auto refuse = [&] { return runtime::Err("输出路径不合法: " + std::string(given)); };
  auto as_given = output_path_as_given(given);
  if (!as_given) return runtime::Err(as_given.error());
  bool failed = false;
  fs::path path = absolute_in(*as_given, base_dir, failed);
  if (failed || path.filename().empty() || path == path.root_path()) return refuse();
  return path;
}

runtime::Result<fs::path> resolve_output_folder(std::string_view given, const fs::path& base_dir) {
  auto text = path_text_of(given);
  if (!text || text->empty()) return runtime::Err("输出路径不合法: " + std::string(given));
  bool failed = false;
  fs::path path = absolute_in(fs::path(*text), base_dir, failed);
  if (failed) return runtime::Err("输出路径不合法: " + std::string(given));
  // "a/b/" and "a/b/." name the folder "a/b".
  if (path.filename().empty() && path != path.root_path()) path = path.parent_path();
  return path;
}

std::string output_arg_for_ffmpeg(const fs::path& file) {
  fs::path absolute = file;
  if (absolute.is_relative()) {
    std::error_code ec;
    absolute = fs::absolute(file, ec);
  }
  return "file:" + absolute.lexically_normal().string();
}

std::string numbered_files_arg(const fs::path& folder, std::string_view name_pattern) {
  // Adding a name and taking it off again leaves one "/" at the end, whether or not `folder` came
  // with it. Folder "/out/50%" with "frame_%06d.jpg" gives "file:/out/50%%/frame_%06d.jpg".
  std::string arg = output_arg_for_ffmpeg(folder / "x");
  arg.pop_back();  // the folder with its "/", as FFmpeg should read it
  return text::double_percent_signs(arg) + std::string(name_pattern);
}

std::size_t remove_stale_temporaries(const fs::path& folder, std::string_view prefix, std::string_view suffix,
                                     bool folders) {
  const fs::path dir = folder.empty() ? fs::path(".") : folder;
  int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return 0;
  std::size_t removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // With prefix "out." and suffix ".mp4", "out.a1B2c3.mp4" fits at 4 + 6 + 4 = 14 characters.
    // The exact length also stops prefix and suffix from sharing characters in a short name.
    if (name.size() != prefix.size() + 6 + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix))
      continue;
    std::string_view middle = std::string_view(name).substr(prefix.size(), 6);
    if (!std::all_of(middle.begin(), middle.end(), is_temp_char)) continue;
    // The lock is held until the removal is done, and owner and kind are read from the opened
    // descriptor, not from the name.
    int fd = lock_entry(dir_fd, name.c_str(), folders ? O_DIRECTORY : 0);
    if (fd < 0) continue;
    struct stat st {};
    const bool ours = ::fstat(fd, &st) == 0 && st.st_uid == ::getuid() &&
                      (folders ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode));
    if (ours) {
      std::error_code rm;
      if (folders) {
        fs::remove_all(dir / name, rm);
      } else {
        fs::remove(dir / name, rm);
      }
      if (!rm) ++removed;
    }
    ::close(fd);
  }
  ::close(dir_fd);
  return removed;
}

int lock_fresh_temporary(const fs::path& path, bool folder) {
  int fd = ::open(path.c_str(), (folder ? O_DIRECTORY : 0) | O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return -1;
  struct stat st {};
  // Lock first, then count links: a sweep may have locked and unlinked the entry just before, and
  // the descriptor then refers to a file with no name left.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::fstat(fd, &st) != 0 || st.st_nlink == 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace app_core::ffmpeg
