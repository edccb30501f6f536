#include "app_core/app_icon_shortcuts/launchers.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <limits>
#include <map>
#include <set>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app_core/app_icon_shortcuts/records.h"
#include "text/utf8.h"
#include "platform/atomic_file.h"
#include "platform/path_search.h"
#include "platform/state_file.h"
#include "runtime/log.h"
#include "platform/created_files.h"

namespace app_core::app_icon_shortcuts {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "app_core::app_icon_shortcuts::win";
constexpr std::string_view kDesktopSuffix = ".desktop";
// Desktop entries are small; anything bigger is no launcher of ours.
constexpr std::size_t kMaxLauncherBytes = 1 << 20;

// ---- reading files without following links or waiting on FIFOs ----

struct FileText {
  std::string text;
  struct stat st {};
};

std::optional<FileText> read_launcher(const fs::path& path, std::size_t max_bytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  FileText out;
  bool ok = ::fstat(fd, &out.st) == 0 && S_ISREG(out.st.st_mode) &&
            static_cast<std::uint64_t>(out.st.st_size) <= max_bytes;
  if (ok) {
    out.text.resize(static_cast<std::size_t>(out.st.st_size));
    std::size_t got = 0;
    while (got < out.text.size()) {
      const ssize_t n = ::read(fd, out.text.data() + got, out.text.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    ok = got == out.text.size();
  }
  ::close(fd);
  if (!ok) return std::nullopt;
  return out;
}

std::string errno_text(int err) { return std::strerror(err); }

// What an update writes through temporary files: launchers, icon copies and
// the remembered icons.
bool is_update_file_name(std::string_view name) {
  auto ends_with = [&](std::string_view suffix) {
    return name.size() > suffix.size() && name.substr(name.size() - suffix.size()) == suffix;
  };
  return ends_with(kDesktopSuffix) || ends_with(".ico") || ends_with(".ICO") || name == kRememberedIconsFile;
}

// A temporary file that an update of a process that no longer runs left
// behind (killed between writing and renaming):
// ".<file>.<pid>-<n>.velmora-tmp", where <file> is one an update writes.
bool stale_update_temp(std::string_view name) {
  constexpr std::string_view kSuffix = ".velmora-tmp";
  if (!platform::is_atomic_temp_name(name) || name.size() < kSuffix.size() + 2 || name[0] != '.' ||
      name.substr(name.size() - kSuffix.size()) != kSuffix)
    return false;
  const std::string_view rest = name.substr(1, name.size() - 1 - kSuffix.size());
  const std::size_t dot = rest.rfind('.');
  if (dot == std::string_view::npos) return false;
  const std::string_view tag = rest.substr(dot + 1);
  const std::size_t dash = tag.find('-');
  long long pid = 0;
  const auto parsed = std::from_chars(tag.data(), tag.data() + dash, pid);
  if (dash == std::string_view::npos || dash == 0 || parsed.ec != std::errc() || parsed.ptr != tag.data() + dash ||
      pid <= 0 || pid > std::numeric_limits<pid_t>::max())
    return false;
  if (!is_update_file_name(rest.substr(0, dot)) || static_cast<pid_t>(pid) == ::getpid()) return false;
  return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

// ---- the [Desktop Entry] group ----

struct DesktopEntry {
  bool usable = false;  // exactly one [Desktop Entry] group, no key named twice
  std::optional<std::string> exec;  // string escapes undone
  std::optional<std::string> icon;
  std::size_t icon_line_begin = 0, icon_line_end = 0;  // the whole line, its end included
  std::size_t icon_value_begin = 0, icon_value_end = 0;
  std::size_t header_end = 0;  // just after the group header's line end
  std::string eol = "\n";
  bool custom_copy = false;
};

// Undoes the string escapes of a value: \s \n \t \r \\.
std::string unescape_value(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '\\' || i + 1 == raw.size()) {
      out += raw[i];
      continue;
    }
    switch (raw[++i]) {
      case 's': out += ' '; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case '\\': out += '\\'; break;
      default:
        out += '\\';
        out += raw[i];
    }
  }
  return out;
}

std::string escape_value(std::string_view value) {
  std::string out;
  for (char c : value) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

DesktopEntry parse_desktop_entry(std::string_view text) {
  DesktopEntry e;
  int groups = 0;
  bool in_entry = false, bad = false;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t nl = text.find('\n', at);
    const std::size_t next = nl == std::string_view::npos ? text.size() : nl + 1;
    std::size_t end = nl == std::string_view::npos ? text.size() : nl;
    const bool crlf = end > at && text[end - 1] == '\r';
    if (crlf) --end;
    std::size_t b = at;
    while (b < end && (text[b] == ' ' || text[b] == '\t')) ++b;
    const std::string_view line = text.substr(b, end - b);
    if (line.empty() || line[0] == '#') {
      // blank or comment
    } else if (line[0] == '[') {
      const std::size_t close = line.find(']');
      in_entry = close != std::string_view::npos && line.substr(1, close - 1) == "Desktop Entry";
      if (in_entry) {
        ++groups;
        e.header_end = next;
        e.eol = crlf ? "\r\n" : "\n";
      }
    } else if (in_entry) {
      const std::size_t eq = line.find('=');
      if (eq != std::string_view::npos) {
        std::string_view key = line.substr(0, eq);
        while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.remove_suffix(1);
        std::size_t v = b + eq + 1;
        while (v < end && (text[v] == ' ' || text[v] == '\t')) ++v;
        const std::string_view raw = text.substr(v, end - v);
        if (key == "Exec") {
          bad = bad || e.exec.has_value();
          e.exec = unescape_value(raw);
        } else if (key == "Icon") {
          bad = bad || e.icon.has_value();
          e.icon = unescape_value(raw);
          e.icon_line_begin = at;
          e.icon_line_end = next;
          e.icon_value_begin = v;
          e.icon_value_end = end;
        } else if (key == kCustomIconKey) {
          e.custom_copy = raw == "true";
        }
      }
    }
    at = next;
  }
  e.usable = groups == 1 && !bad;
  return e;
}

// The text with the `Icon` value set to `raw_value` (already escaped), or
// the key removed when there is no value; `add_marker` adds our key.
std::string with_icon(std::string_view text, const DesktopEntry& e, const std::optional<std::string>& raw_value,
                      bool add_marker) {
  std::string out(text);
  if (e.icon) {
    if (raw_value) {
      out.replace(e.icon_value_begin, e.icon_value_end - e.icon_value_begin, *raw_value);
    } else {
      out.erase(e.icon_line_begin, e.icon_line_end - e.icon_line_begin);
    }
  }
  std::string inserted;
  if (!e.icon && raw_value) inserted += "Icon=" + *raw_value + e.eol;
  if (add_marker) inserted += std::string(kCustomIconKey) + "=true" + e.eol;
  if (!inserted.empty()) {
    std::size_t at = e.header_end;
    // A header on the file's last line without a line end.
    if (at == text.size() && (text.empty() || text.back() != '\n')) inserted.insert(0, e.eol);
    out.insert(at, inserted);
  }
  return out;
}

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.substr(0, prefix.size()) == prefix;
}

bool is_launcher_name(std::string_view name) {
  return name.size() > kDesktopSuffix.size() && name.substr(name.size() - kDesktopSuffix.size()) == kDesktopSuffix;
}

// ---- one update ----

class Update {
 public:
  Update(const fs::path& exe, const fs::path& icons_dir, const LauncherEnvironment& env,
         std::optional<fs::path> icon_file)
      : exe_(exe.string()), icons_dir_(icons_dir), icons_form_(launcher_path_form(icons_dir.string())), env_(env),
        icon_file_(std::move(icon_file)) {
    // The program is looked up once per update, not once per launcher:
    // a launcher names it through a link when their files are one.
    struct stat st {};
    if (::stat(exe_.c_str(), &st) == 0) exe_file_ = FileId{st.st_dev, st.st_ino};
    load_remembered();
  }

  void visit(const LauncherSearchDir& search, const fs::path& path) {
    auto file = read_launcher(path, kMaxLauncherBytes);
    if (!file) return;  // unreadable, a link, not a regular file, or too big
    const DesktopEntry e = parse_desktop_entry(file->text);
    if (!e.usable || !e.exec || !is_ours(*e.exec)) return;
    // A system launcher is never written, whoever runs us (root owns it
    // and could): setting gives it a per-user copy, restoring removes the
    // copy and leaves the system's file as it is.
    if (icon_file_) {
      set_icon(search, path, *file, e);
    } else if (!search.system) {
      restore(path, *file, e);
    }
  }

  std::uint64_t changed() const { return changed_; }

  // The names of icon copies that launchers left as they are still show:
  // they stay in the icons folder.
  const std::set<std::string>& copies_in_use() const { return copies_in_use_; }

  void save_remembered() {
    // Launchers removed meanwhile need no memory.
    for (auto it = remembered_.begin(); it != remembered_.end();) {
      struct stat st {};
      if (::lstat(it.key().c_str(), &st) != 0 && errno == ENOENT) {
        it = remembered_.erase(it);
        remembered_changed_ = true;
      } else {
        ++it;
      }
    }
    if (!remembered_changed_ || remembered_left_alone_) return;
    (void)write_remembered();
  }

 private:
  bool is_ours(const std::string& exec) const {
    auto program = exec_program(exec);
    if (!program) return false;
    std::string resolved = launcher_path_form(*program);
    if (resolved.find('/') == std::string::npos) {
      auto found = platform::find_program(resolved, env_.path_text);
      if (!found) return false;
      resolved = found->string();
    } else if (resolved.empty() || resolved[0] != '/') {
      return false;  // relative to a working folder nobody knows
    }
    if (same_launcher_path(resolved, exe_)) return true;
    // A link to the program (our own entry names one when the program's
    // path cannot be written in it) starts it too.
    struct stat st {};
    return exe_file_ && ::stat(resolved.c_str(), &st) == 0 && st.st_dev == exe_file_->dev &&
           st.st_ino == exe_file_->ino;
  }

  void set_icon(const LauncherSearchDir& search, const fs::path& path, const FileText& file, const DesktopEntry& e) {
    const std::string target = icon_file_->string();
    if (e.icon && same_launcher_path(*e.icon, target)) return;
    const std::string value = escape_value(target);
    if (search.system) {
      copy_for_user(search, path, file, e, value);
      return;
    }
    // The icon the launcher has is written down before the launcher
    // changes: a launcher whose icon no record keeps is left with it.
    if (!in_icons_dir(e) && !remember(path, file.text, e)) return;
    write_back(path, file, with_icon(file.text, e, value, false));
  }

  // A system launcher is never written: the user's applications folder gets
  // a marked copy under the same desktop-file id, unless a file of that id
  // is already there (our earlier copy, seen in its own folder, or the
  // user's own).
  void copy_for_user(const LauncherSearchDir& search, const fs::path& path, const FileText& file,
                     const DesktopEntry& e, const std::string& value) {
    if (!env_.user_applications) return;
    std::error_code ec;
    const fs::path relative = path.lexically_relative(search.dir);
    std::string id;
    for (const auto& part : relative) {
      if (!id.empty()) id += '-';
      id += part.string();
    }
    const fs::path copy = *env_.user_applications / id;
    struct stat st {};
    if (::lstat(copy.c_str(), &st) == 0 || errno != ENOENT) return;
    // The desktop's menu folder: readable by others as launchers are, the
    // user's alone to change.
    ec = platform::make_folders(*env_.user_applications, platform::kSharedFolderMode);
    platform::FileMode mode;
    mode.bits = platform::kSharedFileMode;
    mode.no_replace = true;
    const auto failure = platform::replace_file_atomically(copy, with_icon(file.text, e, value, true), mode);
    if (failure) {
      if (failure->error != EEXIST)
        logging::warn(kTarget, "[AppIcon] shortcut {}: save: {}", copy.string(), errno_text(failure->error));
      return;
    }
    ++changed_;
  }

  void restore(const fs::path& path, const FileText& file, const DesktopEntry& e) {
    if (!in_icons_dir(e)) {
      // It shows its own icon: an entry left from before is no longer wanted.
      if (remembered_.erase(path.string()) > 0) remembered_changed_ = true;
      return;
    }
    if (e.custom_copy) {
      if (::unlink(path.c_str()) != 0) {
        logging::warn(kTarget, "[AppIcon] shortcut {}: save: {}", path.string(), errno_text(errno));
        return;
      }
      ++changed_;
      return;
    }
    // The icon it had before, as a readable record names it. Without one
    // the launcher is left as it is (never given a name of ours in place of
    // the user's own), and so is the icon copy it shows: a later reset, with
    // the record readable again, puts the user's icon back.
    const std::string key = path.string();
    if (!remembered_.contains(key)) {
      logging::warn(kTarget, "[AppIcon] shortcut {}: left as it is: {}", key,
                    record_fault_.empty() ? "the record of launcher icons names no icon it had before"
                                          : "the record of launcher icons " + record_fault_);
      keep_copy_of(*e.icon);
      return;
    }
    const auto& was = remembered_[key];
    const std::optional<std::string> value =
        was.is_string() ? std::optional<std::string>(was.get<std::string>()) : std::nullopt;
    if (write_back(path, file, with_icon(file.text, e, value, false))) {
      remembered_.erase(key);
      remembered_changed_ = true;
    } else {
      keep_copy_of(*e.icon);
    }
  }

  void keep_copy_of(const std::string& icon) {
    const fs::path copy(launcher_path_form(icon));
    if (launcher_path_form(copy.parent_path().string()) == icons_form_) copies_in_use_.insert(copy.filename().string());
  }

  bool in_icons_dir(const DesktopEntry& e) const {
    return e.icon && !icons_form_.empty() && starts_with(launcher_path_form(*e.icon), icons_form_ + "/");
  }

  // Writes down the raw value of the launcher's icon before we first change
  // it (null: it had none), saved at once. False, with a warn line, when it
  // cannot be kept (a record left alone or one that cannot be written, a
  // path or value that is not UTF-8): the launcher is then not changed.
  bool remember(const fs::path& path, std::string_view text, const DesktopEntry& e) {
    const std::string key = path.string();
    auto refuse = [&](const std::string& why) {
      logging::warn(kTarget, "[AppIcon] shortcut {}: left with its own icon: {}", key, why);
      return false;
    };
    if (remembered_left_alone_) return refuse("the record of launcher icons " + record_fault_);
    const std::string_view raw = e.icon ? text.substr(e.icon_value_begin, e.icon_value_end - e.icon_value_begin)
                                        : std::string_view();
    if (!text::utf8::is_valid(key) || !text::utf8::is_valid(raw))
      return refuse("its path or icon is not UTF-8 and cannot be written down");
    // The icon it shows now is its own: an older entry (one a reset could
    // not clear) gives way to it.
    const nlohmann::json own = e.icon ? nlohmann::json(std::string(raw)) : nlohmann::json(nullptr);
    const auto before = remembered_.find(key);
    if (before != remembered_.end() && *before == own) return true;
    const std::optional<nlohmann::json> older =
        before != remembered_.end() ? std::optional<nlohmann::json>(*before) : std::nullopt;
    remembered_[key] = own;
    if (auto failed = write_remembered()) {
      if (older) remembered_[key] = *older;
      else remembered_.erase(key);
      return refuse("the record of launcher icons cannot be written: " + *failed);
    }
    return true;
  }

  // Saves the record; the error text when that failed (also logged). An
  // empty record goes, unless the name is the user's link to a file of
  // theirs: that stays a link, to an empty record.
  std::optional<std::string> write_remembered() {
    const fs::path file = icons_dir_ / kRememberedIconsFile;
    remembered_changed_ = false;
    if (remembered_.empty() && platform::follow_own_link(file).way != platform::LinkTarget::Way::Target) {
      if (::unlink(file.c_str()) == 0 || errno == ENOENT) return std::nullopt;
      const std::string why = errno_text(errno);
      logging::warn(kTarget, "[AppIcon] failed to remove {}: {}", file.string(), why);
      return why;
    }
    (void)platform::make_folders(icons_dir_);
    const auto failure = platform::replace_file_atomically(file, remembered_.dump(2) + "\n");
    if (!failure) return std::nullopt;
    const std::string why = errno_text(failure->error);
    logging::warn(kTarget, "[AppIcon] failed to write {}: {}", file.string(), why);
    return why;
  }

  // Replaces the launcher through a temporary file in its folder, keeping
  // its mode; a launcher another user owns is left alone.
  bool write_back(const fs::path& path, const FileText& file, const std::string& text) {
    if (file.st.st_uid != ::geteuid()) {
      logging::warn(kTarget, "[AppIcon] shortcut {}: save: owned by another user", path.string());
      return false;
    }
    platform::FileMode mode;
    mode.bits = file.st.st_mode & 07777;
    mode.exact = true;
    if (const auto failure = platform::replace_file_atomically(path, text, mode)) {
      logging::warn(kTarget, "[AppIcon] shortcut {}: save: {}", path.string(), errno_text(failure->error));
      return false;
    }
    ++changed_;
    return true;
  }

  // The icons launchers had before: what they go back to on reset. A file
  // that does not read is kept aside (the user's old icons are still named
  // in it), never written over.
  void load_remembered() {
    const fs::path file = icons_dir_ / kRememberedIconsFile;
    remembered_ = nlohmann::json::object();
    auto found = platform::read_state_file(file, kMaxLauncherBytes * 16, kTarget);
    // A file we may not read, or a link to nothing, is never replaced.
    remembered_left_alone_ = found.left_alone;
    if (found.left_alone) record_fault_ = fmt::format("at {} cannot be read and is left as it is", file.string());
    else if (found.set_aside) record_fault_ = fmt::format("at {} did not read and was kept aside", file.string());
    if (!found.text) return;
    auto read = nlohmann::json::parse(*found.text, nullptr, false);
    if (read.is_object()) {
      remembered_ = std::move(read);
    } else {
      remembered_left_alone_ =
          !platform::set_aside_state_file(file, read.is_discarded() ? "not JSON" : "not a JSON object", kTarget);
      record_fault_ = fmt::format("at {} did not read and {}", file.string(),
                                  remembered_left_alone_ ? "is left as it is" : "was kept aside");
    }
  }

  struct FileId {
    dev_t dev;
    ino_t ino;
  };
  std::string exe_;
  std::optional<FileId> exe_file_;  // none when the program's path does not stat
  fs::path icons_dir_;
  std::string icons_form_;
  const LauncherEnvironment& env_;
  std::optional<fs::path> icon_file_;
  nlohmann::json remembered_ = nlohmann::json::object();
  bool remembered_changed_ = false;
  bool remembered_left_alone_ = false;  // the file is the user's as it is: never saved
  std::string record_fault_;  // why the record did not read at the start; empty: it read (or was not there)
  std::set<std::string> copies_in_use_;
  std::uint64_t changed_ = 0;
};

runtime::Result<fs::path> write_icon_copy(const fs::path& icons_dir, const ShortcutIcon& icon) {
  std::error_code ec = platform::make_folders(icons_dir);
  if (ec) return runtime::Err(fmt::format("failed to create {}: {}", icons_dir.string(), ec.message()));
  const fs::path file = icons_dir / (icon.id + ".ico");
  const std::string_view bytes(reinterpret_cast<const char*>(icon.bytes.data()), icon.bytes.size());
  if (auto existing = read_launcher(file, icon.bytes.size()); existing && existing->text == bytes) return file;
  if (const auto failure = platform::replace_file_atomically(file, bytes))
    return runtime::Err(fmt::format("failed to write {}: {}", file.string(), errno_text(failure->error)));
  return file;
}

// Every ".ico" file of the icons folder but the current copy. Names compare
// exactly: "B.ICO" is not the copy "b.ico".
void remove_stale_copies(const fs::path& icons_dir, const std::optional<std::string>& keep,
                         const std::set<std::string>& in_use) {
  std::error_code ec;
  fs::directory_iterator it(icons_dir, ec);
  if (ec) return;
  std::vector<fs::path> stale;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    auto name = dir_entry_file_name(*it);
    if (!name) continue;
    std::string lower = *name;
    for (char& c : lower) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if (lower.size() < 4 || lower.substr(lower.size() - 4) != ".ico") continue;
    if ((keep && *name == *keep) || in_use.count(*name)) continue;
    std::error_code type_ec;
    if (it->symlink_status(type_ec).type() == fs::file_type::directory) continue;
    stale.push_back(it->path());
  }
  for (const auto& path : stale) {
    if (::unlink(path.c_str()) != 0)
      logging::warn(kTarget, "[AppIcon] failed to remove {}: {}", path.string(), errno_text(errno));
  }
}

}  // namespace

LauncherEnvironment launcher_environment(const platform::EnvReader& env) {
  LauncherEnvironment out;
  if (auto desktop = platform::user_dir(platform::UserDir::Desktop, env)) out.desktop = *desktop;
  if (auto data = platform::data_home(env)) out.user_applications = *data / "applications";
  std::string dirs = env("XDG_DATA_DIRS").value_or("");
  if (dirs.empty()) dirs = "/usr/local/share/:/usr/share/";
  std::size_t at = 0;
  while (at <= dirs.size()) {
    const std::size_t colon = std::min(dirs.find(':', at), dirs.size());
    const std::string entry = dirs.substr(at, colon - at);
    if (!entry.empty() && entry[0] == '/') out.system_applications.push_back(fs::path(entry) / "applications");
    at = colon + 1;
  }
  out.path_text = env("PATH").value_or("");
  return out;
}

std::vector<LauncherSearchDir> launcher_search_dirs(const LauncherEnvironment& env) {
  std::vector<LauncherSearchDir> out;
  std::set<std::string> seen;
  auto add = [&](const fs::path& dir, unsigned depth, bool system) {
    if (seen.insert(launcher_path_form(dir.lexically_normal().string())).second) out.push_back({dir, depth, system});
  };
  if (env.desktop) add(*env.desktop, 0, false);
  if (env.user_applications) add(*env.user_applications, 2, false);
  for (const auto& dir : env.system_applications) add(dir, 2, true);
  return out;
}

std::vector<fs::path> find_launcher_files(const fs::path& dir, unsigned max_depth) {
  std::vector<fs::path> found;
  std::vector<std::pair<fs::path, unsigned>> stack{{dir, 0}};
  bool root = true;
  while (!stack.empty()) {
    auto [folder, depth] = std::move(stack.back());
    stack.pop_back();
    // Sub-folders are opened without following a link put there meanwhile.
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (root ? 0 : O_NOFOLLOW));
    root = false;
    if (fd < 0) continue;
    DIR* listing = ::fdopendir(fd);
    if (!listing) {
      ::close(fd);
      continue;
    }
    while (const dirent* entry = ::readdir(listing)) {
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      unsigned char type = entry->d_type;
      if (type == DT_UNKNOWN) {
        struct stat st {};
        if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
      }
      if (type == DT_DIR) {
        if (depth < max_depth) stack.emplace_back(folder / entry->d_name, depth + 1);
      } else if (type == DT_REG && is_launcher_name(name)) {
        found.push_back(folder / entry->d_name);
        if (found.size() >= kMaxLaunchersPerFolder) {
          ::closedir(listing);
          return found;
        }
      }
    }
    ::closedir(listing);
  }
  return found;
}

std::optional<std::string> exec_program(std::string_view exec) {
  std::size_t i = 0;
  while (i < exec.size() && (exec[i] == ' ' || exec[i] == '\t')) ++i;
  std::string program;
  if (i < exec.size() && exec[i] == '"') {
    bool closed = false;
    for (++i; i < exec.size();) {
      const char c = exec[i++];
      if (c == '"') {
        closed = true;
        break;
      }
      if (c == '\\' && i < exec.size() && std::strchr("\"`$\\", exec[i]) != nullptr) {
        program += exec[i++];
        continue;
      }
      program += c;
    }
    if (!closed) return std::nullopt;
  } else {
    for (; i < exec.size() && exec[i] != ' ' && exec[i] != '\t'; ++i) {
      if (exec[i] == '%' && i + 1 < exec.size()) {
        if (exec[++i] == '%') program += '%';  // "%%" is a percent sign; any other code is dropped
        continue;
      }
      program += exec[i];
    }
  }
  if (program.empty()) return std::nullopt;
  return program;
}

std::string launcher_path_form(std::string_view path) {
  std::string_view s = text::utf8::trim(path);
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  s = text::utf8::trim(s);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

bool same_launcher_path(std::string_view a, std::string_view b) {
  const std::string form = launcher_path_form(a);
  return !form.empty() && form == launcher_path_form(b);
}

runtime::Result<std::uint64_t> update_shortcut_icons(const fs::path& exe, const fs::path& icons_dir,
                                                     const LauncherEnvironment& env,
                                                     std::optional<ShortcutIcon> icon) {
  // What a killed update left half-written goes first, from each folder an
  // update writes in (never from a system folder).
  std::set<fs::path> swept;
  auto sweep = [&](const fs::path& dir) {
    if (swept.insert(dir).second) platform::remove_stale_temp_files(dir, std::chrono::seconds(0), stale_update_temp);
  };
  sweep(icons_dir);
  std::optional<fs::path> icon_file;
  if (icon) {
    auto written = write_icon_copy(icons_dir, *icon);
    if (!written) return runtime::Err(written.error());
    icon_file = *written;
  }
  Update update(exe, icons_dir, env, icon_file);
  if (env.user_applications) sweep(*env.user_applications);
  for (const auto& search : launcher_search_dirs(env)) {
    if (!search.system) sweep(search.dir);
    for (const auto& path : find_launcher_files(search.dir, search.max_depth)) {
      if (!search.system) sweep(path.parent_path());
      update.visit(search, path);
    }
  }
  update.save_remembered();
  remove_stale_copies(icons_dir, icon ? std::optional<std::string>(icon->id + ".ico") : std::nullopt,
                      update.copies_in_use());
  return update.changed();
}

}  // namespace app_core::app_icon_shortcuts
