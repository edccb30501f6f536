#include "platform/path_judge.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {
namespace {

namespace fs = std::filesystem;

// As the kernel: a path that meets more links than this is refused (ELOOP).
constexpr int kMaxLinks = 40;

// Why another user could change an entry with status `st` met at `shown`,
// or none. `sticky_passes`: a folder that others may write passes when
// sticky (what is met in it is judged on its own).
std::optional<std::string> why_entry(const struct stat& st, const std::string& shown, bool sticky_passes) {
  if (st.st_uid != ::geteuid() && st.st_uid != 0)
    return shown + " belongs to another user (uid " + std::to_string(st.st_uid) + ")";
  if (S_ISLNK(st.st_mode) || (st.st_mode & 022) == 0) return std::nullopt;
  if (sticky_passes && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX)) return std::nullopt;
  return shown + ((st.st_mode & 002) ? " may be written by every user" : " may be written by its group");
}

void split_into(std::deque<std::string>& out, std::string_view text, bool front) {
  std::vector<std::string> parts;
  for (std::size_t at = 0; at <= text.size();) {
    std::size_t end = text.find('/', at);
    if (end == std::string_view::npos) end = text.size();
    if (end > at) parts.emplace_back(text.substr(at, end - at));
    at = end + 1;
  }
  if (front) out.insert(out.begin(), parts.begin(), parts.end());
  else out.insert(out.end(), parts.begin(), parts.end());
}

std::string joined(const std::string& folder, const std::string& name) {
  return folder == "/" ? "/" + name : folder + "/" + name;
}

// One folder of the walk: its descriptor and the path it was reached by.
struct Step {
  HeldFd fd;
  std::string shown;
};

}  // namespace

HeldFd& HeldFd::operator=(HeldFd&& other) noexcept {
  if (this != &other) {
    if (fd >= 0) ::close(fd);
    fd = std::exchange(other.fd, -1);
  }
  return *this;
}

HeldFd::~HeldFd() {
  if (fd >= 0) ::close(fd);
}

std::string descriptor_path(int fd, std::string_view below) {
  std::string p = "/proc/self/fd/" + std::to_string(fd);
  if (!below.empty()) p += "/" + std::string(below);
  return p;
}

namespace {

JudgedPath judge(const fs::path& path, JudgedKind kind, const fs::path& base, int depth);

// The interpreter a script's first line names ("#!/bin/sh -e": "/bin/sh");
// empty when the line names none.
std::string interpreter_of(int fd) {
  char head[256] = {};
  const ssize_t got = ::pread(fd, head, sizeof head - 1, 0);
  if (got < 2) return {};
  std::string_view line(head, static_cast<std::size_t>(got));
  line.remove_prefix(2);
  line = line.substr(0, line.find('\n'));
  const auto start = line.find_first_not_of(" \t");
  if (start == std::string_view::npos) return {};
  line = line.substr(start);
  return std::string(line.substr(0, line.find_first_of(" \t")));
}

// The kernel opens a script's interpreter by its name, after the script
// was judged: the interpreter is judged too (and its own, for an
// interpreter that is a script, as deep as the kernel goes), so its name
// resolves only through what no other user can change. One that is
// missing is left to the start's own error.
std::optional<std::string> interpreter_refusal(int fd, const fs::path& base, int depth) {
  constexpr int kDeepest = 4;
  const std::string interpreter = interpreter_of(fd);
  if (interpreter.empty() || depth >= kDeepest) return std::nullopt;
  const JudgedPath judged = judge(interpreter, JudgedKind::File, base, depth + 1);
  if (!judged.refusal) return std::nullopt;
  return "its interpreter " + interpreter + ": " + *judged.refusal;
}

}  // namespace

JudgedPath judge_path(const fs::path& path, JudgedKind kind, const fs::path& base) {
  return judge(path, kind, base, 0);
}

namespace {

JudgedPath judge(const fs::path& path, JudgedKind kind, const fs::path& base, int depth) {
  JudgedPath out;
  // The walk goes on past what it refuses, to name the refusal nearest the
  // file (their program, rather than the open folder above it); what was
  // refused is never handed out.
  auto refuse = [&](std::optional<std::string> why) {
    if (why) out.refusal = std::move(why);
  };
  auto finish = [&]() -> JudgedPath {
    if (out.refusal) {
      out.error = 0;
      out.entry = HeldFd();
      out.folder = HeldFd();
    }
    return std::move(out);
  };
  const std::string text = path.string();
  if (text.empty()) {
    out.error = ENOENT;
    return out;
  }
  std::deque<std::string> rest;
  std::vector<Step> stack;  // the folders from "/" down to where the walk is
  auto enter_root = [&]() -> bool {
    stack.clear();
    HeldFd root(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat st {};
    if (root.fd < 0 || ::fstat(root.fd, &st) != 0) {
      out.error = errno;
      return false;
    }
    refuse(why_entry(st, "/", true));
    stack.push_back({std::move(root), "/"});
    return true;
  };
  if (!enter_root()) return finish();
  if (text.front() != '/') {
    // A relative path goes from the base (or our folder), which is walked
    // and judged as well.
    std::error_code ec;
    const fs::path from = base.empty() ? fs::current_path(ec) : fs::absolute(base, ec);
    if (ec) {
      out.error = ec.value();
      return finish();
    }
    split_into(rest, from.string(), false);
  }
  split_into(rest, text, false);

  int links = 0;
  while (!rest.empty()) {
    std::string name = std::move(rest.front());
    rest.pop_front();
    if (name == ".") continue;
    if (name == "..") {
      if (stack.size() > 1) stack.pop_back();
      continue;
    }
    Step& here = stack.back();
    const std::string shown = joined(here.shown, name);
    struct stat st {};
    if (::fstatat(here.fd.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      out.error = errno;
      return finish();
    }
    if (S_ISLNK(st.st_mode)) {
      // The link is an entry of this folder (judged when entered); the
      // link itself must be ours or root's, or its owner re-points it.
      refuse(why_entry(st, shown, true));
      if (++links > kMaxLinks) {
        out.error = ELOOP;
        return finish();
      }
      std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 256) + 1, '\0');
      const ssize_t n = ::readlinkat(here.fd.fd, name.c_str(), target.data(), target.size());
      if (n < 0 || static_cast<std::size_t>(n) >= target.size()) {
        out.error = n < 0 ? errno : ENAMETOOLONG;
        return finish();
      }
      target.resize(static_cast<std::size_t>(n));
      split_into(rest, target, true);
      if (!target.empty() && target.front() == '/' && !enter_root()) return finish();
      continue;
    }
    const bool last = rest.empty();
    if (!last || kind == JudgedKind::Folder) {
      HeldFd next(::openat(here.fd.fd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      struct stat held {};
      if (next.fd < 0 || ::fstat(next.fd, &held) != 0) {
        out.error = errno;
        return finish();
      }
      refuse(why_entry(held, shown, !last));
      if (last) {
        out.folder = HeldFd(::fcntl(here.fd.fd, F_DUPFD_CLOEXEC, 0));
        out.name = name;
        out.entry = std::move(next);
        return finish();
      }
      stack.push_back({std::move(next), shown});
      continue;
    }
    // The file: read-only when it may be read (a script's first bytes are
    // looked at), else only a handle to run it by.
    HeldFd file(::openat(here.fd.fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (file.fd < 0 && errno == EACCES) file = HeldFd(::openat(here.fd.fd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat held {};
    if (file.fd < 0 || ::fstat(file.fd, &held) != 0) {
      out.error = errno;
      return finish();
    }
    refuse(why_entry(held, shown, false));
    char head[2] = {};
    out.script = S_ISREG(held.st_mode) && ::pread(file.fd, head, 2, 0) == 2 && head[0] == '#' && head[1] == '!';
    if (out.script && !out.refusal) refuse(interpreter_refusal(file.fd, base, depth));
    out.folder = std::move(here.fd);
    out.name = name;
    out.entry = std::move(file);
    return finish();
  }
  // The path named a folder ("/", "/usr/.."): nothing is left to open.
  out.error = kind == JudgedKind::Folder ? 0 : EISDIR;
  if (kind == JudgedKind::Folder) {
    out.entry = std::move(stack.back().fd);
    out.name = ".";
  }
  return finish();
}

}  // namespace

}  // namespace platform
