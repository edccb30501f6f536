// The public Process: starting a child (Process::spawn), its state, the
// reader of its output (a thread of its own, or the process-wide drainer),
// waiting, killing and the rest of the methods. The parts it is built on:
// process_spawn (creating the child), process_supervisor_link (starting it
// through the supervisor), process_output (line splitting and capture).
#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/created_files.h"
#include "platform/path_judge.h"
#include "platform/path_search.h"
#include "platform/process_output.h"
#include "platform/process_spawn.h"
#include "platform/process_supervisor_link.h"
#include "text/utf8.h"
#include "runtime/log.h"

extern char** environ;

namespace platform {

using detail::ChildPlan;
using detail::clone_child;
using detail::close_fd;
using detail::ensure_high_fd;
using detail::kTarget;
using detail::LineSplitter;
using detail::register_group;
using detail::Report;
using detail::ReportMessage;
using detail::Request;
using detail::Stage;
using detail::start_supervised;
using detail::Stream;
using detail::Supervised;
using detail::SupervisorLink;
using detail::unregister_group;

namespace {

using Clock = std::chrono::steady_clock;

std::string errno_text(int err) { return std::strerror(err); }

// Writes all of `data` to a pipe whose reader may have gone (a child that
// ended, a supervisor killed from outside). Such a write fails with EPIPE and
// must not raise SIGPIPE, which would end the whole application with every
// job in it: the signal is blocked on this thread and one we caused is taken
// back. False when not everything was written.
bool write_without_sigpipe(int fd, std::string_view data) {
  sigset_t pipe_set, old, pending;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  bool ok = true;
  bool broken = false;
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      broken = errno == EPIPE;
      ok = false;
      break;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  if (broken && !was_pending) {
    timespec zero{};
    while (::sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return ok;
}

bool is_infinite(std::chrono::milliseconds timeout) {
  return timeout >= std::chrono::hours(24 * 365 * 100);
}

Clock::time_point deadline_after(std::chrono::milliseconds timeout) {
  return is_infinite(timeout) ? Clock::time_point::max() : Clock::now() + timeout;
}

}  // namespace

// ---------------------------------------------------------------------------

std::string ExitStatus::describe() const {
  if (signal == 0) return "exit code " + std::to_string(code);
  const char* abbrev = ::sigabbrev_np(signal);
  std::string text = abbrev ? std::string("signal SIG") + abbrev : "signal " + std::to_string(signal);
  // The system calls SIGXFSZ "File size limit exceeded"; the writer would
  // have been told "File too large" (EFBIG) had it not been killed, and that
  // is what a user recognises.
  const char* meaning = signal == SIGXFSZ ? ::strerror(EFBIG) : ::sigdescr_np(signal);
  if (meaning) text += std::string(" (") + meaning + ")";
  return text;
}

std::string describe_child_end(const ExitStatus& status, std::string_view last_words) {
  const std::string_view words = text::utf8::trim(last_words);
  if (status.signalled()) {
    std::string out = "ended by " + status.describe();
    if (!words.empty()) out.append("\n").append(words);
    return out;
  }
  if (!words.empty()) return std::string(words);
  return "ended with " + status.describe();
}

bool ended_by_system_signal(const ExitStatus& status) {
  return status.signalled() && status.signal != SIGKILL && status.signal != SIGTERM;
}

std::string with_child_end(const ExitStatus& status, std::string_view words) {
  return status.signalled() ? describe_child_end(status, words) : std::string(words);
}

// Streams that only capture (no line callback) are drained by one
// process-wide thread on epoll, so such a child costs no thread of its own.
// Capturing never blocks, so one slow child cannot hold up the others;
// streams with callbacks get a reader thread per child instead.
class Drainer {
 public:
  static Drainer& instance();
  // Registers the open streams of `state`; false when epoll is unavailable.
  bool add(const std::shared_ptr<Process::State>& state);
  // Stops reading the streams of `state`. Caller holds the state's io_mutex.
  void remove_locked(Process::State& state);
  // Reads what the streams of `state` hold now and stops reading those that
  // reached their end, on the calling thread: after the child's exit the
  // waiter need not wait for the drainer to come round. Caller holds the
  // state's io_mutex.
  void take_rest_locked(Process::State& state);

 private:
  Drainer();
  void run();
  void forget_stream(Process::State& state, int which);

  int epoll_fd_ = -1;
  std::mutex mutex_;  // guards entries_ and next_id_
  std::uint64_t next_id_ = 1;
  // Key: state id * 2 + stream (0 stdout, 1 stderr).
  std::map<std::uint64_t, std::shared_ptr<Process::State>> entries_;
};

struct Process::State {
  pid_t pid = -1;
  int pidfd = -1;
  // A supervised child: the supervisor it was started through, and the pipe
  // of its reports.
  std::shared_ptr<SupervisorLink> link;
  bool released = false;  // the supervisor has let the tree go
  int status_fd = -1;
  int stdin_fd = -1;
  int stop_fd = -1;  // eventfd: readable once the readers must stop
  bool registered = false;
  SpawnOptions options;

  std::mutex mutex;  // guards the fields below
  bool reaped = false;
  bool group_gone = false;
  ExitStatus status;
  std::atomic<bool> cancelled{false};

  std::mutex io_mutex;
  std::condition_variable io_cv;
  bool reading = false;  // guarded by io_mutex
  bool drained_by_drainer = false;
  std::uint64_t drainer_id = 0;
  std::mutex join_mutex;
  std::thread reader;
  Stream out, err;  // after `reading` turns false, read them under io_mutex

  std::mutex stdin_mutex;
  runtime::CancelRegistration cancel_registration;

  ~State() {
    close_fd(pidfd);
    close_fd(status_fd);
    close_fd(stdin_fd);
    close_fd(stop_fd);
  }

  void signal_group(int sig) {
    std::lock_guard lock(mutex);
    if (group_gone) return;
    // The supervisor kills the whole tree, the group included; it looks at
    // the tree before any of it dies, so that the parent of each process is
    // still there to tell where it belongs.
    if (sig == SIGKILL && link && !released && link->send(Request::KillTree, pid)) return;
    // While the child is unreaped its pid (the group id) cannot be reused;
    // a supervised child stays unreaped until we let its supervisor go.
    if (::kill(-pid, sig) != 0 && errno == ESRCH) {
      if (reaped && !link) group_gone = true;
      // Not reaped yet: the leader is a zombie outside the group's signals.
    }
  }

  // Lets the supervisor go: it kills whatever is left of the tree, reaps the
  // child and says so (for a detached child it only stops watching it, and
  // reaps it once it has exited). Until that report the child's pid, which
  // names the group, stays taken.
  void release_supervisor(bool detach) {
    std::lock_guard lock(mutex);
    if (!link || released) return;
    released = true;
    if (detach) {
      (void)link->send(Request::Detach, pid);
      return;
    }
    if (link->send(Request::Release, pid)) {
      for (;;) {
        ReportMessage m{};
        const ssize_t n = ::read(status_fd, &m, sizeof m);
        if (n < 0 && errno == EINTR) continue;
        if (n != static_cast<ssize_t>(sizeof m) || m.kind == Report::Released) break;
        if (m.kind == Report::Exited && !reaped) {
          status = ExitStatus{m.a, m.b};
          reaped = true;
        }
      }
    }
    group_gone = true;
  }

  // Reads the supervisor's exit report, if one has come. Caller holds `mutex`.
  bool try_read_report_locked() {
    ReportMessage m{};
    pollfd p{status_fd, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    ssize_t n = ::read(status_fd, &m, sizeof m);
    if (n < 0 && errno == EINTR) return false;
    if (n == static_cast<ssize_t>(sizeof m) && m.kind == Report::Exited) {
      status = ExitStatus{m.a, m.b};
    } else {
      // The supervisor is gone without a report (killed from outside): its
      // child went with it, by the parent-death signal. What is left of the
      // group goes now, while the group id still names it.
      status = ExitStatus{-1, SIGKILL};
      ::kill(-pid, SIGKILL);
      logging::warn(kTarget, "[Process] pid {}: its supervisor ended without a report; the child is gone", pid);
    }
    reaped = true;
    return true;
  }

  // Reaps the child if it has exited. Caller holds `mutex`.
  bool try_reap_locked() {
    if (reaped) return true;
    if (status_fd >= 0) return try_read_report_locked();
    int wstatus = 0;
    pid_t r = ::waitpid(pid, &wstatus, WNOHANG);
    if (r == 0) return false;
    if (r < 0) {
      // ECHILD: someone else reaped it (e.g. a SIGCHLD set to SIG_IGN).
      status = ExitStatus{-1, 0};
    } else if (WIFEXITED(wstatus)) {
      status = ExitStatus{WEXITSTATUS(wstatus), 0};
    } else if (WIFSIGNALED(wstatus)) {
      status = ExitStatus{-1, WTERMSIG(wstatus)};
    }
    reaped = true;
    // The pidfd stays open until the state dies: another waiter may be
    // polling it right now.
    if (::kill(-pid, 0) != 0 && errno == ESRCH) group_gone = true;
    if (group_gone && registered) {
      unregister_group(pid);
      registered = false;
    }
    return true;
  }

  // Waits until the child has exited or `deadline` passed.
  bool wait_exit(Clock::time_point deadline) {
    while (true) {
      {
        std::lock_guard lock(mutex);
        if (try_reap_locked()) return true;
      }
      auto now = Clock::now();
      if (now >= deadline) return false;
      int ms = INT_MAX;
      if (deadline != Clock::time_point::max()) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
        ms = static_cast<int>(std::min<long long>(left, INT_MAX));
      }
      if (status_fd >= 0 || pidfd >= 0) {  // set before the state is shared, never changed
        pollfd p{status_fd >= 0 ? status_fd : pidfd, POLLIN, 0};
        ::poll(&p, 1, ms);
      } else {
        // No pidfd (old kernel): poll the child's state.
        ::usleep(static_cast<useconds_t>(std::min(ms, 10) * 1000));
      }
    }
  }

  // After the exit: lets the reader reach the end of the pipes, for at most
  // the drain time-out, then stops and joins it.
  void finish_io() {
    {
      std::unique_lock lock(io_mutex);
      if (reading && drained_by_drainer) Drainer::instance().take_rest_locked(*this);
      auto drain = options.drain_timeout.count() > 0 ? options.drain_timeout
                                                     : std::chrono::milliseconds(2000);
      if (!io_cv.wait_for(lock, drain, [&] { return !reading; })) {
        logging::debug(kTarget, "[Process] pid {}: output still open after exit, stop reading", pid);
        if (drained_by_drainer) {
          // Output written before the exit still counts, even when the
          // drainer has not come to it yet.
          char buffer[16 * 1024];
          for (Stream* st : {&out, &err})
            detail::read_what_is_there(st->fd, buffer, sizeof buffer, 64, [&](const char* d, std::size_t n) {
              detail::capture(*st, options.capture_limit, d, n);
            });
          Drainer::instance().remove_locked(*this);
        } else {
          std::uint64_t one = 1;
          [[maybe_unused]] auto n = ::write(stop_fd, &one, sizeof one);
        }
      }
    }
    std::lock_guard lock(join_mutex);
    if (reader.joinable()) reader.join();
  }

  // The reader thread: drains both pipes until both reach their end or the
  // stop descriptor fires. Callbacks of both streams run here, one at a time.
  void read_output() {
    const std::size_t limit = options.capture_limit;
    LineSplitter out_lines(out.on_line, options.carriage_return_ends_line, options.max_line_bytes);
    LineSplitter err_lines(err.on_line, options.carriage_return_ends_line, options.max_line_bytes);
    constexpr std::size_t kChunk = 64 * 1024;
    std::unique_ptr<char[]> buffer(new char[kChunk]);
    auto take = [&](Stream& s, LineSplitter& lines, const char* data, std::size_t count) {
      detail::capture(s, limit, data, count);
      if (s.on_line) lines.feed(data, count);
    };
    auto drain_one = [&](Stream& s, LineSplitter& lines) {
      ssize_t n = ::read(s.fd, buffer.get(), kChunk);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
      if (n <= 0) {  // end of the stream (or a broken pipe: nothing more to read)
        if (s.on_line) lines.finish();
        close_fd(s.fd);
        return;
      }
      take(s, lines, buffer.get(), static_cast<std::size_t>(n));
    };
    while (out.fd >= 0 || err.fd >= 0) {
      // A negative descriptor is skipped by poll.
      pollfd p[3] = {{out.fd, POLLIN, 0}, {err.fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
      if (::poll(p, 3, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (p[2].revents != 0) {
        // Told to stop: output written before the exit still counts, even
        // when this thread has not come to it yet.
        detail::read_what_is_there(out.fd, buffer.get(), kChunk, 16,
                                   [&](const char* d, std::size_t n) { take(out, out_lines, d, n); });
        detail::read_what_is_there(err.fd, buffer.get(), kChunk, 16,
                                   [&](const char* d, std::size_t n) { take(err, err_lines, d, n); });
        break;
      }
      if (p[0].revents != 0) drain_one(out, out_lines);
      if (p[1].revents != 0) drain_one(err, err_lines);
    }
    // Stopped early: what was cut off still counts as a last line.
    if (out.fd >= 0 && out.on_line) out_lines.finish();
    if (err.fd >= 0 && err.on_line) err_lines.finish();
    close_fd(out.fd);
    close_fd(err.fd);
    std::lock_guard lock(io_mutex);
    reading = false;
    io_cv.notify_all();
  }

  // False when no reader could be started (no threads left).
  bool start_reader(const std::shared_ptr<State>& self) {
    if (out.fd < 0 && err.fd < 0) return true;
    reading = true;
    if (!out.on_line && !err.on_line && Drainer::instance().add(self)) return true;
    drained_by_drainer = false;
    stop_fd = ensure_high_fd(::eventfd(0, EFD_CLOEXEC));
    try {
      reader = std::thread([this] { read_output(); });
    } catch (const std::system_error&) {
      close_fd(out.fd);
      close_fd(err.fd);
      reading = false;
      return false;
    }
    return true;
  }
};

// ---------------------------------------------------------------------------

Drainer& Drainer::instance() {
  static auto* d = new Drainer();  // never destroyed; its thread never ends
  return *d;
}

Drainer::Drainer() {
  epoll_fd_ = ensure_high_fd(::epoll_create1(EPOLL_CLOEXEC));
  if (epoll_fd_ < 0) return;
  try {
    std::thread([this] { run(); }).detach();
  } catch (const std::system_error&) {
    close_fd(epoll_fd_);  // streams fall back to reader threads
  }
}

bool Drainer::add(const std::shared_ptr<Process::State>& state) {
  if (epoll_fd_ < 0) return false;
  std::lock_guard lock(mutex_);
  const std::uint64_t id = next_id_++;
  state->drainer_id = id;
  state->drained_by_drainer = true;
  int which = 0;
  for (Stream* s : {&state->out, &state->err}) {
    if (s->fd >= 0) {
      // The waiter may read the stream too (after the exit): a readiness
      // seen here may be gone when this thread comes to read, and a read
      // must then not block (with the state's lock held).
      ::fcntl(s->fd, F_SETFL, O_NONBLOCK);
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = id * 2 + which;
      entries_[ev.data.u64] = state;
      if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, s->fd, &ev) != 0) {
        // Cannot happen for a fresh pipe; undo and let a reader thread do it.
        for (int w = 0; w < 2; ++w) {
          int fd = w == 0 ? state->out.fd : state->err.fd;
          if (fd >= 0) ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
          entries_.erase(id * 2 + w);
        }
        state->drained_by_drainer = false;
        return false;
      }
    }
    ++which;
  }
  return true;
}

void Drainer::forget_stream(Process::State& state, int which) {
  Stream& s = which == 0 ? state.out : state.err;
  if (s.fd < 0) return;
  ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, s.fd, nullptr);
  close_fd(s.fd);
  std::shared_ptr<Process::State> keep;  // released after the lock
  {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(state.drainer_id * 2 + which);
    if (it != entries_.end()) {
      keep = std::move(it->second);
      entries_.erase(it);
    }
  }
  if (state.out.fd < 0 && state.err.fd < 0) {
    state.reading = false;
    state.io_cv.notify_all();
  }
  // `keep` may hold the last reference; the caller still holds io_mutex of
  // the state, so it must not die here: the caller owns a reference too.
}

void Drainer::take_rest_locked(Process::State& state) {
  char buffer[16 * 1024];
  for (int which = 0; which < 2; ++which) {
    Stream& s = which == 0 ? state.out : state.err;
    // A bounded number of reads: a writer that goes on is the drainer's.
    for (int i = 0; i < 64 && s.fd >= 0; ++i) {
      pollfd p{s.fd, POLLIN, 0};
      if (::poll(&p, 1, 0) <= 0 || (p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) break;
      const ssize_t n = ::read(s.fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) break;
      if (n <= 0) {
        forget_stream(state, which);
        break;
      }
      detail::capture(s, state.options.capture_limit, buffer, static_cast<std::size_t>(n));
    }
  }
}

void Drainer::remove_locked(Process::State& state) {
  forget_stream(state, 0);
  forget_stream(state, 1);
}

void Drainer::run() {
  constexpr std::size_t kChunk = 64 * 1024;
  std::unique_ptr<char[]> buffer(new char[kChunk]);
  epoll_event events[64];
  while (true) {
    int n = ::epoll_wait(epoll_fd_, events, 64, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      logging::error(kTarget, "[Process] output drainer stopped: {}", errno_text(errno));
      return;
    }
    for (int i = 0; i < n; ++i) {
      const std::uint64_t key = events[i].data.u64;
      std::shared_ptr<Process::State> state;
      {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(key);
        if (it == entries_.end()) continue;  // stopped meanwhile
        state = it->second;
      }
      const int which = static_cast<int>(key & 1);
      std::lock_guard io(state->io_mutex);
      Stream& s = which == 0 ? state->out : state->err;
      if (s.fd < 0) continue;
      ssize_t r = ::read(s.fd, buffer.get(), kChunk);
      if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (r <= 0) {
        forget_stream(*state, which);
        continue;
      }
      detail::capture(s, state->options.capture_limit, buffer.get(), static_cast<std::size_t>(r));
    }
  }
}

// ---------------------------------------------------------------------------

namespace {

struct Pipe {
  int read = -1, write = -1;
  ~Pipe() {
    close_fd(read);
    close_fd(write);
  }
};

runtime::Result<void> make_pipe(Pipe& p, const std::string& program) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return runtime::Err("Failed to start " + program + ": " + errno_text(errno));
  }
  p.read = ensure_high_fd(fds[0]);
  p.write = ensure_high_fd(fds[1]);
  if (p.read < 0 || p.write < 0) {
    return runtime::Err("Failed to start " + program + ": " + errno_text(errno));
  }
  return {};
}

// The child's environment as "NAME=value" texts.
// `library_path` leads the LD_LIBRARY_PATH it would have otherwise.
runtime::Result<std::vector<std::string>> child_environment(const SpawnOptions& o, const std::string& library_path) {
  std::vector<std::string> env;
  if (!o.clear_env) {
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  }
  auto name_of = [](const std::string& entry) { return std::string_view(entry).substr(0, entry.find('=')); };
  auto remove = [&](std::string_view name) {
    std::erase_if(env, [&](const std::string& entry) { return name_of(entry) == name; });
  };
  for (const auto& name : o.unset_env) remove(name);
  for (const auto& [name, value] : o.set_env) {
    if (name.empty() || name.find('=') != std::string::npos || name.find('\0') != std::string::npos) {
      return runtime::Err("Invalid environment variable name: " + name);
    }
    remove(name);
    env.push_back(name + "=" + value);
  }
  if (!library_path.empty()) {
    constexpr std::string_view kName = "LD_LIBRARY_PATH";
    std::string value = library_path;
    for (const auto& entry : env)
      if (name_of(entry) == kName && entry.size() > kName.size() + 1) value += ":" + entry.substr(kName.size() + 1);
    remove(kName);
    env.push_back(std::string(kName) + "=" + value);
  }
  return env;
}

}  // namespace

runtime::Result<Process> Process::spawn(const std::vector<std::string>& argv, SpawnOptions options) {
  if (argv.empty() || argv.front().empty()) return runtime::Err("Failed to start: empty command");
  const std::string& program = argv.front();
  if (options.cancel.cancelled()) return runtime::Err("Failed to start " + program + ": cancelled");
  for (const auto& a : argv) {
    if (a.find('\0') != std::string::npos) {
      return runtime::Err("Failed to start " + program + ": argument contains a NUL byte");
    }
  }

  if (options.handed_fd.fd >= 0) {
    if (options.handed_fd.number < 3)
      return runtime::Err("Failed to start " + program + ": a descriptor handed on goes at 3 or above, not " +
                          std::to_string(options.handed_fd.number));
    if (::fcntl(options.handed_fd.fd, F_GETFD) < 0)
      return runtime::Err("Failed to start " + program + ": the descriptor to hand on: " + errno_text(errno));
  }

  std::vector<std::string> library_folders;
  std::string library_path;
  for (const auto& folder : options.library_folders) {
    std::error_code ec;
    if (folder.empty() || !std::filesystem::is_directory(folder, ec)) continue;
    library_folders.push_back(folder);
    library_path += (library_path.empty() ? "" : ":") + folder;
  }

  // Without changes the child gets our environment as it is, uncopied.
  const bool inherit_env = !options.clear_env && options.set_env.empty() && options.unset_env.empty() &&
                           library_path.empty();
  std::vector<std::string> env;
  if (!inherit_env) {
    auto made = child_environment(options, library_path);
    if (!made) return runtime::Err(made.error());
    env = std::move(*made);
  }

  std::string resolved = program;
  if (options.search_path && program.find('/') == std::string::npos) {
    std::optional<std::string> path_text;
    for (const auto& entry : env) {
      if (entry.rfind("PATH=", 0) == 0) path_text = entry.substr(5);
    }
    if (!path_text) {
      if (const char* ours = std::getenv("PATH")) path_text = ours;
    }
    auto found = path_text ? find_program(program, *path_text) : std::nullopt;
    if (!found) return runtime::Err("Failed to start " + program + ": program not found on PATH");
    resolved = found->string();
  }
  // Judged where every child starts, and started from what was judged
  // (platform/path_judge.h), so no road runs a program another user could
  // have swapped for theirs, before the check or after it. A relative path
  // names a file from the child's working folder, as execve would take it.
  JudgedPath judged = judge_path(resolved, JudgedKind::File, options.working_dir);
  if (judged.refusal)
    return runtime::Err("Failed to start " + program + ": another user could change it: " + *judged.refusal);
  if (!judged.passed()) return runtime::Err("Failed to start " + program + ": " + errno_text(judged.error));
  for (const auto& folder : library_folders)
    if (auto why = why_others_can_change_folder(folder))
      return runtime::Err("Failed to start " + program + ": another user could change its libraries: " + *why);

  std::vector<char*> argv_ptrs;
  argv_ptrs.reserve(argv.size() + 1);
  for (const auto& a : argv) argv_ptrs.push_back(const_cast<char*>(a.c_str()));
  argv_ptrs.push_back(nullptr);
  std::vector<char*> env_ptrs;
  if (!inherit_env) {
    env_ptrs.reserve(env.size() + 1);
    for (auto& e : env) env_ptrs.push_back(e.data());
    env_ptrs.push_back(nullptr);
  }

  auto state = std::make_shared<State>();
  state->options = std::move(options);
  const SpawnOptions& o = state->options;

  // Descriptors: all close-on-exec on our side; the child's copies on 0..2
  // are made by dup2, which clears the flag on the copy only.
  // One /dev/null for every child, opened once.
  static const int dev_null = ensure_high_fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (dev_null < 0) return runtime::Err("Failed to start " + program + ": cannot open /dev/null");

  Pipe in_pipe, out_pipe, err_pipe;
  if (o.stdin_mode == StdinMode::Pipe) {
    if (auto r = make_pipe(in_pipe, program); !r) return runtime::Err(r.error());
  }
  const bool want_out = o.on_stdout_line || o.capture_limit > 0;
  const bool want_err = o.on_stderr_line || o.capture_limit > 0;
  if (want_out) {
    if (auto r = make_pipe(out_pipe, program); !r) return runtime::Err(r.error());
  }
  if (want_err) {
    if (auto r = make_pipe(err_pipe, program); !r) return runtime::Err(r.error());
  }

  ChildPlan plan;
  plan.program = resolved.c_str();
  // The program runs as the entry it was judged as, in the folder judged
  // (execveat on that folder's descriptor, the name never a link; no one
  // else can change that folder's entries). Not from the file's own
  // descriptor: the kernel would name the process after the descriptor's
  // number ("7" in ps). A script's interpreter opens it again as
  // "/dev/fd/<folder>/<name>", so that folder stays open for it.
  plan.exec_fd = judged.folder.fd;
  plan.exec_name = judged.name.c_str();
  plan.exec_script = judged.script;
  plan.argv = argv_ptrs.data();
  plan.envp = inherit_env ? environ : env_ptrs.data();
  plan.working_dir = o.working_dir.empty() ? nullptr : o.working_dir.c_str();
  plan.fd_in = in_pipe.read >= 0 ? in_pipe.read : dev_null;
  plan.fd_out = out_pipe.write >= 0 ? out_pipe.write : dev_null;
  plan.fd_err = err_pipe.write >= 0 ? err_pipe.write : dev_null;
  plan.handed_fd = o.handed_fd.fd;
  plan.handed_as = o.handed_fd.number;
  plan.die_with_parent = o.die_with_parent;

  pid_t pid = -1;
  Supervised supervised;
  if (o.die_with_parent) {
    pid = start_supervised(plan, supervised);
  } else {
    pid = clone_child(plan);
  }
  if (pid < 0) return runtime::Err("Failed to start " + program + ": " + errno_text(-pid));
  if (plan.stage != Stage::None) {
    int wstatus = 0;
    while (!plan.supervised_failure && ::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    if (plan.stage == Stage::Chdir) {
      return runtime::Err("Failed to start " + program + ": cannot enter working folder " +
                          logging::quoted(o.working_dir) + ": " + errno_text(plan.err));
    }
    return runtime::Err("Failed to start " + program + ": " + errno_text(plan.err));
  }

  state->pid = pid;
  if (supervised.link) {
    state->link = std::move(supervised.link);
    state->status_fd = supervised.status_fd;
  } else {
    state->pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (state->pidfd >= 0) state->pidfd = ensure_high_fd(state->pidfd);
  }
  if (o.kill_on_exit) {
    register_group(pid);
    state->registered = true;
  }
  logging::debug(kTarget, "[Process] started {} (pid {})", logging::quoted(resolved), pid);

  // Our ends stay; the child's ends close with the Pipe guards.
  std::swap(state->stdin_fd, in_pipe.write);
  std::swap(state->out.fd, out_pipe.read);
  std::swap(state->err.fd, err_pipe.read);
  state->out.on_line = o.on_stdout_line;
  state->err.on_line = o.on_stderr_line;
  if (!state->start_reader(state)) {
    // Without a reader the child could block on a full pipe: give up on it.
    state->signal_group(SIGKILL);
    state->wait_exit(Clock::time_point::max());
    if (state->registered) unregister_group(pid);
    state->release_supervisor(false);
    return runtime::Err("Failed to start " + program + ": no thread left to read its output");
  }

  std::weak_ptr<State> weak = state;
  state->cancel_registration = o.cancel.on_cancel([weak] {
    if (auto s = weak.lock()) {
      s->cancelled = true;
      s->signal_group(SIGKILL);
    }
  });
  return Process(std::move(state));
}

Process::Process(Process&&) noexcept = default;

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    Process dropped(std::move(*this));
    state_ = std::move(other.state_);
  }
  return *this;
}

Process::~Process() {
  if (!state_) return;
  state_->cancel_registration = {};
  // A child that has exited and whose output has been read to its end needs
  // no signal: letting its supervisor go below takes what is left.
  bool finished = false;
  {
    std::lock_guard lock(state_->mutex);
    finished = state_->reaped;
  }
  if (finished) {
    std::lock_guard lock(state_->io_mutex);
    finished = !state_->reading;
  }
  if (!finished) state_->signal_group(SIGKILL);
  state_->wait_exit(Clock::time_point::max());
  state_->finish_io();
  {
    // Out of the exit handler's list before the pid can be taken again.
    std::lock_guard lock(state_->mutex);
    if (state_->registered) unregister_group(state_->pid);
    state_->registered = false;
  }
  state_->release_supervisor(false);
}

pid_t Process::pid() const { return state_ ? state_->pid : -1; }

std::optional<ExitStatus> Process::wait_for(std::chrono::milliseconds timeout) {
  if (!state_->wait_exit(deadline_after(timeout))) return std::nullopt;
  state_->finish_io();
  std::lock_guard lock(state_->mutex);
  return state_->status;
}

ExitStatus Process::wait() { return *wait_for(std::chrono::milliseconds::max()); }

std::optional<ExitStatus> Process::try_wait() { return wait_for(std::chrono::milliseconds(0)); }

bool Process::exited() const {
  if (!state_) return true;
  std::lock_guard lock(state_->mutex);
  return state_->try_reap_locked();
}

void Process::kill_tree() {
  if (state_) state_->signal_group(SIGKILL);
}

void Process::terminate_tree(std::chrono::milliseconds grace) {
  if (!state_) return;
  state_->signal_group(SIGTERM);
  state_->wait_exit(deadline_after(grace));
  // Members that outlived the leader, or ignored SIGTERM, go now.
  state_->signal_group(SIGKILL);
}

bool Process::cancelled() const { return state_ && state_->cancelled; }

bool Process::write_stdin(std::string_view data) {
  if (!state_) return false;
  std::lock_guard lock(state_->stdin_mutex);
  if (state_->stdin_fd < 0) return false;
  return write_without_sigpipe(state_->stdin_fd, data);
}

std::size_t Process::grow_stdin_pipe(std::size_t bytes) {
  if (!state_) return 0;
  std::lock_guard lock(state_->stdin_mutex);
  if (state_->stdin_fd < 0) return 0;
  const int wanted = static_cast<int>(std::min<std::size_t>(bytes, INT_MAX));
  (void)::fcntl(state_->stdin_fd, F_SETPIPE_SZ, wanted);  // beyond the limit it fails: keep what we have
  const int size = ::fcntl(state_->stdin_fd, F_GETPIPE_SZ);
  return size > 0 ? static_cast<std::size_t>(size) : 0;
}

void Process::close_stdin() {
  if (!state_) return;
  std::lock_guard lock(state_->stdin_mutex);
  close_fd(state_->stdin_fd);
}

std::string Process::stdout_text() const {
  std::lock_guard lock(state_->io_mutex);
  return state_->reading ? std::string() : state_->out.captured;
}

std::string Process::stderr_text() const {
  std::lock_guard lock(state_->io_mutex);
  return state_->reading ? std::string() : state_->err.captured;
}

bool Process::stdout_truncated() const {
  std::lock_guard lock(state_->io_mutex);
  return !state_->reading && state_->out.truncated;
}

bool Process::stderr_truncated() const {
  std::lock_guard lock(state_->io_mutex);
  return !state_->reading && state_->err.truncated;
}

void Process::detach() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->registered) unregister_group(state_->pid);
    state_->registered = false;
  }
  auto state = std::move(state_);
  state->release_supervisor(true);
  try {
    std::thread([state] {
      state->wait_exit(Clock::time_point::max());
      state->finish_io();
    }).detach();
  } catch (const std::system_error& e) {
    // No thread to reap it: the child runs on and stays a zombie until we exit.
    logging::warn(kTarget, "[Process] pid {} left unreaped: {}", state->pid, e.what());
  }
}

std::string start_failure_reason(std::string_view error, std::string_view program) {
  const std::string prefix = "Failed to start " + std::string(program) + ": ";
  if (error.starts_with(prefix)) error.remove_prefix(prefix.size());
  return std::string(error);
}

runtime::Result<CapturedRun> run_captured(const std::vector<std::string>& argv,
                                          SpawnOptions options,
                                          std::chrono::milliseconds timeout) {
  auto child = Process::spawn(argv, std::move(options));
  if (!child) return runtime::Err(child.error());
  CapturedRun run;
  auto status = child->wait_for(timeout);
  if (!status) {
    logging::debug(kTarget, "[Process] {} timed out, killing its tree", logging::quoted(argv.front()));
    run.timed_out = true;
    child->kill_tree();
    status = child->wait();
  }
  run.status = *status;
  run.cancelled = child->cancelled();
  run.stdout_text = child->stdout_text();
  run.stderr_text = child->stderr_text();
  return run;
}

}  // namespace platform
