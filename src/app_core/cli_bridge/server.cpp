/*
 * Runs the window's end of the loopback bridge. One acceptor thread polls the listening socket and
 * the connections still sending their request line; a line that parses and shows the token moves
 * its connection to a detached thread. That thread registers the job in BridgeState, emits it to
 * the interface and waits on a channel that cli_complete_job fills. BridgeState's mutex guards the
 * map of jobs, while Inner's guards the count of active ones, which shutdown waits on. The bridge
 * file is written once the port is known and before accepting starts.
 */
#include "app_core/cli_bridge/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <thread>
#include <vector>
#include <nlohmann/json.hpp>

#include "app_core/cli_bridge/bridge_file.h"
#include "app_core/content_windows.h"
#include "app_core/media_server/token.h"
#include "text/utf8.h"
#include "platform/atomic_file.h"
#include "runtime/log.h"
#include "shell/app.h"
#include "shell/page_events.h"
#include "platform/created_files.h"

namespace app_core::cli_bridge {

namespace {

constexpr std::string_view kTarget = "app_core::cli_bridge";
using Clock = std::chrono::steady_clock;

// Gives nothing for a variable that is unset, empty, zero, negative, out of range or followed by
// other text, so the caller keeps its default. For example `1500` gives 1500, while `1500ms` is
// refused because reading stops before the end.
std::optional<long long> positive_env(const char* name) {
  const char* text = std::getenv(name);
  if (!text || !*text) return std::nullopt;
  long long value = 0;
  std::string_view view(text);
  auto [end, ec] = std::from_chars(view.data(), view.data() + view.size(), value);
  if (ec != std::errc() || end != view.data() + view.size() || value <= 0) return std::nullopt;
  return value;
}

bool is_white(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_white(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && is_white(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1000));
}

// Writes all of `data` before `deadline`; false on any failure.
bool write_all(int fd, std::string_view data, Clock::time_point deadline) {
  while (!data.empty()) {
    // MSG_NOSIGNAL makes a closed peer show up as an error here instead of a SIGPIPE, which by
    // default would end the process.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // A full send buffer is not a failure: wait for room, then let the next send decide, whatever
    // poll returned. The deadline is checked only here, so data that the socket takes at once goes
    // out even when the deadline has passed.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      int wait = remaining_ms(deadline);
      if (wait == 0) return false;
      pollfd p{fd, POLLOUT, 0};
      (void)::poll(&p, 1, wait);
      continue;
    }
    return false;
  }
  return true;
}

// A connection whose request line is still arriving.
struct Unverified {
  int fd = -1;
  std::string line;
  // Set when the connection is accepted and not extended by arriving bytes, so a peer that
  // trickles its line still runs out of time; it is renewed once, when draining starts.
  Clock::time_point deadline;
  bool draining = false;  // refused: what it still sends is read away until it closes
};

}  // namespace

BridgeOptions BridgeOptions::from_env() {
  BridgeOptions options;
  if (auto ms = positive_env("VELMORA_BRIDGE_JOB_WAIT_MS")) options.job_wait = std::chrono::milliseconds(*ms);
  if (auto ms = positive_env("VELMORA_BRIDGE_REQUEST_TIMEOUT_MS"))
    options.request_timeout = std::chrono::milliseconds(*ms);
  return options;
}

// Different lengths start `diff` at 1, because a missing byte reads as 0 and would otherwise equal
// a real zero byte. `ab` against `abc` starts at 1, the first two bytes add nothing, the third
// adds the bits of `c`, and the result is false.
bool tokens_match(std::string_view a, std::string_view b) {
  // Every byte of the longer text is looked at whatever the contents are;
  // only the (public) length shapes the time taken.
  unsigned diff = a.size() == b.size() ? 0u : 1u;
  const std::size_t n = std::max(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff |= static_cast<unsigned>(x ^ y);
  }
  return diff == 0;
}

std::string new_bridge_token() { return media_server::new_token(); }

runtime::Result<void> write_bridge_file(const std::filesystem::path& app_data_dir, const CliBridgeFile& file) {
  std::error_code ec = platform::make_folders(app_data_dir);
  if (ec) return runtime::Err(ec.message());
  // The file carries the token, so only its owner may read or write it.
  platform::FileMode mode;
  mode.bits = 0600;
  mode.exact = true;
  // Must come before the write, which overwrites the file this call remembers.
  note_bridge_file_replacing(app_data_dir, file.token);
  if (auto failure = platform::replace_file_atomically(bridge_file_path(app_data_dir),
                                                       serialize_cli_bridge_file(file), mode)) {
    return runtime::Err(std::strerror(failure->error));
  }
  // Recorded only after the write succeeded: remove_bridge_file does nothing without a recorded
  // token, so a failed first write leaves the file on disk alone at exit.
  note_bridge_file_written(file.token);
  return {};
}

// ---- the pending-jobs map ----

BridgeState::BridgeState(std::string token) : token_(std::move(token)), shared_(std::make_shared<Shared>()) {}

// Returns the channel the result will arrive on and a ticket that tells this registration from a
// later one under the same id. The map keeps a copy of the channel that shares its slot with the
// returned one, which is how complete() reaches the waiting thread.
std::pair<BridgeState::Channel, std::uint64_t> BridgeState::register_job(const std::string& id) {
  Channel channel;
  std::optional<Channel> replaced;
  std::uint64_t ticket = 0;
  {
    std::lock_guard lock(shared_->mutex);
    ticket = shared_->next_ticket++;
    auto [it, inserted] = shared_->jobs.try_emplace(id);
    if (!inserted) replaced = it->second.channel;
    // Overwrites any earlier entry, so from here on a completion for this id goes to the newest
    // registration.
    it->second = Entry{ticket, channel};
  }
  if (replaced) replaced->set(std::nullopt);  // the earlier connection answers "dropped"
  return {channel, ticket};
}

// The entry is taken out under the lock and the channel is set after releasing it. A second
// completion for the same registration therefore finds nothing and returns false.
bool BridgeState::complete(const CliJobResult& result) {
  std::optional<Channel> channel;
  {
    std::lock_guard lock(shared_->mutex);
    auto it = shared_->jobs.find(result.id);
    if (it == shared_->jobs.end()) return false;
    channel = it->second.channel;
    shared_->jobs.erase(it);
  }
  channel->set(result);
  return true;
}

// Erases only the caller's own registration. If an id was registered with ticket 7 and again with
// ticket 8, the first thread's call with 7 leaves the entry of 8 in place.
void BridgeState::forget(const std::string& id, std::uint64_t ticket) {
  std::lock_guard lock(shared_->mutex);
  auto it = shared_->jobs.find(id);
  if (it != shared_->jobs.end() && it->second.ticket == ticket) shared_->jobs.erase(it);
}

std::size_t BridgeState::pending() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->jobs.size();
}

// ---- the listener ----

struct BridgeServer::Inner {
  shell::App app;
  std::shared_ptr<BridgeState> state;
  BridgeOptions options;
  int listen_fd = -1;
  std::uint16_t port = 0;
  // Set once by the destructor; the acceptor and each waiting job look at it between their timed
  // waits.
  std::atomic<bool> stopping{false};
  // Guards `active`; `idle` is signalled under it whenever a job ends.
  std::mutex mutex;
  std::condition_variable idle;
  std::size_t active = 0;  // jobs being served
  std::thread acceptor;

  Inner(const shell::App& a, std::shared_ptr<BridgeState> s, BridgeOptions o)
      : app(a), state(std::move(s)), options(o) {}

  // The configured time, but at most two seconds: 500 ms stays 500 ms, 10 s becomes 2 s.
  std::chrono::milliseconds line_limit() const {
    return std::min<std::chrono::milliseconds>(options.request_timeout, std::chrono::seconds(2));
  }
  // Counted from the moment the answer is written, so a long wait for the job does not use it up.
  Clock::time_point write_deadline() const { return Clock::now() + options.write_timeout; }
  // Refusals are written by the listener's own thread: one short line into
  // a fresh connection, which never has to wait for long.
  static Clock::time_point refusal_deadline() { return Clock::now() + std::chrono::milliseconds(200); }

  void accept_loop();
  // Accepts what is waiting; false when the listening socket is gone.
  bool accept_new(std::deque<Unverified>& reading);
  // Reads what `c` sent; true when it leaves the reading set (answered,
  // closed or handed to a job).
  bool read_from(Unverified& c);
  // A whole request line: answered here or handed to a job of its own.
  void take_line(int fd, const std::string& line);
  void serve_job(int fd, const CliJobRequest& request);
};

namespace {

// Goes to the content window when there is one, otherwise to the whole application. A failed emit
// is only logged: the job stays registered and can still be completed until its wait ends.
void emit_job(const shell::App& app, const CliSummarizeJobPayload& payload) {
  const auto json = nlohmann::ordered_json::parse(records::to_json(payload));
  if (auto window = find_content_window(app)) {
    if (auto r = window->emit(std::string(kSummarizeJobEvent), json); !r)
      logging::warn(kTarget, "[cli-bridge] emit failed: {}", r.error());
  } else if (auto r = app.emit(std::string(kSummarizeJobEvent), json); !r) {
    logging::warn(kTarget, "[cli-bridge] emit (app) failed: {}", r.error());
  }
}

}  // namespace

// A listener on the application itself is enough; otherwise one content window whose page
// registered for the event is needed. Without the PageListeners state no page can be asked, so the
// answer is false.
bool interface_takes_jobs(const shell::App& app) {
  const std::string event(kSummarizeJobEvent);
  if (app.has_listener(event)) return true;
  auto pages = app.try_state<shell::PageListeners>();
  if (!pages) return false;
  for (const auto& window : list_content_windows(app))
    if (!pages->callbacks(window.label(), event).empty()) return true;
  return false;
}

void BridgeServer::Inner::serve_job(int fd, const CliJobRequest& request) {
  const auto answer = [&](const CliJobResult& reply) {
    (void)write_all(fd, serialize_cli_job_result(reply) + "\n", write_deadline());
  };
  // No page would ever answer: `velm` is told at once, as after a time-out,
  // and goes on to its own extraction.
  if (!interface_takes_jobs(app)) {
    logging::info(kTarget, "[cli-bridge] no page takes jobs; job {} answered as timed out", request.id);
    answer(failed_job_result(request.id, kTimeoutError));
    return;
  }
  // Registered before the event goes out: a quick page could otherwise complete the job while the
  // map has no entry for it, and the result would be lost.
  auto [channel, ticket] = state->register_job(request.id);
  emit_job(app, summarize_job_payload(request));

  const auto give_up = Clock::now() + options.job_wait;
  // The outer level tells whether anything arrived. Outer set with inner empty means that a newer
  // job with the same id took this one's place.
  std::optional<std::optional<CliJobResult>> outcome;
  // Waits in slices of at most 100 ms so that a stop is noticed soon; with 30 ms left the last
  // slice is 30 ms.
  while (!outcome) {
    if (stopping.load()) break;
    auto left = give_up - Clock::now();
    if (left <= Clock::duration::zero()) break;
    // A `velm` that closed its end does not shorten the wait: the job stays
    // until its result or its time-out, and the reply's write may fail.
    outcome = channel.wait_for(std::min<Clock::duration>(left, std::chrono::milliseconds(100)));
  }
  CliJobResult reply;
  if (outcome && *outcome) {
    reply = std::move(**outcome);
  } else if (outcome) {
    reply = failed_job_result(request.id, kDroppedError);
  } else {
    // The entry goes before the last look at the channel, so a completion arriving after this
    // point finds no job.
    state->forget(request.id, ticket);
    // A result that raced the time-out still wins.
    if (auto late = channel.try_get(); late && *late) {
      reply = std::move(**late);
    } else {
      // The wording steers the tool: kTimeoutError contains kTimeoutMarker, which makes it fall
      // back to its own download, while kDroppedError does not.
      reply = failed_job_result(request.id, stopping.load() ? kDroppedError : kTimeoutError);
    }
  }
  answer(reply);
}

// Takes over `fd`: it is closed here on refusal, or by `done` once the job ends. A line that is
// not valid UTF-8 is closed without an answer, while one that does not parse or has the wrong
// token is told why.
void BridgeServer::Inner::take_line(int fd, const std::string& line) {
  auto refuse = [&](const std::string& text) {
    (void)write_all(fd, text + "\n", refusal_deadline());
    ::close(fd);
  };
  if (!text::utf8::is_valid(line)) {
    ::close(fd);
    return;
  }
  auto request = parse_cli_job_request(trim(line));
  if (!request) return refuse(invalid_request_answer(request.error()));
  if (!tokens_match(request->token, state->token())) return refuse(bridge_refusal_answer(request->id, kTokenMismatch));
  // Every job that showed the token is served, however many wait.
  {
    // Counted on the acceptor's thread, before the job's thread exists. The destructor joins the
    // acceptor and then waits for zero, so counting inside the new thread could let Inner be
    // destroyed while a job was about to use it.
    std::lock_guard lock(mutex);
    ++active;
  }
  auto done = [this, fd] {
    ::close(fd);
    // The count and the signal share the lock, so the destructor cannot see zero and free Inner
    // before notify_all has been called.
    std::lock_guard lock(mutex);
    --active;
    idle.notify_all();
  };
  try {
    // The request is copied into the thread because the local one ends with this call. The thread
    // is detached, so `active` is what shutdown waits on instead of a join.
    std::thread([this, fd, request = *request, done] {
      serve_job(fd, request);
      done();
    }).detach();
  } catch (const std::system_error&) {
    // No thread could be started: the connection is closed unanswered and the count is taken back,
    // or shutdown would wait forever.
    done();
  }
}

bool BridgeServer::Inner::read_from(Unverified& c) {
  char buffer[8192];
  // One receive per poll round, so a peer that sends without pause does not hold up the others.
  ssize_t n = ::recv(c.fd, buffer, sizeof buffer, MSG_DONTWAIT);
  if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return false;
  // An end of stream closes the connection when nothing was gathered or it is draining. With text
  // gathered it falls through, and that text is taken as the whole line even without a line feed.
  if (n < 0 || (n == 0 && (c.draining || c.line.empty()))) {
    ::close(c.fd);
    return true;
  }
  if (c.draining) return false;
  std::string_view got(buffer, static_cast<std::size_t>(n));
  auto feed = got.find('\n');
  // Whatever follows the first line feed in this read is dropped, since a connection carries one
  // request.
  if (feed != std::string_view::npos) got = got.substr(0, feed);
  // Checked before appending, so `line` never outgrows the limit: with a limit of 100 and 90 bytes
  // gathered, 10 more pass and 11 are refused.
  if (c.line.size() + got.size() > options.max_request_bytes) {
    // Refused; the rest is read away for a moment so closing does not reset
    // the connection before the peer has read why.
    (void)write_all(c.fd,
                    invalid_request_answer("request line longer than " + std::to_string(options.max_request_bytes) +
                                           " bytes") +
                        "\n",
                    refusal_deadline());
    ::shutdown(c.fd, SHUT_WR);
    c.draining = true;
    c.line.clear();
    c.line.shrink_to_fit();
    c.deadline = Clock::now() + line_limit();
    return false;
  }
  c.line.append(got);
  if (feed == std::string_view::npos && n > 0) return false;
  take_line(c.fd, c.line);
  return true;
}

bool BridgeServer::Inner::accept_new(std::deque<Unverified>& reading) {
  // The bound returns control to the loop after 64 rounds, so a burst of new connections cannot
  // keep it from reading the ones it already holds.
  for (int round = 0; round < 64; ++round) {
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      if (reading.size() >= options.max_unverified) {
        ::close(reading.front().fd);  // the oldest has had the longest to speak
        reading.pop_front();
      }
      reading.push_back(Unverified{fd, {}, Clock::now() + line_limit()});
      continue;
    }
    int error = errno;
    // Nothing more is waiting, or a signal interrupted the call; the next poll reports whatever
    // remains.
    if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR) return true;
    if (error == EBADF || error == EINVAL || error == ENOTSOCK) {
      logging::warn(kTarget, "[cli-bridge] accept failed: {}", std::strerror(error));
      return false;  // the socket itself is gone
    }
    // Passing trouble (descriptors used up, a peer that went away): free a
    // descriptor held by a connection that has not spoken, or pause briefly.
    if (error == EMFILE || error == ENFILE) {
      if (!reading.empty()) {
        ::close(reading.front().fd);
        reading.pop_front();
        continue;
      }
    } else if (error != ECONNABORTED) {
      logging::warn(kTarget, "[cli-bridge] accept failed: {}; retrying", std::strerror(error));
    }
    // A connection that could not be accepted may keep the socket readable, so without the pause
    // the loop would spin.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return true;
  }
  return true;
}

void BridgeServer::Inner::accept_loop() {
  std::deque<Unverified> reading;
  std::vector<pollfd> polled;
  while (!stopping.load()) {
    polled.assign(1, pollfd{listen_fd, POLLIN, 0});
    // At most 200 ms, so a stop is noticed without any traffic; a nearer connection deadline
    // shortens it.
    int wait = 200;
    for (const auto& c : reading) {
      polled.push_back(pollfd{c.fd, POLLIN, 0});
      wait = std::min(wait, remaining_ms(c.deadline));
    }
    int ready = ::poll(polled.data(), polled.size(), wait);
    if (ready < 0 && errno != EINTR) {
      logging::warn(kTarget, "[cli-bridge] accept failed: {}", std::strerror(errno));
      break;
    }
    std::deque<Unverified> kept;
    const auto now = Clock::now();
    for (std::size_t i = 0; i < reading.size(); ++i) {
      auto& c = reading[i];
      // Slot 0 is the listening socket, so reading[0] belongs to polled[1]. When read_from returns
      // true, the descriptor is closed or owned by a job and must not be touched here again.
      if (ready > 0 && polled[i + 1].revents != 0 && read_from(c)) continue;
      if (now >= c.deadline) {
        ::close(c.fd);  // too slow: its place goes to the next one
        continue;
      }
      kept.push_back(std::move(c));
    }
    reading.swap(kept);
    // Accepting comes last because it adds to and removes from `reading`, which would break the
    // match by position with `polled`.
    if (ready > 0 && (polled[0].revents & POLLIN) && !accept_new(reading)) break;
  }
  // Connections handed to a job have already left `reading`, so their descriptors are not closed
  // here.
  for (const auto& c : reading) ::close(c.fd);
}

runtime::Result<std::unique_ptr<BridgeServer>> BridgeServer::start(const shell::App& app,
                                                                    std::shared_ptr<BridgeState> state,
                                                                    const std::filesystem::path& app_data_dir,
                                                                    BridgeOptions options) {
  auto inner = std::make_shared<Inner>(app, std::move(state), options);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    std::string error = std::string("bind failed: ") + std::strerror(errno);
    logging::warn(kTarget, "[cli-bridge] {}", error);
    return runtime::Err(error);
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system pick a free port; getsockname below reads it back for the bridge file.
  address.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 64) != 0) {
    std::string error = std::string("bind failed: ") + std::strerror(errno);
    ::close(fd);
    logging::warn(kTarget, "[cli-bridge] {}", error);
    return runtime::Err(error);
  }
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::string error = std::string("local_addr failed: ") + std::strerror(errno);
    ::close(fd);
    logging::warn(kTarget, "[cli-bridge] {}", error);
    return runtime::Err(error);
  }
  inner->listen_fd = fd;
  inner->port = ntohs(address.sin_port);
  // The socket is already listening, so a tool that reads the file at once can connect and waits
  // in the backlog until the acceptor runs.
  if (auto written = write_bridge_file(app_data_dir, CliBridgeFile{inner->port, inner->state->token()});
      !written) {
    ::close(fd);
    logging::warn(kTarget, "[cli-bridge] write file failed: {}", written.error());
    return runtime::Err("write file failed: " + written.error());
  }
  logging::info(kTarget, "[cli-bridge] listening on 127.0.0.1:{}", inner->port);
  // The raw pointer stays valid because the destructor joins this thread before `inner_` is
  // released.
  inner->acceptor = std::thread([raw = inner.get()] { raw->accept_loop(); });
  return std::unique_ptr<BridgeServer>(new BridgeServer(std::move(inner)));
}

BridgeServer::~BridgeServer() {
  // The order matters. Closing the socket before the join could leave the acceptor polling a
  // descriptor number that has been reused, and waiting for zero before the join could miss a job
  // it was just starting.
  inner_->stopping.store(true);
  if (inner_->acceptor.joinable()) inner_->acceptor.join();
  ::close(inner_->listen_fd);
  // Connection threads notice the stop within one poll slice.
  std::unique_lock lock(inner_->mutex);
  inner_->idle.wait(lock, [&] { return inner_->active == 0; });
}

std::uint16_t BridgeServer::port() const { return inner_->port; }

void start_cli_bridge(const shell::App& app) {
  auto state = std::make_shared<BridgeState>(new_bridge_token());
  // Registered before the folder and the server are tried, so the state is there even when the
  // bridge cannot start.
  app.manage(state);
  auto dir = app.path().app_data_dir();
  if (!dir) {
    logging::warn(kTarget, "[cli-bridge] write file failed: no data dir");
    return;
  }
  auto server = BridgeServer::start(app, state, *dir, BridgeOptions::from_env());
  // The state owns the server and the server's Inner holds the state, so both live on until
  // `serving` is cleared.
  if (server) state->serving = std::shared_ptr<BridgeServer>(std::move(*server));
}

runtime::Result<void> cli_complete_job(BridgeState& state, const records::Args& args) {
  // A call that does not read is refused and completes nothing: its job
  // still takes a good completion, or ends at its time-out.
  auto result = complete_job_result_from_args(args);
  if (!result) return runtime::Err(result.error());
  (void)state.complete(*result);
  // Success is also returned when no job waits under that id, for instance after its time-out.
  return {};
}

}  // namespace app_core::cli_bridge
