// The logging facade.
//
// Every record has a level and a target: "app_core" for the root module and
// "app_core::<module>" for the others (e.g. "app_core::setup"). Messages carry
// a bracketed component prefix of their own ("[FileOps] ...").
//
// Until a logger is installed (the setup step does it once per windowed
// launch) records are discarded, except the first warnings and errors,
// which are kept and written, with the time they were made, once it is (a
// file that did not read while the first windows were made is in the log).
// Records pass the installed filter: a list of target-prefix directives
// where the longest matching prefix decides.
//
//   static constexpr std::string_view kTarget = "app_core::file_ops";
//   logging::info(kTarget, "[FileOps] Reading {}", logging::quoted(path));
#pragma once

#include <fmt/core.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace logging {

enum class Level : int { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE" ("OFF" for Off).
std::string_view level_name(Level level);
// Case-insensitive "error", "warn", "info", "debug", "trace", "off".
std::optional<Level> parse_level(std::string_view text);

struct Directive {
  std::string target;  // empty: every target
  Level level = Level::Trace;
};

// Target-prefix filter. `parse` reads the comma-separated directive syntax
// ("info,app=debug,shell::wm=warn"); unreadable directives are skipped.
class Filter {
 public:
  static Filter parse(std::string_view spec);
  // A later directive for the same target replaces the earlier one.
  void add(std::string target, Level level);
  Level level_for(std::string_view target) const;
  bool enabled(Level level, std::string_view target) const;
  const std::vector<Directive>& directives() const { return directives_; }

 private:
  std::vector<Directive> directives_;
};

// Environment variables the windowed face sets at start.
inline constexpr const char* kFilterEnv = "VELMORA_LOG";
inline constexpr const char* kTimeFormatEnv = "VELMORA_LOG_TIME_FORMAT";
inline constexpr const char* kStyleEnv = "VELMORA_LOG_STYLE";
// The logging defaults written into the environment by `run`.
inline constexpr const char* kDefaultFilter = "info,app=debug,shell::wm=warn";
inline constexpr const char* kTimeFormat = "%Y-%m-%d %H:%M:%S%.3f %z";

// One log line without its line feed:
// "[2025-03-01 14:05:09.123 +0800 WARN app_core::setup] message".
// `unix_nanos` is the record's wall-clock time; the local offset is applied.
std::string format_line(long long unix_nanos, Level level, std::string_view target,
                        std::string_view message);

// Installs the process-wide file logger appending to `path` (created 0600
// when missing, never through a link). Returns false when the file cannot
// be opened or a logger is already installed (installing twice is a
// programming error the caller reports).
bool install_file_logger(const std::string& path, Filter filter);
// The same on a descriptor opened for appending, which the logger then owns
// (the caller keeps it when the answer is false).
bool install_file_logger(int fd, Filter filter);
bool logger_installed();
// For tests: drop the installed logger so another can be installed.
void reset_logger_for_tests();

bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message);

template <class... Args>
void log(Level level, std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (enabled(level, target)) write(level, target, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  log(Level::Error, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  log(Level::Warn, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  log(Level::Info, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  log(Level::Debug, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void trace(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  log(Level::Trace, target, f, std::forward<Args>(args)...);
}

// What every message goes through before it reaches the file: the user
// information of any URL ("scheme://user:password@host") becomes "***", the
// values of its query and fragment parameters that carry secrets become
// "[redacted]" (`text::redact_links`), and control characters, which
// outside text (an upstream body, a token, a file name) could use to forge
// a line, are escaped: "\n", "\r" and "\u{1b}" style (tab stays). Text
// without a link or a control character comes back unchanged.
std::string sanitize_message(std::string_view message);

// A path or text in quoted debug form: double quotes around it; a backslash
// and a double quote escaped with a backslash; \t, \r, \n and \0; every
// other character that is not printable (general category Cc, Cf, Cs, Co,
// Cn, Zl, Zp, or Zs other than the space) and every combining mark as
// \u{hex} (lower case, no leading zeros); a byte that is not UTF-8 as \xhh.
std::string quoted(std::string_view text);
// A list of texts in debug form: each `quoted`, ", " between, inside "[" "]".
std::string quoted_list(const std::vector<std::string>& items);

}  // namespace logging
