// The connections a small loopback listener holds while their requests
// arrive, one poll loop for them all.
//
// Any local program may connect to a loopback port, and connecting costs it
// nothing: a listener that serves one connection at a time, or keeps a fixed
// number and refuses the rest, can be kept from its one real request by a
// few idle connections. So a listener holds a bounded number, each with its
// own read limit, and when full a newcomer takes the place of the oldest
// connection that has sent nothing (neither read nor waiting to be read),
// else of the oldest of all. A browser sends its request as soon as it is
// connected, so it gets in however many connections another program holds
// or keeps opening.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

struct HeldConnection {
  int fd = -1;            // non-blocking, owned by the set
  std::string bytes;      // what arrived so far
  std::chrono::steady_clock::time_point deadline;  // dropped unanswered after it
};

// Adds the accepted connection `fd` to `held` with the given deadline,
// keeping at most `limit` (at least one): when full, the one that gives way
// (see above) is closed first.
void hold_connection(std::vector<HeldConnection>& held, int fd, std::size_t limit,
                     std::chrono::steady_clock::time_point deadline);

// The backlog both sign-in listeners listen with: the system's largest, so
// a burst of connections waits in the kernel (where a browser's request
// arrives meanwhile) rather than having its handshakes dropped and retried
// a second or more later.
inline constexpr int kListenBacklog = SOMAXCONN;

enum class AcceptEnd {
  Drained,           // nothing more is waiting
  More,              // a round's worth was taken; more may be waiting
  OutOfDescriptors,  // EMFILE or ENFILE: pause before trying again
  Failed,            // another error, in errno
};

// Accepts what is waiting on the non-blocking `listen_fd` into `held` (see
// hold_connection), at most `limit` in one call, so a stream of new
// connections never keeps the caller's loop from reading the ones it holds.
AcceptEnd accept_waiting(int listen_fd, std::vector<HeldConnection>& held, std::size_t limit,
                         std::chrono::steady_clock::time_point deadline);

// Closes the connection at `index` and removes it from `held`.
void drop_connection(std::vector<HeldConnection>& held, std::size_t index);

// Closes every connection in `held`.
void drop_all_connections(std::vector<HeldConnection>& held);

// Appends what is waiting on `c` to its bytes (one read of at most 4 KiB,
// so a peer that keeps sending cannot hold the loop) without blocking. False
// when the peer closed or the connection failed.
bool read_waiting(HeldConnection& c);

// Sends `bytes` on a non-blocking socket, waiting for room at most until
// `limit` has passed: best effort, the peer may have gone. False when not
// everything was sent.
bool send_within(int fd, std::string_view bytes, std::chrono::milliseconds limit);

}  // namespace platform
