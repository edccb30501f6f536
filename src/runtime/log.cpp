#include "runtime/log.h"

#include <spdlog/details/log_msg.h>
#include <spdlog/formatter.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <iterator>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "text/link_redaction.h"

namespace logging {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::Error: return spdlog::level::err;
    case Level::Warn: return spdlog::level::warn;
    case Level::Info: return spdlog::level::info;
    case Level::Debug: return spdlog::level::debug;
    case Level::Trace: return spdlog::level::trace;
    case Level::Off: break;
  }
  return spdlog::level::off;
}

Level from_spdlog(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::err:
    case spdlog::level::critical: return Level::Error;
    case spdlog::level::warn: return Level::Warn;
    case spdlog::level::info: return Level::Info;
    case spdlog::level::debug: return Level::Debug;
    case spdlog::level::trace: return Level::Trace;
    default: return Level::Off;
  }
}

// Writes every record as one line of the system's format; the target is the
// spdlog logger's name.
class LineFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(msg.time.time_since_epoch()).count();
    std::string line = format_line(nanos, from_spdlog(msg.level),
                                   std::string_view(msg.logger_name.data(), msg.logger_name.size()),
                                   std::string_view(msg.payload.data(), msg.payload.size()));
    line.push_back('\n');
    dest.append(line.data(), line.data() + line.size());
  }
  std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<LineFormatter>(); }
};

struct LoggerState {
  std::shared_mutex mutex;
  std::atomic<bool> installed{false};
  Filter filter;
  std::shared_ptr<spdlog::sinks::sink> sink;
  // One spdlog logger per target, all writing through the one file sink.
  std::unordered_map<std::string, std::shared_ptr<spdlog::logger>> loggers;
  // Warnings and errors from before the logger was installed (a state file
  // read while the windows are made, before the log file is opened), kept
  // to be written once it is; the first `kMaxEarlyRecords` only.
  struct EarlyRecord {
    spdlog::log_clock::time_point time;
    Level level;
    std::string target;
    std::string message;
  };
  std::vector<EarlyRecord> early;
  std::size_t early_dropped = 0;
};

constexpr std::size_t kMaxEarlyRecords = 64;

bool kept_until_installed(Level level) { return level == Level::Error || level == Level::Warn; }

// Writes the records kept from before the logger was installed, those the
// filter lets through, with the time each was made. The caller holds the
// state's lock.
void write_early_records(LoggerState& s) {
  for (const auto& r : s.early) {
    if (!s.filter.enabled(r.level, r.target)) continue;
    s.sink->log(spdlog::details::log_msg(r.time, spdlog::source_loc{}, r.target, to_spdlog(r.level), r.message));
  }
  if (s.early_dropped > 0) {
    const std::string line = fmt::format("{} more warnings from before the log was opened were not kept", s.early_dropped);
    s.sink->log(spdlog::details::log_msg(spdlog::log_clock::now(), spdlog::source_loc{}, "runtime::log",
                                         spdlog::level::warn, line));
  }
  s.early.clear();
  s.early_dropped = 0;
}

LoggerState& state() {
  static LoggerState s;
  return s;
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
    case Level::Off: break;
  }
  return "OFF";
}

std::optional<Level> parse_level(std::string_view text) {
  std::string lower(trim(text));
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "error") return Level::Error;
  if (lower == "warn") return Level::Warn;
  if (lower == "info") return Level::Info;
  if (lower == "debug") return Level::Debug;
  if (lower == "trace") return Level::Trace;
  if (lower == "off") return Level::Off;
  return std::nullopt;
}

Filter Filter::parse(std::string_view spec) {
  Filter filter;
  // Anything after a "/" is a message regex in the common directive syntax;
  // we do not filter on messages and ignore it.
  if (auto slash = spec.find('/'); slash != std::string_view::npos) spec = spec.substr(0, slash);
  while (!spec.empty()) {
    auto comma = spec.find(',');
    std::string_view part = trim(spec.substr(0, comma));
    spec = comma == std::string_view::npos ? std::string_view{} : spec.substr(comma + 1);
    if (part.empty()) continue;
    auto eq = part.find('=');
    if (eq == std::string_view::npos) {
      if (auto level = parse_level(part)) {
        filter.add("", *level);
      } else {
        filter.add(std::string(part), Level::Trace);  // a bare target enables all its levels
      }
      continue;
    }
    std::string_view target = trim(part.substr(0, eq));
    auto level = parse_level(part.substr(eq + 1));
    if (!level || target.empty() || part.find('=', eq + 1) != std::string_view::npos) continue;
    filter.add(std::string(target), *level);
  }
  return filter;
}

void Filter::add(std::string target, Level level) {
  for (auto& d : directives_) {
    if (d.target == target) {
      d.level = level;
      return;
    }
  }
  directives_.push_back({std::move(target), level});
}

Level Filter::level_for(std::string_view target) const {
  const Directive* best = nullptr;
  for (const auto& d : directives_) {
    if (target.substr(0, d.target.size()) != d.target) continue;
    if (!best || d.target.size() > best->target.size()) best = &d;
  }
  return best ? best->level : Level::Off;
}

bool Filter::enabled(Level level, std::string_view target) const {
  if (level == Level::Off) return false;
  return static_cast<int>(level) <= static_cast<int>(level_for(target));
}

std::string format_line(long long unix_nanos, Level level, std::string_view target,
                        std::string_view message) {
  std::time_t secs = static_cast<std::time_t>(unix_nanos / 1'000'000'000);
  long long frac = unix_nanos % 1'000'000'000;
  if (frac < 0) {
    frac += 1'000'000'000;
    secs -= 1;
  }
  std::tm local{};
  localtime_r(&secs, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  long offset = local.tm_gmtoff;
  char sign = offset < 0 ? '-' : '+';
  if (offset < 0) offset = -offset;
  return fmt::format("[{}.{:03d} {}{:02d}{:02d} {} {}] {}", stamp, static_cast<int>(frac / 1'000'000), sign,
                     offset / 3600, (offset % 3600) / 60, level_name(level), target, message);
}

namespace {

// The log file, appended to through a descriptor of our own, opened with
// close-on-exec: spdlog's file sink opens it without, and every child
// started meanwhile (the web view's helper processes among them) would hold
// the log open. Each line goes out whole, at once, so it is never buffered.
class LogFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit LogFileSink(int fd) : fd_(fd) {}
  ~LogFileSink() override { ::close(fd_); }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    const char* p = line.data();
    std::size_t left = line.size();
    while (left > 0) {
      const ssize_t n = ::write(fd_, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // a full disk loses the line, not the program
      p += n;
      left -= static_cast<std::size_t>(n);
    }
  }
  void flush_() override {}

 private:
  int fd_;
};

}  // namespace

bool install_file_logger(const std::string& path, Filter filter) {
  if (logger_installed()) return false;
  // Private like every file the program makes (platform/created_files.h,
  // which this layer cannot reach), never through a link.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  if (!install_file_logger(fd, std::move(filter))) {
    ::close(fd);
    return false;
  }
  return true;
}

bool install_file_logger(int fd, Filter filter) {
  auto& s = state();
  std::unique_lock lock(s.mutex);
  if (s.installed.load()) return false;
  s.sink = std::make_shared<LogFileSink>(fd);
  s.sink->set_formatter(std::make_unique<LineFormatter>());
  s.filter = std::move(filter);
  s.loggers.clear();
  s.installed.store(true);
  write_early_records(s);
  return true;
}

bool logger_installed() { return state().installed.load(); }

void reset_logger_for_tests() {
  auto& s = state();
  std::unique_lock lock(s.mutex);
  s.installed.store(false);
  s.loggers.clear();
  s.sink.reset();
  s.filter = Filter{};
  s.early.clear();
  s.early_dropped = 0;
}

bool enabled(Level level, std::string_view target) {
  auto& s = state();
  if (!s.installed.load(std::memory_order_acquire)) return kept_until_installed(level);
  std::shared_lock lock(s.mutex);
  return s.installed.load() ? s.filter.enabled(level, target) : kept_until_installed(level);
}

void write(Level level, std::string_view target, std::string_view message) {
  auto& s = state();
  if (!s.installed.load(std::memory_order_acquire)) {
    if (!kept_until_installed(level)) return;
    std::unique_lock lock(s.mutex);
    if (!s.installed.load()) {
      if (s.early.size() < kMaxEarlyRecords)
        s.early.push_back({spdlog::log_clock::now(), level, std::string(target), sanitize_message(message)});
      else
        ++s.early_dropped;
      return;
    }
  }
  std::shared_ptr<spdlog::logger> logger;
  {
    std::shared_lock lock(s.mutex);
    if (!s.installed.load()) return;
    auto it = s.loggers.find(std::string(target));
    if (it != s.loggers.end()) logger = it->second;
  }
  if (!logger) {
    std::unique_lock lock(s.mutex);
    if (!s.installed.load()) return;
    auto& slot = s.loggers[std::string(target)];
    if (!slot) {
      slot = std::make_shared<spdlog::logger>(std::string(target), s.sink);
      slot->set_level(spdlog::level::trace);  // filtering is ours
      slot->flush_on(spdlog::level::trace);   // every line reaches the file at once
    }
    logger = slot;
  }
  logger->log(to_spdlog(level), sanitize_message(message));
}

namespace {

bool is_scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.';
}

bool ends_authority(char c) {
  return c == '/' || c == '?' || c == '#' || c == ' ' || c == '\t' || c == '"' || c == '\'' || c == '<' ||
         c == '>' || c == '`' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
}

// Replaces the user information of every URL in `text` with "***".
std::string redact_userinfo(std::string_view text) {
  std::string out;
  std::size_t copied = 0;
  for (std::size_t sep = text.find("://"); sep != std::string_view::npos; sep = text.find("://", sep + 3)) {
    if (sep == 0 || !is_scheme_char(text[sep - 1])) continue;
    const std::size_t host = sep + 3;
    if (host < copied) continue;  // inside user information already redacted
    std::size_t end = host;
    while (end < text.size() && !ends_authority(text[end])) ++end;
    const std::size_t at = text.substr(host, end - host).rfind('@');
    if (at == std::string_view::npos) continue;
    out.append(text.substr(copied, host - copied));
    out += "***";
    copied = host + at;  // from the "@" on
  }
  if (copied == 0 && out.empty()) return std::string(text);
  out.append(text.substr(copied));
  return out;
}

bool needs_escape(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if ((c < 0x20 && c != '\t') || c == 0x7f) return true;
    if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(text[i + 1]) <= 0x9f)
      return true;
  }
  return false;
}

}  // namespace

std::string sanitize_message(std::string_view message) {
  std::string text =
      message.find("://") != std::string_view::npos ? text::redact_links(redact_userinfo(message)) : std::string(message);
  if (!needs_escape(text)) return text;
  std::string out;
  out.reserve(text.size() + 8);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if ((c < 0x20 && c != '\t') || c == 0x7f) {
      out += fmt::format("\\u{{{:x}}}", c);
    } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[i + 1]));
      ++i;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

namespace {

struct CodeRange {
  char32_t first;
  char32_t last;
};

// Characters that are not printable or that combine with the one before.
constexpr CodeRange kEscaped[] = {
#include "unicode_escaped.inc"
};

bool is_escaped(char32_t cp) {
  const auto* it = std::upper_bound(std::begin(kEscaped), std::end(kEscaped), cp,
                                    [](char32_t v, const CodeRange& r) { return v < r.first; });
  return it != std::begin(kEscaped) && cp <= std::prev(it)->last;
}

// Length of the well-formed UTF-8 sequence at the start of `s` (its code
// point in `cp`), or 0.
std::size_t decode_utf8(std::string_view s, char32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  std::size_t len;
  char32_t min;
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  } else if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

}  // namespace

std::string quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += quoted(items[i]);
  }
  return out + "]";
}

std::string quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  while (!text.empty()) {
    char32_t cp = 0;
    const std::size_t len = decode_utf8(text, cp);
    if (len == 0) {  // a byte that is not UTF-8
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[0]));
      text.remove_prefix(1);
      continue;
    }
    switch (cp) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (is_escaped(cp)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(cp));
        } else {
          out.append(text.substr(0, len));
        }
    }
    text.remove_prefix(len);
  }
  out.push_back('"');
  return out;
}

}  // namespace logging
