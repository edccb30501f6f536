// Internal to the process layer: what is done with the bytes a child writes
// to its stdout and stderr, whoever reads them (a reader thread of the
// child's own or the process-wide drainer, both in process.cpp): line
// splitting for the line callbacks and the capped capture.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <cstddef>
#include <string>

#include "platform/process.h"

namespace platform::detail {

// Splits one output stream into lines for its callback (see SpawnOptions).
// An exception from the callback is logged and the line dropped.
class LineSplitter {
 public:
  LineSplitter(const LineCallback& cb, bool cr_ends_line, std::size_t max_line)
      : cb_(cb), cr_ends_line_(cr_ends_line), max_line_(max_line == 0 ? (1u << 20) : max_line) {}

  void feed(const char* data, std::size_t n);
  // The end of the stream: what is left is the last line.
  void finish();

 private:
  void emit();

  const LineCallback& cb_;
  bool cr_ends_line_;
  std::size_t max_line_;
  std::string pending_;
  bool skip_lf_ = false;
};

// One output stream of a child.
struct Stream {
  int fd = -1;  // our read end, owned by the reader thread once it runs
  LineCallback on_line;
  std::string captured;
  bool truncated = false;
};

// What a pipe holds right now, without waiting for more: at most
// `max_reads` reads, so a writer that never stops cannot hold the caller.
template <class Take>
void read_what_is_there(int fd, char* buffer, std::size_t size, int max_reads, Take&& take) {
  for (int i = 0; i < max_reads && fd >= 0; ++i) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0 || (p.revents & POLLIN) == 0) return;
    const ssize_t n = ::read(fd, buffer, size);
    if (n <= 0) return;
    take(buffer, static_cast<std::size_t>(n));
  }
}

// Keeps up to `limit` bytes of a stream's output (0: none).
[[gnu::visibility("hidden")]] void capture(Stream& s, std::size_t limit, const char* data, std::size_t count);

}  // namespace platform::detail
