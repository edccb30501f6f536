/*
 * Works out the user's folders from environment variables, the password database and the desktop's
 * user-dirs.dirs. The XDG lookups meet in xdg_base, which falls back to a folder below home_dir,
 * and the app functions append the identifier to what it returns. user_dir passes the file's text
 * to parse_user_dirs, where assignment_value unquotes each value and user_dir_path turns it into a
 * path; a line that fails either step is dropped, not reported. user_runtime_dir stands apart: it
 * reads the process's own environment and checks the folder on disk.
 */
#include "platform/folders.h"
#include "platform/owned_folder.h"
#include "platform/regular_file.h"
#include "text/trim.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <cstdlib>
#include <vector>

namespace platform {

namespace fs = std::filesystem;

// The desktop's list of user folders is a few hundred bytes.
constexpr std::size_t kMaxUserDirsBytes = 1 << 16;

EnvReader process_env() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    // Copied, since the text getenv points to may change with a later setenv.
    return std::string(value);
  };
}

namespace {

// An empty or relative value counts the same as an unset one.
bool absolute_text(const std::optional<std::string>& value) {
  return value && !value->empty() && value->front() == '/';
}

// The base folder named by an XDG variable, or home joined with `fallback`.
runtime::Result<fs::path> xdg_base(const EnvReader& env, const char* variable,
                                   const char* fallback) {
  auto value = env(variable);
  if (absolute_text(value)) return fs::path(*value);
  // Looked up after the variable, so a usable XDG variable works even when no home folder can be
  // found.
  auto home = home_dir(env);
  if (!home) return runtime::Err(home.error());
  return *home / fallback;
}

// Hands a failed `base` through untouched, so lookups can be nested without checking each step.
runtime::Result<fs::path> joined(runtime::Result<fs::path> base, std::string_view identifier) {
  if (!base) return base;
  return *base / identifier;
}

// Blanks, tabs and carriage returns off both ends.
std::string_view trim_blanks(std::string_view s) { return text::trim(s, " \t\r"); }

// The value of an assignment: a double-quoted text with backslash escapes,
// or a bare word.
std::optional<std::string> assignment_value(std::string_view raw) {
  // Text after the closing quote is ignored, so a comment may follow it: `"$HOME/My \"Pics\"" #
  // mine` gives `$HOME/My "Pics"`.
  raw = trim_blanks(raw);
  if (raw.empty() || raw.front() != '"') {
    // A bare word ends at the first blank, tab or '#'. An empty value comes back as an empty
    // string, which user_dir_path then turns down.
    auto end = raw.find_first_of(" \t#");
    return std::string(raw.substr(0, end));
  }
  std::string out;
  for (std::size_t i = 1; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '"') return out;
    // A backslash makes the next character literal, so an escaped quote does not end the value; a
    // lone one at the very end is kept.
    if (c == '\\' && i + 1 < raw.size()) c = raw[++i];
    out.push_back(c);
  }
  return std::nullopt;  // no closing quote
}

// With home /home/ann, "$HOME/Pictures" and "${HOME}/Pictures" both give /home/ann/Pictures,
// "$HOME/" gives /home/ann, "/srv/pics" stays as it is, and "Pictures" gives none.
std::optional<fs::path> user_dir_path(std::string_view value, const fs::path& home) {
  for (std::string_view prefix : {"${HOME}", "$HOME"}) {
    if (value.substr(0, prefix.size()) != prefix) continue;
    auto rest = value.substr(prefix.size());
    if (rest.empty()) return home;
    if (rest.front() != '/') return std::nullopt;  // "$HOMEX" is another variable
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    if (rest.empty()) return home;
    // The leading slashes had to go first: joining with an absolute path would replace `home`
    // instead of extending it.
    return home / rest;
  }
  if (!value.empty() && value.front() == '/') return fs::path(value);
  return std::nullopt;
}

// These must equal the names parse_user_dirs leaves after cutting "XDG_" and "_DIR", or the lookup
// in user_dir finds nothing.
const char* user_dir_key(UserDir which) {
  switch (which) {
    case UserDir::Desktop: return "DESKTOP";
    case UserDir::Documents: return "DOCUMENTS";
    case UserDir::Downloads: return "DOWNLOAD";  // the file's own spelling
    case UserDir::Pictures: return "PICTURES";
    case UserDir::Videos: return "VIDEOS";
  }
  return "";
}

const char* user_dir_fallback(UserDir which) {
  switch (which) {
    case UserDir::Desktop: return "Desktop";
    case UserDir::Documents: return "Documents";
    case UserDir::Downloads: return "Downloads";
    case UserDir::Pictures: return "Pictures";
    case UserDir::Videos: return "Videos";
  }
  return "";
}

}  // namespace

runtime::Result<fs::path> home_dir(const EnvReader& env) {
  auto home = env("HOME");
  if (absolute_text(home)) return fs::path(*home);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system states no size; 16384 bytes then serve instead.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
      found != nullptr && found->pw_dir != nullptr && found->pw_dir[0] == '/') {
    // `pw_dir` points into `buffer`, so the path is copied out before the buffer goes.
    return fs::path(found->pw_dir);
  }
  return runtime::Err("Failed to find the home folder: HOME is not set and the user has no home entry");
}

runtime::Result<fs::path> data_home(const EnvReader& env) {
  return xdg_base(env, "XDG_DATA_HOME", ".local/share");
}
runtime::Result<fs::path> config_home(const EnvReader& env) {
  return xdg_base(env, "XDG_CONFIG_HOME", ".config");
}
runtime::Result<fs::path> cache_home(const EnvReader& env) {
  return xdg_base(env, "XDG_CACHE_HOME", ".cache");
}

runtime::Result<fs::path> dependency_dir(const EnvReader& env) {
  // Taken as written: unlike the XDG variables, a relative path is accepted here.
  if (auto named = env("VELMORA_DEPS_DIR"); named && !named->empty()) return fs::path(*named);
  return joined(cache_home(env), "velmora-deps");
}

runtime::Result<fs::path> app_data_dir(std::string_view identifier, const EnvReader& env) {
  return joined(data_home(env), identifier);
}
runtime::Result<fs::path> app_config_dir(std::string_view identifier, const EnvReader& env) {
  return joined(config_home(env), identifier);
}
runtime::Result<fs::path> app_cache_dir(std::string_view identifier, const EnvReader& env) {
  return joined(cache_home(env), identifier);
}
runtime::Result<fs::path> app_log_dir(std::string_view identifier, const EnvReader& env) {
  return joined(app_data_dir(identifier, env), "logs");
}

// When a name appears twice the later usable line wins; an unusable later line leaves the earlier
// entry standing.
std::map<std::string, fs::path> parse_user_dirs(std::string_view text, const fs::path& home) {
  std::map<std::string, fs::path> dirs;
  while (!text.empty()) {
    auto newline = text.find('\n');
    auto line = trim_blanks(text.substr(0, newline));
    // The line is consumed before any check below can skip it, so each round moves forward; a last
    // line without a newline empties the text.
    text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
    if (line.empty() || line.front() == '#') continue;
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    auto key = trim_blanks(line.substr(0, eq));
    constexpr std::string_view kPrefix = "XDG_", kSuffix = "_DIR";
    // Prefix and suffix take 4 characters each, so a key needs at least 9. This turns down
    // "XDG__DIR", whose name would be empty, and "XDG_DIR", where the two overlap and the length
    // computed below would wrap around.
    if (key.size() <= kPrefix.size() + kSuffix.size() || key.substr(0, kPrefix.size()) != kPrefix ||
        key.substr(key.size() - kSuffix.size()) != kSuffix) {
      continue;
    }
    auto value = assignment_value(line.substr(eq + 1));
    if (!value) continue;
    auto path = user_dir_path(*value, home);
    if (!path) continue;
    // "XDG_PICTURES_DIR" has 16 characters: from position 4, 16 - 4 - 4 = 8 of them give
    // "PICTURES".
    auto name = key.substr(kPrefix.size(), key.size() - kPrefix.size() - kSuffix.size());
    dirs[std::string(name)] = *path;
  }
  return dirs;
}

runtime::Result<fs::path> user_dir(UserDir which, const EnvReader& env) {
  // Needed in any case, for "$HOME" values and for the fallback; without a home the call fails
  // even if the file names an absolute path.
  auto home = home_dir(env);
  if (!home) return home;
  auto config = config_home(env);
  // A missing config folder, an unreadable file or an absent entry is no error: each ends at the
  // fallback below.
  if (config) {
    // The desktop's file, not ours: read when it is a regular file of a
    // sane size, never waited on, never moved.
    auto file = read_regular_file(*config / "user-dirs.dirs", kMaxUserDirsBytes);
    if (file.ok()) {
      auto dirs = parse_user_dirs(file.bytes, *home);
      auto it = dirs.find(user_dir_key(which));
      if (it != dirs.end()) return it->second;
    }
  }
  return *home / user_dir_fallback(which);
}

runtime::Result<fs::path> user_runtime_dir(std::string_view identifier) {
  const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR");
  struct stat runtime {};
  // The mask 022 covers the write bits of group and others, so 0700 and 0755 pass while 0775 does
  // not. stat follows links, so the folder a link leads to is the one judged.
  if (runtime_dir && runtime_dir[0] == '/' && ::stat(runtime_dir, &runtime) == 0 && S_ISDIR(runtime.st_mode) &&
      runtime.st_uid == ::geteuid() && (runtime.st_mode & 022) == 0)
    return fs::path(runtime_dir);
  std::error_code ec;
  fs::path temp = fs::temp_directory_path(ec);
  // With no usable temporary folder reported, /tmp is tried, and open_base_folder below still has
  // its say on it.
  if (ec) temp = "/tmp";
  auto shared = open_base_folder(temp);
  if (!shared) return runtime::Err("unsafe runtime folder: " + shared.error());
  // The name is one anybody can guess: a folder another user made there
  // first is passed over for the next name in line, which every launch of
  // this user's finds the same way, so the single instance still meets.
  auto folder = own_folder_or_beside(*shared, std::string(identifier) + "-" + std::to_string(::geteuid()),
                                     Missing::Make);
  if (!folder) return runtime::Err("unsafe runtime folder: " + folder.error());
  return folder->path();
}

}  // namespace platform
