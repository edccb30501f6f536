// Line splitting and capture of a child's output.
#include "platform/process_output.h"

#include <algorithm>
#include <exception>

#include "platform/process_spawn.h"
#include "runtime/log.h"

namespace platform::detail {

// Bytes gather in `pending_` across `feed` calls until a line end or the size cap sends them to
// the callback, `finish` delivers an unterminated last line, and `capture` separately keeps a
// stream's first bytes.
void LineSplitter::feed(const char* data, std::size_t n) {
  const char* end = data + n;
  while (data < end) {
    if (skip_lf_) {
      skip_lf_ = false;
      if (*data == '\n') {
        ++data;
        continue;
      }
    }
    const char* stop = cr_ends_line_
                           ? std::find_if(data, end, [](char c) { return c == '\n' || c == '\r'; })
                           : std::find(data, end, '\n');
    // Never wraps: `pending_` holds at most `max_line_` bytes. With a cap of 4, "abcdef\n" gives
    // "abcd", then "ef".
    std::size_t room = max_line_ - pending_.size();
    if (static_cast<std::size_t>(stop - data) > room) {
      pending_.append(data, room);
      data += room;
      emit();
      continue;
    }
    pending_.append(data, stop);
    data = stop;
    if (data == end) break;
    // Kept in a member, since the "\n" of a "\r\n" may only come with the next `feed`.
    if (*data == '\r') skip_lf_ = true;
    else if (!cr_ends_line_ && !pending_.empty() && pending_.back() == '\r') pending_.pop_back();
    ++data;
    emit();
  }
}

void LineSplitter::finish() {
  if (!pending_.empty()) emit();
}

void LineSplitter::emit() {
  try {
    cb_(pending_);
  } catch (const std::exception& e) {
    logging::warn(kTarget, "[Process] line callback failed: {}", e.what());
  } catch (...) {
    logging::warn(kTarget, "[Process] line callback failed");
  }
  pending_.clear();
}

void capture(Stream& s, std::size_t limit, const char* data, std::size_t count) {
  if (limit == 0) return;
  // The inner min stops the subtraction at 0. Limit 10 with 8 held and 5 arriving: 2 are kept.
  const std::size_t keep = std::min(count, limit - std::min(limit, s.captured.size()));
  s.captured.append(data, keep);
  if (keep < count) s.truncated = true;
}

}  // namespace platform::detail
