#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "platform/path_search.h"
#include "runtime/log.h"

extern char** environ;

namespace platform {

namespace {

constexpr std::string_view kTarget = "platform::process";
using Clock = std::chrono::steady_clock;

std::string errno_text(int err) { return std::strerror(err); }

// Moves a descriptor above 2 so that the child's dup2 onto 0..2 can never
// clobber another of the descriptors it still has to place.
int ensure_high_fd(int fd) {
  if (fd < 0 || fd > 2) return fd;
  int high = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return high;
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// ---------------------------------------------------------------------------
// Process groups to kill at exit.

struct Registry {
  std::mutex mutex;
  std::set<pid_t> groups;
};

Registry& registry() {
  static auto* r = new Registry();  // never destroyed: the exit handler uses it
  return *r;
}

void register_group(pid_t pgid) {
  static std::once_flag once;
  std::call_once(once, [] { std::atexit([] { kill_all_children(); }); });
  std::lock_guard lock(registry().mutex);
  registry().groups.insert(pgid);
}

void unregister_group(pid_t pgid) {
  std::lock_guard lock(registry().mutex);
  registry().groups.erase(pgid);
}

// ---------------------------------------------------------------------------
// The spawner thread.
//
// The parent-death signal fires when the *thread* that created the child
// ends, not the process. Children that must die with us are therefore created
// on one thread that lives as long as the process, with every signal blocked
// (the child resets its mask before exec).

class Spawner {
 public:
  static Spawner& instance() {
    static auto* s = new Spawner();  // never destroyed; its thread never ends
    return *s;
  }

  void run(const std::function<void()>& fn) {
    if (std::this_thread::get_id() == thread_id_) {
      fn();
      return;
    }
    Job job{&fn};
    std::unique_lock lock(mutex_);
    jobs_.push_back(&job);
    cv_.notify_all();
    cv_.wait(lock, [&] { return job.done; });
  }

 private:
  struct Job {
    const std::function<void()>* fn;
    bool done = false;
  };

  Spawner() {
    std::thread t([this] {
      sigset_t all;
      sigfillset(&all);
      pthread_sigmask(SIG_SETMASK, &all, nullptr);
      std::unique_lock lock(mutex_);
      while (true) {
        cv_.wait(lock, [&] { return !jobs_.empty(); });
        Job* job = jobs_.front();
        jobs_.pop_front();
        lock.unlock();
        (*job->fn)();
        lock.lock();
        job->done = true;
        cv_.notify_all();
      }
    });
    thread_id_ = t.get_id();
    t.detach();
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Job*> jobs_;
  std::thread::id thread_id_;
};

// ---------------------------------------------------------------------------
// Creating the child.
//
// clone(CLONE_VM | CLONE_VFORK) like posix_spawn: the child borrows our memory
// until execve, so it runs only system calls on data prepared beforehand, and
// we stay suspended until it has exec'd or failed. A failure is written into
// `err`/`stage`, which we read once clone returns.

enum class Stage { None, Chdir, Exec };

struct ChildPlan {
  const char* program = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* working_dir = nullptr;
  int fd_in = -1, fd_out = -1, fd_err = -1;
  bool die_with_parent = true;
  pid_t parent_pid = 0;
  // Only with fork (sanitizer builds): the child reports failure through
  // this close-on-exec pipe, as it does not share our memory.
  int report_fd = -1;
  // Written by the child on failure.
  int err = 0;
  Stage stage = Stage::None;
  // A supervisor reported that the start failed (its child is reaped).
  bool supervised_failure = false;
};

// The child runs on a borrowed stack: AddressSanitizer must keep out of it
// (it would take that stack for heap memory).
#define VELMORA_CHILD_CODE __attribute__((no_sanitize_address))

[[noreturn]] VELMORA_CHILD_CODE void child_fail(ChildPlan* plan, Stage stage) {
  plan->err = errno;
  plan->stage = stage;
  if (plan->report_fd >= 0) {
    int report[2] = {static_cast<int>(stage), plan->err};
    [[maybe_unused]] auto n = ::write(plan->report_fd, report, sizeof report);
  }
  ::_exit(127);
}

VELMORA_CHILD_CODE int child_main(void* arg) {
  auto* plan = static_cast<ChildPlan*>(arg);
  // A clean signal state for the new program: default dispositions (an
  // ignored SIGPIPE would otherwise survive exec), nothing blocked.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  }
  ::setsid();  // own session and group: no controlling terminal
  if (plan->die_with_parent) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != plan->parent_pid) ::_exit(127);  // parent already gone
  }
  ::dup2(plan->fd_in, 0);
  ::dup2(plan->fd_out, 1);
  ::dup2(plan->fd_err, 2);
  if (plan->working_dir != nullptr && ::chdir(plan->working_dir) != 0) child_fail(plan, Stage::Chdir);
  if (plan->report_fd >= 3) {
    if (plan->report_fd > 3) ::syscall(SYS_close_range, 3u, static_cast<unsigned>(plan->report_fd - 1), 0u);
    ::syscall(SYS_close_range, static_cast<unsigned>(plan->report_fd + 1), ~0u, 0u);
  } else {
    ::syscall(SYS_close_range, 3u, ~0u, 0u);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(plan->program, plan->argv, plan->envp);
  child_fail(plan, Stage::Exec);
}

// Returns the child's pid, or -errno. Runs on the calling thread with all
// signals blocked around the clone.
#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer cannot follow a child that shares our memory: use fork
// there, with the failure reported through a pipe.
pid_t clone_child(ChildPlan& plan) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return -errno;
  plan.report_fd = ensure_high_fd(fds[1]);
  int read_fd = ensure_high_fd(fds[0]);
  plan.parent_pid = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) child_main(&plan);
  int fork_errno = errno;
  ::close(plan.report_fd);
  if (pid > 0) {
    int report[2] = {0, 0};
    ssize_t n;
    while ((n = ::read(read_fd, report, sizeof report)) < 0 && errno == EINTR) {
    }
    if (n == static_cast<ssize_t>(sizeof report)) {
      plan.stage = static_cast<Stage>(report[0]);
      plan.err = report[1];
    }
  }
  ::close(read_fd);
  return pid < 0 ? -fork_errno : pid;
}
char* child_stack() { return nullptr; }
#else
constexpr std::size_t kChildStackSize = 64 * 1024;

// The borrowed stack of this thread's children. Made before a supervisor is
// forked, so the supervisor never allocates.
char* child_stack() {
  thread_local std::unique_ptr<char[]> stack(new char[kChildStackSize]);
  return stack.get();
}

pid_t clone_child(ChildPlan& plan) {
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  plan.parent_pid = ::getpid();
  char* top = child_stack() + kChildStackSize;
  top = reinterpret_cast<char*>(reinterpret_cast<std::uintptr_t>(top) & ~std::uintptr_t{15});
  pid_t pid = ::clone(child_main, top, CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
  int clone_errno = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return pid < 0 ? -clone_errno : pid;
}
#endif


// ---------------------------------------------------------------------------
// The supervisor: the Linux stand-in for a job object that kills everything
// in it when it closes.
//
// A child that must die with us is not started by us directly but by a small
// supervisor process of its own, forked from the spawner thread. The
// supervisor is a child subreaper, so every descendant of the child that
// loses its parent (a shell's `sleep 1000 &`, a daemon that forks twice,
// one that calls setsid) becomes its child instead of init's. It holds the
// read end of a control pipe whose write end only we have: when we end, in
// any way, SIGKILL included, the pipe reaches its end and the supervisor
// kills the child's group and every descendant it has adopted, over and over
// until none is left, then exits. The same happens when the Process object
// is destroyed (we close the pipe).
//
// The supervisor learns of the child's exit through SIGCHLD (a signalfd) and
// reports it on a status pipe, but leaves the child unreaped until it exits
// itself: the child's pid, which is its group id, can then never be reused
// while we may still signal the group.
//
// Forked from a threaded program, the supervisor runs system calls only: no
// allocation, no lock, no library state.

enum class Report : int { Started = 1, Failed = 2, Exited = 3 };
struct ReportMessage {
  Report kind;
  int a;  // Started: pid; Failed: stage; Exited: code (-1 when signalled)
  int b;  // Failed: errno; Exited: signal
};
constexpr char kKillTree = 'K';
constexpr char kDetach = 'D';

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

// One command byte to a supervisor; one that has gone needs none.
void write_to_supervisor(int fd, char command) { (void)write_without_sigpipe(fd, std::string_view(&command, 1)); }

VELMORA_CHILD_CODE bool write_report(int fd, Report kind, int a, int b) {
  ReportMessage m{kind, a, b};
  for (;;) {
    ssize_t n = ::write(fd, &m, sizeof m);
    if (n == static_cast<ssize_t>(sizeof m)) return true;
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

// The supervisor's own children, read from /proc; at most `max`.
VELMORA_CHILD_CODE int list_children(pid_t self, pid_t* out, int max) {
  char path[64] = "/proc/self/task/";
  char digits[16];
  int nd = 0;
  for (pid_t v = self; v > 0 && nd < 15; v /= 10) digits[nd++] = static_cast<char>('0' + v % 10);
  std::size_t len = 16;
  while (nd > 0) path[len++] = digits[--nd];
  const char tail[] = "/children";
  for (std::size_t i = 0; i < sizeof tail; ++i) path[len++] = tail[i];
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buf[4096];
  int count = 0;
  long value = -1;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] >= '0' && buf[i] <= '9') {
        value = (value < 0 ? 0 : value * 10) + (buf[i] - '0');
      } else if (value >= 0) {
        if (count < max) out[count++] = static_cast<pid_t>(value);
        value = -1;
      }
    }
  }
  if (value >= 0 && count < max) out[count++] = static_cast<pid_t>(value);
  ::close(fd);
  return count;
}

// Kills the child's group and every adopted descendant until none is left,
// then reaps the child.
VELMORA_CHILD_CODE void kill_everything(pid_t self, pid_t child) {
  pid_t kids[512];
  // Once the child has died its own children are ours (we are their
  // subreaper); each round below kills what we hold, reaps it, and so takes
  // in the next generation.
  ::kill(-child, SIGKILL);
  siginfo_t si{};
  while (::waitid(P_PID, static_cast<id_t>(child), &si, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  for (;;) {
    ::kill(-child, SIGKILL);
    const int n = list_children(self, kids, 512);
    bool others = false;
    for (int i = 0; i < n; ++i) {
      if (kids[i] == child) continue;
      others = true;
      ::kill(kids[i], SIGKILL);
    }
    for (int i = 0; i < n; ++i) {
      if (kids[i] == child) continue;
      while (::waitpid(kids[i], nullptr, 0) < 0 && errno == EINTR) {
      }
    }
    if (!others) break;
  }
  while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// Reaps adopted descendants that have exited; the child stays unreaped.
VELMORA_CHILD_CODE void reap_adopted(pid_t self, pid_t child) {
  pid_t kids[512];
  const int n = list_children(self, kids, 512);
  for (int i = 0; i < n; ++i)
    if (kids[i] != child) ::waitpid(kids[i], nullptr, WNOHANG);
}

VELMORA_CHILD_CODE void close_all_except(int a, int b, int c) {
  int keep[3] = {a, b, c};
  // Sort the three.
  for (int i = 0; i < 3; ++i)
    for (int j = i + 1; j < 3; ++j)
      if (keep[j] < keep[i]) {
        int t = keep[i];
        keep[i] = keep[j];
        keep[j] = t;
      }
  unsigned from = 0;
  for (int k : keep) {
    if (k < 0) continue;
    if (static_cast<unsigned>(k) > from) ::syscall(SYS_close_range, from, static_cast<unsigned>(k - 1), 0u);
    from = static_cast<unsigned>(k) + 1;
  }
  ::syscall(SYS_close_range, from, ~0u, 0u);
}

// Every call the supervisor makes from here on, made once while nothing is
// released yet, so no symbol is looked up lazily after the release below.
VELMORA_CHILD_CODE void resolve_calls_early(pid_t self) {
  pid_t none[1];
  (void)list_children(self, none, 1);  // open, read, close
  ::poll(nullptr, 0, 0);
  siginfo_t si{};
  ::waitid(P_PID, static_cast<id_t>(self), &si, WEXITED | WNOHANG | WNOWAIT);
  ::waitpid(self, nullptr, WNOHANG);
  ::kill(self, 0);
  ::syscall(SYS_getpid);
  ::madvise(nullptr, 0, MADV_DONTNEED);
}

// The supervisor is a copy of our whole memory, and each page we write after
// the fork would be kept twice for as long as it lives. It needs none of it:
// the heap and the large anonymous areas (other threads' stacks, allocator
// arenas) are given back, leaving its own stack and the libraries' data.
VELMORA_CHILD_CODE void release_inherited_memory() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizer runtimes live in such areas (shadow memory, their
  // allocators): giving them back would pull the ground from under the
  // supervisor. Sanitizer builds keep the copy.
  return;
#endif
  const auto sp = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  const int fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  constexpr std::uintptr_t kLarge = 1u << 20;
  char buf[8192];
  std::size_t have = 0;
  for (;;) {
    ssize_t n = ::read(fd, buf + have, sizeof buf - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    have += static_cast<std::size_t>(n);
    std::size_t start_of_line = 0;
    for (std::size_t i = 0; i < have; ++i) {
      if (buf[i] != '\n') continue;
      // "start-end perms offset dev inode [path]"
      const char* line = buf + start_of_line;
      const std::size_t len = i - start_of_line;
      start_of_line = i + 1;
      std::uintptr_t lo = 0, hi = 0;
      std::size_t k = 0;
      auto hex = [&](std::uintptr_t& out) {
        while (k < len) {
          const char c = line[k];
          int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
          if (v < 0) break;
          out = out * 16 + static_cast<std::uintptr_t>(v);
          ++k;
        }
      };
      hex(lo);
      if (k >= len || line[k] != '-') continue;
      ++k;
      hex(hi);
      if (k + 5 > len) continue;
      const char* perms = line + k + 1;
      if (perms[0] != 'r' || perms[1] != 'w' || perms[3] != 'p') continue;
      // The path is the sixth field; none for an anonymous area.
      std::size_t field = 0, j = k;
      for (; j < len && field < 5; ++field) {
        while (j < len && line[j] == ' ') ++j;
        while (j < len && line[j] != ' ') ++j;
      }
      while (j < len && line[j] == ' ') ++j;
      const char* path = line + j;
      const std::size_t path_len = len - j;
      const bool heap = path_len == 6 && path[0] == '[' && path[1] == 'h' && path[5] == ']';
      if (path_len != 0 && !heap) continue;
      if (sp >= lo && sp < hi) continue;  // our own stack
      if (!heap && hi - lo < kLarge) continue;  // small anonymous areas may be a library's data
      ::madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_DONTNEED);
    }
    // Keep the unfinished line for the next read.
    for (std::size_t i = start_of_line; i < have; ++i) buf[i - start_of_line] = buf[i];
    have -= start_of_line;
    if (have == sizeof buf) have = 0;  // a line longer than the buffer: skip it
  }
  ::close(fd);
}

[[noreturn]] VELMORA_CHILD_CODE void supervisor_main(ChildPlan& plan, int status_fd, int control_fd) {
  // Keep out of the terminal's signals and our group's; every signal stays
  // blocked (inherited from the spawner thread).
  ::setsid();
  ::prctl(PR_SET_NAME, "job-supervisor");  // in ps and top, never taken for the application
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  sigset_t chld;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  const int sig_fd = ::signalfd(-1, &chld, SFD_CLOEXEC | SFD_NONBLOCK);
  const pid_t self = ::getpid();
  const pid_t child = clone_child(plan);
  if (child < 0 || plan.stage != Stage::None) {
    write_report(status_fd, Report::Failed, child < 0 ? static_cast<int>(Stage::None) : static_cast<int>(plan.stage),
                 child < 0 ? -child : plan.err);
    if (child > 0) ::waitpid(child, nullptr, 0);
    ::_exit(0);
  }
  write_report(status_fd, Report::Started, child, 0);
  close_all_except(status_fd, control_fd, sig_fd);
  resolve_calls_early(self);
  release_inherited_memory();
  bool exit_reported = false, detached = false, control_open = true;
  for (;;) {
    pollfd p[2] = {{sig_fd, POLLIN, 0}, {control_open ? control_fd : -1, POLLIN, 0}};
    // Without a signalfd, look at the child every 50 ms.
    if (::poll(p, 2, sig_fd >= 0 ? -1 : 50) < 0 && errno != EINTR) {
      kill_everything(self, child);
      ::_exit(1);
    }
    if (sig_fd >= 0 && (p[0].revents & POLLIN)) {
      signalfd_siginfo info[8];
      while (::read(sig_fd, info, sizeof info) > 0) {
      }
    }
    reap_adopted(self, child);
    if (!exit_reported) {
      siginfo_t si{};
      if (::waitid(P_PID, static_cast<id_t>(child), &si, WEXITED | WNOHANG | WNOWAIT) == 0 && si.si_pid == child) {
        exit_reported = true;
        if (si.si_code == CLD_EXITED)
          write_report(status_fd, Report::Exited, si.si_status, 0);
        else
          write_report(status_fd, Report::Exited, -1, si.si_status);
      }
    }
    if (detached && exit_reported) {
      ::waitpid(child, nullptr, 0);
      ::_exit(0);
    }
    if (control_open && (p[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      char cmd[16];
      ssize_t n = ::read(control_fd, cmd, sizeof cmd);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // Our parent let go of us: it ended, or the Process was destroyed.
        if (!detached) {
          kill_everything(self, child);
          ::_exit(0);
        }
        control_open = false;
        continue;
      }
      for (ssize_t i = 0; i < n; ++i) {
        if (cmd[i] == kKillTree) {
          ::kill(-child, SIGKILL);
          pid_t kids[512];
          const int k = list_children(self, kids, 512);
          for (int j = 0; j < k; ++j)
            if (kids[j] != child) ::kill(kids[j], SIGKILL);
        } else if (cmd[i] == kDetach) {
          detached = true;
        }
      }
      if (detached && exit_reported) {
        ::waitpid(child, nullptr, 0);
        ::_exit(0);
      }
    }
  }
}

struct Supervised {
  pid_t supervisor = -1;
  pid_t child = -1;
  int status_fd = -1;
  int control_fd = -1;
};

// Runs on the spawner thread. Returns the child's pid or -errno; on a
// failure after the fork, `plan.stage`/`plan.err` say why.
pid_t start_supervised(ChildPlan& plan, Supervised& out) {
  int status[2], control[2];
  if (::pipe2(status, O_CLOEXEC) != 0) return -errno;
  if (::pipe2(control, O_CLOEXEC) != 0) {
    const int err = errno;
    ::close(status[0]);
    ::close(status[1]);
    return -err;
  }
  for (int* fd : {&status[0], &status[1], &control[0], &control[1]}) *fd = ensure_high_fd(*fd);
  (void)child_stack();  // allocated here, never in the supervisor
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  const pid_t sup = ::fork();  // the sanitizers must see the fork
#else
  // Without the fork handlers: the supervisor uses no library state they
  // would prepare, and taking every allocator lock for each child is waste.
  const pid_t sup = ::_Fork();
#endif
  if (sup == 0) supervisor_main(plan, status[1], control[0]);
  const int fork_errno = errno;
  ::close(status[1]);
  ::close(control[0]);
  if (sup < 0) {
    ::close(status[0]);
    ::close(control[1]);
    return -fork_errno;
  }
  ReportMessage m{};
  ssize_t n;
  while ((n = ::read(status[0], &m, sizeof m)) < 0 && errno == EINTR) {
  }
  if (n != static_cast<ssize_t>(sizeof m) || m.kind != Report::Started) {
    if (n == static_cast<ssize_t>(sizeof m) && m.kind == Report::Failed) {
      plan.stage = static_cast<Stage>(m.a);
      plan.err = m.b;
    }
    ::close(status[0]);
    ::close(control[1]);
    while (::waitpid(sup, nullptr, 0) < 0 && errno == EINTR) {
    }
    if (plan.stage == Stage::None) return n == static_cast<ssize_t>(sizeof m) ? -plan.err : -ECHILD;
    plan.supervised_failure = true;
    return 1;  // a pid-like value; the caller looks at plan.stage
  }
  out.supervisor = sup;
  out.child = m.a;
  out.status_fd = status[0];
  out.control_fd = control[1];
  ::fcntl(out.control_fd, F_SETFL, O_NONBLOCK);
  return m.a;
}

// ---------------------------------------------------------------------------
// Line splitting of one output stream.

class LineSplitter {
 public:
  LineSplitter(const LineCallback& cb, bool cr_ends_line, std::size_t max_line)
      : cb_(cb), cr_ends_line_(cr_ends_line), max_line_(max_line == 0 ? (1u << 20) : max_line) {}

  void feed(const char* data, std::size_t n) {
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
      if (*data == '\r') skip_lf_ = true;
      else if (!cr_ends_line_ && !pending_.empty() && pending_.back() == '\r') pending_.pop_back();
      ++data;
      emit();
    }
  }

  void finish() {
    if (!pending_.empty()) emit();
  }

 private:
  void emit() {
    try {
      cb_(pending_);
    } catch (const std::exception& e) {
      logging::warn(kTarget, "[Process] line callback failed: {}", e.what());
    } catch (...) {
      logging::warn(kTarget, "[Process] line callback failed");
    }
    pending_.clear();
  }

  const LineCallback& cb_;
  bool cr_ends_line_;
  std::size_t max_line_;
  std::string pending_;
  bool skip_lf_ = false;
};

bool is_infinite(std::chrono::milliseconds timeout) {
  return timeout >= std::chrono::hours(24 * 365 * 100);
}

Clock::time_point deadline_after(std::chrono::milliseconds timeout) {
  return is_infinite(timeout) ? Clock::time_point::max() : Clock::now() + timeout;
}

}  // namespace

namespace detail {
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
void capture(Stream& s, std::size_t limit, const char* data, std::size_t count) {
  if (limit == 0) return;
  const std::size_t keep = std::min(count, limit - std::min(limit, s.captured.size()));
  s.captured.append(data, keep);
  if (keep < count) s.truncated = true;
}
}  // namespace detail
using detail::Stream;

// ---------------------------------------------------------------------------

std::string ExitStatus::describe() const {
  if (signal == 0) return "exit code " + std::to_string(code);
  const char* name = ::sigdescr_np(signal);
  return "signal " + std::to_string(signal) + (name ? std::string(" (") + name + ")" : "");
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
  // A supervised child: its supervisor, the pipe of its reports, and the
  // pipe whose end lets the supervisor kill what is left.
  pid_t supervisor = -1;
  int status_fd = -1;
  int control_fd = -1;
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
    close_fd(control_fd);
    close_fd(stdin_fd);
    close_fd(stop_fd);
  }

  void signal_group(int sig) {
    std::lock_guard lock(mutex);
    if (group_gone) return;
    // While the child is unreaped its pid (the group id) cannot be reused;
    // a supervised child stays unreaped until we let its supervisor go.
    if (::kill(-pid, sig) != 0 && errno == ESRCH) {
      if (reaped && supervisor < 0) group_gone = true;
      // Not reaped yet: the leader is a zombie outside the group's signals.
    }
    if (sig == SIGKILL && control_fd >= 0) {
      // Descendants that left the group are the supervisor's to kill.
      write_to_supervisor(control_fd, kKillTree);
    }
  }

  // Lets the supervisor go: it kills whatever is left of the tree (or, for a
  // detached child, waits for it alone) and exits; then it is reaped here.
  void release_supervisor(bool detach) {
    pid_t sup;
    {
      std::lock_guard lock(mutex);
      if (supervisor < 0 || control_fd < 0) return;
      if (detach) write_to_supervisor(control_fd, kDetach);
      close_fd(control_fd);
      sup = supervisor;
    }
    if (detach) return;  // reaped by the detached waiter
    while (::waitpid(sup, nullptr, 0) < 0 && errno == EINTR) {
    }
    std::lock_guard lock(mutex);
    supervisor = -1;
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
runtime::Result<std::vector<std::string>> child_environment(const SpawnOptions& o) {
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

  // Without changes the child gets our environment as it is, uncopied.
  const bool inherit_env = !options.clear_env && options.set_env.empty() && options.unset_env.empty();
  std::vector<std::string> env;
  if (!inherit_env) {
    auto made = child_environment(options);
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
  plan.argv = argv_ptrs.data();
  plan.envp = inherit_env ? environ : env_ptrs.data();
  plan.working_dir = o.working_dir.empty() ? nullptr : o.working_dir.c_str();
  plan.fd_in = in_pipe.read >= 0 ? in_pipe.read : dev_null;
  plan.fd_out = out_pipe.write >= 0 ? out_pipe.write : dev_null;
  plan.fd_err = err_pipe.write >= 0 ? err_pipe.write : dev_null;
  plan.die_with_parent = o.die_with_parent;

  pid_t pid = -1;
  Supervised supervised;
  if (o.die_with_parent) {
    Spawner::instance().run([&] { pid = start_supervised(plan, supervised); });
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
  if (supervised.supervisor > 0) {
    state->supervisor = supervised.supervisor;
    state->status_fd = supervised.status_fd;
    state->control_fd = supervised.control_fd;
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
    state->release_supervisor(false);
    if (state->registered) unregister_group(pid);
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
  state_->signal_group(SIGKILL);
  state_->wait_exit(Clock::time_point::max());
  state_->finish_io();
  state_->release_supervisor(false);
  std::lock_guard lock(state_->mutex);
  if (state_->registered) unregister_group(state_->pid);
  state_->registered = false;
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
  const pid_t sup = state->supervisor;
  state->release_supervisor(true);
  try {
    std::thread([state, sup] {
      state->wait_exit(Clock::time_point::max());
      state->finish_io();
      if (sup > 0) {
        while (::waitpid(sup, nullptr, 0) < 0 && errno == EINTR) {
        }
      }
    }).detach();
  } catch (const std::system_error& e) {
    // No thread to reap it: the child runs on and stays a zombie until we exit.
    logging::warn(kTarget, "[Process] pid {} left unreaped: {}", state->pid, e.what());
  }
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

void kill_all_children() {
  std::lock_guard lock(registry().mutex);
  for (pid_t pgid : registry().groups) ::kill(-pgid, SIGKILL);
}

}  // namespace platform
