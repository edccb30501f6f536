/*
 * Gives the session scanners and parsers their common steps: checked file names, line-by-line
 * reading, JSON lookups and record building. A JSON Lines parse runs from parse_jsonl_session
 * through parse_lines_session and visit_lines to LineReader::next, and each line comes back up
 * through the nested callbacks that fill the message list. For a large file a helper thread reads
 * blocks while the lines of earlier ones are handled, the two threads sharing the block queues of
 * ReadAhead under one mutex. Scanning goes through scan_projects, which drops projects without
 * sessions and sorts what remains.
 */
#include "app_core/file_ops/agent_sessions_detail.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/regular_file.h"
#include "runtime/log.h"
#include "text/utf8.h"

namespace app_core::file_ops::agent_detail {

// ---- text --------------------------------------------------------------------

std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes) {
  return text::utf8::cut_to_bytes(text, max_bytes);
}

// Dashes are taken in pairs from the left, so "a---b" becomes "a/./b": the first two give "/." and
// the third gives "/". Each replacement is as long as what it replaces, so the result has the
// length of the input. A dash that belonged to a folder's own name looks the same as a separator:
// "my-app" comes out as "my/app".
std::string decode_dashed_path(std::string_view dir_name) {
  std::string out;
  out.reserve(dir_name.size() + 4);
  for (std::size_t i = 0; i < dir_name.size(); ++i) {
    if (dir_name[i] != '-') {
      out += dir_name[i];
    } else if (i + 1 < dir_name.size() && dir_name[i + 1] == '-') {
      out += "/.";
      // Steps over the second dash of the pair, which would otherwise add a "/" of its own.
      ++i;
    } else {
      out += '/';
    }
  }
  return out;
}

// ---- paths and folders ---------------------------------------------------------

std::optional<std::string> utf8_file_name(const fs::path& path) {
  std::string name = path.filename().native();
  if (!text::utf8::is_valid(name)) return std::nullopt;
  return name;
}

std::optional<std::string> utf8_stem(const fs::path& path) {
  std::string stem = path.stem().native();
  if (!text::utf8::is_valid(stem)) return std::nullopt;
  return stem;
}

// NUL is refused because the system calls take the path as a C string and would stop at it, naming
// another file than the id says. Dots inside a name are fine: ".git" and "a..b" both pass.
bool is_plain_name(std::string_view id) {
  return !id.empty() && id != "." && id != ".." && id.find('/') == std::string_view::npos &&
         id.find('\0') == std::string_view::npos;
}

// Uses stat, not lstat, so a link to a folder counts as a folder and a dangling link gives false.
bool path_is_dir(const fs::path& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool path_is_file(const fs::path& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool has_extension(const fs::path& path, std::string_view ext) {
  // std::filesystem's extension() of ".json" is empty (a dot file has no
  // extension), which is the rule wanted here too.
  const std::string e = path.extension().native();
  // `ext` is given without its dot. The size test comes first because substr(1) throws on an empty
  // extension; once it holds, `e` has at least the dot.
  return e.size() == ext.size() + 1 && std::string_view(e).substr(1) == ext;
}

// Uses the error_code forms, so a folder that cannot be read does not throw. An error part way
// ends the listing but still returns true, and the entries already visited stand.
bool list_dir(const fs::path& dir, const std::function<void(const fs::path&)>& visit) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return false;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    visit(it->path());
  }
  return true;
}

namespace {

// Opens a file for reading. Only regular files are read: a folder fails as
// the system says ("Is a directory"), and a pipe or device fails instead of
// blocking or never ending (the open itself does not wait for a writer).
int open_regular(const fs::path& path, std::string& error, struct stat& st) {
  platform::RegularFile file = platform::open_regular_file(path);
  if (!file) {
    error = file.not_regular ? std::string(platform::kNotRegularFileText) : os_error_text(file.error);
    return -1;
  }
  st = file.st;
  // Ownership of the descriptor passes to the caller, and the -1 left behind means `file` no
  // longer holds it. LineReader closes it in its destructor.
  return std::exchange(file.fd, -1);
}
}  // namespace

// The helper thread of a reading ahead LineReader. Blocks of the file
// travel between the two threads: the helper reads into a free block
// (kRoom bytes in, so the start of a line cut by the block's edge can be put
// in front of it) and hands it over; the reader gives back the block it has
// finished with.
struct LineReader::ReadAhead {
  static constexpr std::size_t kBlock = 1 << 20;
  static constexpr std::size_t kRoom = 1 << 16;

  explicit ReadAhead(int fd) : thread([this, fd] { run(fd); }) {}
  // `stop` is set under the mutex so the helper cannot miss it between testing its condition and
  // going to sleep. The join waits for a read already in progress, so the descriptor must stay
  // open until this destructor returns.
  ~ReadAhead() {
    {
      const std::lock_guard lock(mutex);
      stop = true;
    }
    changed.notify_all();
    thread.join();
  }

  void run(int fd) {
    std::vector<char> block;
    for (;;) {
      {
        std::unique_lock lock(mutex);
        // At the start no block is free, so the helper may create up to two of its own; after that
        // it sleeps until the reader gives one back. This bounds how far it can run ahead of the
        // lines being handled.
        changed.wait(lock, [&] { return stop || !free_blocks.empty() || allocated < 2; });
        if (stop) return;
        if (!free_blocks.empty()) {
          block = std::move(free_blocks.back());
          free_blocks.pop_back();
        } else {
          ++allocated;
        }
      }
      // Needed for a new block, and also for a returned one of another size: the reader swaps its
      // own buffer into circulation, and that one starts at 256 KiB.
      block.resize(kRoom + kBlock);
      ssize_t n;
      do {
        n = ::read(fd, block.data() + kRoom, kBlock);
      } while (n < 0 && errno == EINTR);
      // errno is saved before the mutex and queue calls below, which could change it.
      const int error = n < 0 ? errno : 0;
      {
        const std::lock_guard lock(mutex);
        ready.push_back(Filled{std::move(block), n < 0 ? 0 : static_cast<std::size_t>(n), error});
      }
      changed.notify_all();
      // The last block pushed has size 0, and its `error` tells a failure from the plain end.
      // Nothing follows it, so take() must not be called again; the reader ensures this by setting
      // `eof_`.
      if (n <= 0) return;  // the end, or an error the reader reports
    }
  }

  struct Filled {
    std::vector<char> block;
    std::size_t size = 0;  // bytes read, after kRoom
    int error = 0;
  };

  // The next block read (waits for it).
  Filled take() {
    std::unique_lock lock(mutex);
    // The wait ends even at the end of the file or on a read error, because the helper queues a
    // block for those too.
    changed.wait(lock, [&] { return !ready.empty(); });
    Filled f = std::move(ready.front());
    // Blocks leave from the front, in the order they were read; taking them from the back would
    // mix up the file's text.
    ready.erase(ready.begin());
    return f;
  }
  void give_back(std::vector<char> block) {
    {
      const std::lock_guard lock(mutex);
      free_blocks.push_back(std::move(block));
    }
    changed.notify_all();
  }

  // Guards both queues, `allocated` and `stop`. The one condition variable serves both directions:
  // the helper waits for a free block and the reader for a filled one.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Filled> ready;
  std::vector<std::vector<char>> free_blocks;
  int allocated = 0;
  bool stop = false;
  std::thread thread;  // last: starts once the rest is set up
};

// On failure `fd_` stays -1 and `error_` holds the text, so next() returns false at once. Once a
// helper is started, it alone reads from `fd_`.
LineReader::LineReader(const fs::path& path, bool read_ahead) {
  struct stat st{};
  fd_ = open_regular(path, error_, st);
  if (fd_ < 0) return;
  ::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
  buf_.resize(1 << 18);
  if (read_ahead && static_cast<std::uint64_t>(st.st_size) >= kReadAheadFrom)
    ahead_ = std::make_unique<ReadAhead>(fd_);
}

LineReader::~LineReader() {
  ahead_.reset();  // stops the helper before its file is closed
  if (fd_ >= 0) ::close(fd_);
}

bool LineReader::fill_from_read_ahead() {
  ReadAhead::Filled next = ahead_->take();
  if (next.size == 0) {
    if (next.error != 0) error_ = os_error_text(next.error);
    eof_ = true;
    ahead_->give_back(std::move(next.block));
    return false;
  }
  // With 100 bytes left over, they are copied to offset 65436, just before the new data at 65536.
  // The cut line is then in one piece without moving the block itself, and the reader takes the
  // block over by a swap.
  const std::size_t left = end_ - begin_;  // the start of a line cut by the block's edge
  if (left <= ReadAhead::kRoom) {
    char* start = next.block.data() + ReadAhead::kRoom - left;
    if (left > 0) std::memcpy(start, buf_.data() + begin_, left);
    std::swap(buf_, next.block);
    begin_ = ReadAhead::kRoom - left;
    end_ = ReadAhead::kRoom + next.size;
  } else {
    // A long line: it grows in the reader's own buffer.
    std::memmove(buf_.data(), buf_.data() + begin_, left);
    // Reached when more than 64 KiB of an unfinished line is left. The leftover is moved to the
    // front before the resize, which keeps it, and the new bytes are appended; a line spanning
    // many blocks repeats this until its "\n" arrives.
    buf_.resize(std::max(buf_.size(), left + next.size));
    std::memcpy(buf_.data() + left, next.block.data() + ReadAhead::kRoom, next.size);
    begin_ = 0;
    end_ = left + next.size;
  }
  if (!next.block.empty()) ahead_->give_back(std::move(next.block));
  return true;
}

// Adds bytes after the unread ones and returns false at the end or on an error. It may move the
// unread text or replace the buffer, which is why a line from next() is valid only until the next
// call.
bool LineReader::fill() {
  if (ahead_) return fill_from_read_ahead();
  if (begin_ > 0) {
    std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  // The unread text now starts at 0, so a full buffer means one line fills all of it. Without
  // growing, read() would be asked for 0 bytes and its 0 would pass for the end of the file.
  if (end_ == buf_.size()) buf_.resize(buf_.size() * 2);
  for (;;) {
    const ssize_t n = ::read(fd_, buf_.data() + end_, buf_.size() - end_);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error_ = os_error_text(errno);
      eof_ = true;
      return false;
    }
    if (n == 0) eof_ = true;
    end_ += static_cast<std::size_t>(n);
    return n > 0;
  }
}

bool LineReader::next(std::string_view& line) {
  if (fd_ < 0) return false;
  // Marks how far the search for "\n" has come, so a long line is not searched again from its
  // start after each fill.
  std::size_t scanned = begin_;
  for (;;) {
    const void* nl = std::memchr(buf_.data() + scanned, '\n', end_ - scanned);
    if (nl != nullptr) {
      const std::size_t pos = static_cast<const char*>(nl) - buf_.data();
      std::size_t len = pos - begin_;
      // The length test keeps an empty line from looking at the byte before its own start, which
      // belongs to the previous line.
      if (len > 0 && buf_[pos - 1] == '\r') --len;
      line = std::string_view(buf_.data() + begin_, len);
      begin_ = pos + 1;
      return true;
    }
    if (eof_) {
      // After a read error the unfinished line is dropped, since its rest is unknown. At a normal
      // end, a last line without "\n" is still handed out, with a trailing "\r" kept.
      if (!error_.empty() || begin_ == end_) return false;
      line = std::string_view(buf_.data() + begin_, end_ - begin_);
      begin_ = end_;
      return true;
    }
    const std::size_t seen = end_ - begin_;
    fill();
    // The position is kept relative to `begin_` because fill() moves the text. With `begin_` 10
    // and `end_` 50, 40 bytes were seen; if the text moves to 0, the search resumes at 40.
    scanned = begin_ + seen;
  }
}

// ---- JSON --------------------------------------------------------------------

std::optional<Json> parse_json(std::string_view text) {
  // With exceptions off, a failed parse yields a discarded value instead of throwing, so a bad
  // line costs no exception.
  Json value = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

runtime::Result<Json> parse_json_or_error(std::string_view text) {
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    return runtime::Err(e.what());
  }
}

// The pointer refers into `value`, as do the views built on it in string_member and the part
// rules. They must not outlive that document.
const Json* member(const Json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  const auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

std::optional<std::string_view> string_member(const Json& value, std::string_view key) {
  const Json* m = member(value, key);
  if (m == nullptr || !m->is_string()) return std::nullopt;
  return std::string_view(m->get_ref<const std::string&>());
}

std::optional<std::uint64_t> unsigned_member(const Json& value, std::string_view key) {
  const Json* m = member(value, key);
  if (m == nullptr) return std::nullopt;
  if (m->is_number_unsigned()) return m->get<std::uint64_t>();
  // The parser stores non-negative integers as unsigned, so this line serves values held as
  // signed. -1 gives nothing, and so does 1.0, which is held as a floating-point number.
  if (m->is_number_integer() && m->get<std::int64_t>() >= 0) return m->get<std::uint64_t>();
  return std::nullopt;
}

std::optional<std::int64_t> integer_member(const Json& value, std::string_view key) {
  const Json* m = member(value, key);
  if (m == nullptr) return std::nullopt;
  if (m->is_number_unsigned()) {
    const auto u = m->get<std::uint64_t>();
    // 9223372036854775808 is one above the signed maximum; without this test the cast would turn
    // it negative.
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (m->is_number_integer()) return m->get<std::int64_t>();
  return std::nullopt;
}

std::string string_or_empty(const Json& value, std::string_view key) {
  return std::string(string_member(value, key).value_or(std::string_view{}));
}

std::optional<std::string_view> text_block_text(const Json& part) {
  // A missing or non-string `type` gives an empty optional, which differs from "text", so such a
  // part is refused as well.
  if (string_member(part, "type") != std::optional<std::string_view>("text")) return std::nullopt;
  return string_member(part, "text");
}

std::optional<std::string_view> codex_part_text(const Json& part) {
  const auto type = string_member(part, "type");
  if (!type || (*type != "text" && *type != "input_text" && *type != "output_text"))
    return std::nullopt;
  return string_member(part, "text");
}

std::optional<std::string_view> content_part_text(const Json& part) {
  return string_member(part, "text");
}

std::string join_parts(const Json& array, std::optional<std::string_view> (*rule)(const Json&),
                       std::string_view sep) {
  std::string out;
  // A flag rather than a test for empty output, because an accepted part may itself be empty: ""
  // and "a" joined by "," give ",a". Refused parts add neither text nor separator.
  bool first = true;
  if (!array.is_array()) return out;
  for (const Json& part : array) {
    const auto text = rule(part);
    if (!text) continue;
    if (!first) out += sep;
    out += *text;
    first = false;
  }
  return out;
}

// ---- records -----------------------------------------------------------------

AgentSessionInfo make_session(std::string_view agent_type, const fs::path& file) {
  AgentSessionInfo s;
  s.path = path_text(file);
  const FileTimes times = file_time_strings(file);
  s.created_at = times.created;
  s.modified_at = times.modified;
  s.agent_type = std::string(agent_type);
  return s;
}

AgentMessage make_message(std::string_view role, std::size_t number, std::string content,
                          std::string timestamp) {
  AgentMessage m;
  m.id = agent_message_id(role, number);
  m.role = std::string(role);
  m.content = std::move(content);
  m.type = "text";
  m.timestamp = std::move(timestamp);
  return m;
}

std::vector<AgentProjectSessions> scan_projects(
    const fs::path& sessions_dir, std::string_view agent_type,
    const std::function<bool(const fs::path& project_dir, AgentProjectSessions& project)>&
        scan_project) {
  std::vector<AgentProjectSessions> projects;
  // The result of list_dir is not needed: a folder that is missing or cannot be listed simply
  // yields no projects.
  list_dir(sessions_dir, [&](const fs::path& project_dir) {
    const auto name = utf8_file_name(project_dir);
    if (!name || !path_is_dir(project_dir)) return;
    AgentProjectSessions project;
    project.dir_name = *name;
    project.agent_type = std::string(agent_type);
    if (!scan_project(project_dir, project) || project.sessions.empty()) return;
    // Must come before the sort of the projects, which looks only at each project's first session.
    sort_sessions_newest_first(project.sessions);
    projects.push_back(std::move(project));
  });
  sort_projects_newest_first(projects);
  return projects;
}

// Compares the time texts byte by byte without parsing them, so the order follows time only while
// the texts share one format and zone. Equal times keep their listing order.
void sort_sessions_newest_first(std::vector<AgentSessionInfo>& sessions) {
  std::stable_sort(sessions.begin(), sessions.end(),
                   [](const AgentSessionInfo& a, const AgentSessionInfo& b) {
                     return a.modified_at > b.modified_at;
                   });
}

// A project is ranked by its first session, so its sessions must already be sorted. One without
// sessions counts as the empty text and goes last.
void sort_projects_newest_first(std::vector<AgentProjectSessions>& projects) {
  std::stable_sort(projects.begin(), projects.end(),
                   [](const AgentProjectSessions& a, const AgentProjectSessions& b) {
                     const std::string_view ma =
                         a.sessions.empty() ? std::string_view{} : a.sessions.front().modified_at;
                     const std::string_view mb =
                         b.sessions.empty() ? std::string_view{} : b.sessions.front().modified_at;
                     return ma > mb;
                   });
}

runtime::Result<void> visit_lines(const fs::path& path, std::size_t max_lines,
                                  const std::function<LineUse(std::string_view)>& visit) {
  // A whole file is read ahead on a helper thread when it is large.
  LineReader reader(path, /*read_ahead=*/max_lines == SIZE_MAX);
  // Has to be checked before the loop: open and read errors share one text, and after reading
  // starts it can no longer tell which step failed.
  if (!reader.open_error().empty()) return runtime::Err(reader.open_error());
  std::size_t skipped = 0;
  std::string_view line;
  // The limit is tested before next(), so no line beyond it is read. `n` also advances on the
  // `continue` for blank lines, which therefore use up the limit.
  for (std::size_t n = 0; n < max_lines && reader.next(line); ++n) {
    if (is_blank(line)) continue;
    const LineUse use = visit(line);
    if (use == LineUse::Unreadable) ++skipped;
    if (use == LineUse::Stop) break;
  }
  if (skipped > 0)
    logging::debug(kTarget, "[FileOps] Skipped {} unreadable lines in {}", skipped,
                   logging::quoted(path_text(path)));
  // Lines read before the error have already gone to `visit`, so a caller has to discard what it
  // gathered from them if it wants all or nothing.
  if (!reader.read_error().empty()) return runtime::Err(reader.read_error());
  return {};
}

runtime::Result<void> visit_json_lines(const fs::path& path, std::size_t max_lines,
                                       const std::function<bool(const Json&)>& visit) {
  return visit_lines(path, max_lines, [&](std::string_view line) {
    const auto value = parse_json(line);
    if (!value) return LineUse::Unreadable;
    return visit(*value) ? LineUse::Used : LineUse::Stop;
  });
}

namespace {
// Looking for the file first gives a missing one its own "File not found" answer instead of a
// system read error.
bool start_parse(std::string_view what, const std::string& path) {
  logging::info(kTarget, "[FileOps] Parsing {}: {}", what, logging::quoted(path));
  return path_exists(path);
}
std::string read_failed(const std::string& path, const std::string& error) {
  logging::error(kTarget, "[FileOps] Failed to read file {}: {}", logging::quoted(path), error);
  return fmt::format("Failed to read file: {}", error);
}
}  // namespace

// A read error part way fails the whole parse, and the messages gathered so far are dropped with
// the local list. Unreadable lines do not fail it.
runtime::Result<MessageList> parse_lines_session(
    std::string_view what, const std::string& path,
    const std::function<LineUse(std::string_view line, MessageList& out)>& visit) {
  if (!start_parse(what, path)) return runtime::Err(fmt::format("File not found: {}", path));
  MessageList messages;
  auto read = visit_lines(path, SIZE_MAX,
                          [&](std::string_view line) { return visit(line, messages); });
  if (!read) return runtime::Err(read_failed(path, read.error()));
  return messages;
}

runtime::Result<MessageList> parse_jsonl_session(
    std::string_view what, const std::string& path,
    const std::function<void(const Json& line, MessageList& out)>& visit) {
  // `visit` returns nothing, so it cannot end the reading early. Valid JSON that it ignores still
  // counts as used, not as skipped.
  return parse_lines_session(what, path, [&](std::string_view line, MessageList& out) {
    const auto value = parse_json(line);
    if (!value) return LineUse::Unreadable;
    visit(*value, out);
    return LineUse::Used;
  });
}

runtime::Result<Json> read_json_session(std::string_view what, const std::string& path) {
  if (!start_parse(what, path)) return runtime::Err(fmt::format("File not found: {}", path));
  auto text = read_file(path);
  if (!text) return runtime::Err(read_failed(path, text.error()));
  // Checked before parsing so that bad bytes are reported as a read failure and not as a JSON
  // error.
  if (!text::utf8::is_valid(*text))
    return runtime::Err(read_failed(path, "stream did not contain valid UTF-8"));
  auto doc = parse_json_or_error(*text);
  if (!doc) {
    logging::error(kTarget, "[FileOps] Failed to parse JSON {}: {}", logging::quoted(path),
                   doc.error());
    return runtime::Err(fmt::format("Failed to parse JSON: {}", doc.error()));
  }
  return doc;
}

}  // namespace app_core::file_ops::agent_detail
