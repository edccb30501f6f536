#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <linux/futex.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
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
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "platform/path_search.h"
#include "platform/raw_syscall.h"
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
// Creating the child.
//
// clone(CLONE_VM) like posix_spawn: the child borrows our memory until
// execve, so it makes only raw system calls on data prepared beforehand. A
// child started directly is made with CLONE_VFORK: its creator stays
// suspended until it has exec'd or failed. A supervised one is waited for by
// the thread that asked for it, through a word the kernel clears at the
// exec (see the supervisor). A failure is written into `err`/`stage`, which
// is read once the child has left our memory.

enum class Stage { None, Chdir, Exec };

struct ChildPlan {
  const char* program = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* working_dir = nullptr;
  int fd_in = -1, fd_out = -1, fd_err = -1;
  bool die_with_parent = true;
  pid_t parent_pid = 0;
  // Only with fork (ThreadSanitizer builds): the child reports failure
  // through this close-on-exec pipe, as it does not share our memory.
  int report_fd = -1;
  // Written by the child on failure.
  int err = 0;
  Stage stage = Stage::None;
  // A supervisor reported that the start failed (its child is reaped).
  bool supervised_failure = false;
  // A supervisor that shares our memory starts the child without waiting
  // for its exec; the kernel keeps these two words (CLONE_PARENT_SETTID,
  // CLONE_CHILD_SETTID and CLONE_CHILD_CLEARTID): the child's pid, written
  // before the child runs, and a word that is cleared, with a wake-up of
  // its waiters, once the child has left our memory (exec'd or ended).
  int child_pid = 0;
  int in_our_memory = -1;
  int clone_err = 0;  // the supervisor could not start the child
};

[[noreturn]] VELMORA_SHARED_MEMORY_CODE void raw_exit(int code) {
  for (;;) raw::sys(SYS_exit_group, code);
}

// A negative system-call result, as the errno it carries.
VELMORA_SHARED_MEMORY_CODE int errno_of(long result) { return static_cast<int>(-result); }

[[noreturn]] VELMORA_SHARED_MEMORY_CODE void child_fail(ChildPlan* plan, Stage stage, long result) {
  plan->err = errno_of(result);
  plan->stage = stage;
  if (plan->report_fd >= 0) {
    int report[2] = {static_cast<int>(stage), plan->err};
    raw::sys(SYS_write, plan->report_fd, report, sizeof report);
  }
  raw_exit(127);
}

VELMORA_SHARED_MEMORY_CODE void close_from(unsigned first, unsigned last) {
  raw::sys(SYS_close_range, first, last, 0);
}

VELMORA_SHARED_MEMORY_CODE int child_main(void* arg) {
  auto* plan = static_cast<ChildPlan*>(arg);
  // A clean signal state for the new program: default dispositions (an
  // ignored SIGPIPE would otherwise survive exec), nothing blocked. The
  // kernel's sigaction record: handler SIG_DFL, no flags, an empty mask.
  const long default_action[4] = {0, 0, 0, 0};
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) raw::sys(SYS_rt_sigaction, sig, default_action, nullptr, 8);
  }
  raw::sys(SYS_setsid);  // own session and group: no controlling terminal
  if (plan->die_with_parent) {
    raw::sys(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL);
    if (raw::sys(SYS_getppid) != plan->parent_pid) raw_exit(127);  // parent already gone
  }
  // Every descriptor of the plan is above 2 (ensure_high_fd).
  raw::sys(SYS_dup3, plan->fd_in, 0, 0);
  raw::sys(SYS_dup3, plan->fd_out, 1, 0);
  raw::sys(SYS_dup3, plan->fd_err, 2, 0);
  if (plan->working_dir != nullptr) {
    const long r = raw::sys(SYS_chdir, plan->working_dir);
    if (r < 0) child_fail(plan, Stage::Chdir, r);
  }
  if (plan->report_fd >= 3) {
    if (plan->report_fd > 3) close_from(3u, static_cast<unsigned>(plan->report_fd - 1));
    close_from(static_cast<unsigned>(plan->report_fd + 1), ~0u);
  } else {
    close_from(3u, ~0u);
  }
  const unsigned long none = 0;
  raw::sys(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, 8);
  const long r = raw::sys(SYS_execve, plan->program, plan->argv, plan->envp);
  child_fail(plan, Stage::Exec, r);
}

// Starts a child from the calling thread; returns its pid, or -errno. Every
// signal is blocked around the clone.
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
  plan.report_fd = -1;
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
#else
constexpr std::size_t kChildStackSize = 64 * 1024;

// The top of a borrowed stack, aligned as the ABI asks.
char* stack_top(char* base, std::size_t size) {
  return reinterpret_cast<char*>((reinterpret_cast<std::uintptr_t>(base) + size) & ~std::uintptr_t{15});
}

pid_t clone_child(ChildPlan& plan) {
  // The borrowed stack of this thread's children.
  thread_local std::unique_ptr<char[]> stack(new char[kChildStackSize]);
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  plan.parent_pid = ::getpid();
  pid_t pid = ::clone(child_main, stack_top(stack.get(), kChildStackSize), CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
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
// supervisor process of its own. The supervisor
// is a child subreaper, so every descendant of the child that loses its
// parent (a shell's `sleep 1000 &`, a daemon that forks twice, one that calls
// setsid) becomes its child instead of init's. It holds one end of a control
// socket whose other end only we have: when we end, in any way, SIGKILL
// included, the socket reaches its end and the supervisor kills the child's
// group and every descendant it has adopted, over and over until none is
// left, then exits. The same happens when the Process object is destroyed
// (we close our end).
//
// The supervisor learns of the child's exit through SIGCHLD (a signalfd) and
// reports it on a status pipe, but leaves the child unreaped until it exits
// itself: the child's pid, which is its group id, can then never be reused
// while we may still signal the group.
//
// The supervisor is made with clone(CLONE_VM): a process of its own (its own
// descriptors, signal dispositions, session and parent-death relations) that
// shares our memory instead of copying it. Starting one costs about what a
// thread costs, and it holds no copy of our pages. It runs on a stack of its
// own and makes raw system calls only: it keeps the thread pointer of the
// thread that made it, whose storage may be gone by then, and never touches
// it. Every signal stays blocked in it. ThreadSanitizer builds fork it
// instead, as that sanitizer cannot follow a process that shares our memory.
//
// Once we let it go it kills what is left and exits on its own; the shared
// drainer thread reaps it then, and only then is its stack ours again.

enum class Report : int { Started = 1, Failed = 2, Exited = 3 };
struct ReportMessage {
  Report kind;
  int a;  // Started: pid; Failed: stage; Exited: code (-1 when signalled)
  int b;  // Failed: errno; Exited: signal
};
constexpr char kKillTree = 'K';
constexpr char kDetach = 'D';

VELMORA_SHARED_MEMORY_CODE bool write_report(int fd, Report kind, int a, int b) {
  ReportMessage m{kind, a, b};
  for (;;) {
    const long n = raw::sys(SYS_write, fd, &m, sizeof m);
    if (n == static_cast<long>(sizeof m)) return true;
    if (n == -EINTR) continue;
    return false;
  }
}

VELMORA_SHARED_MEMORY_CODE void wait_for_pid(pid_t pid) {
  while (raw::sys(SYS_wait4, pid, nullptr, 0, nullptr) == -EINTR) {
  }
}

// The supervisor's own children, read from /proc; at most `max`.
VELMORA_SHARED_MEMORY_CODE int list_children(pid_t self, pid_t* out, int max) {
  char path[64] = "/proc/self/task/";
  char digits[16];
  int nd = 0;
  for (pid_t v = self; v > 0 && nd < 15; v /= 10) digits[nd++] = static_cast<char>('0' + v % 10);
  std::size_t len = 16;
  while (nd > 0) path[len++] = digits[--nd];
  const char tail[] = "/children";
  for (std::size_t i = 0; i < sizeof tail; ++i) path[len++] = tail[i];
  const long fd = raw::sys(SYS_openat, AT_FDCWD, path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buf[4096];
  int count = 0;
  long value = -1;
  for (;;) {
    const long n = raw::sys(SYS_read, fd, buf, sizeof buf);
    if (n == -EINTR) continue;
    if (n <= 0) break;
    for (long i = 0; i < n; ++i) {
      if (buf[i] >= '0' && buf[i] <= '9') {
        value = (value < 0 ? 0 : value * 10) + (buf[i] - '0');
      } else if (value >= 0) {
        if (count < max) out[count++] = static_cast<pid_t>(value);
        value = -1;
      }
    }
  }
  if (value >= 0 && count < max) out[count++] = static_cast<pid_t>(value);
  raw::sys(SYS_close, fd);
  return count;
}

// SIGKILL to the child's group and to every adopted descendant.
VELMORA_SHARED_MEMORY_CODE void kill_tree_once(pid_t self, pid_t child) {
  raw::sys(SYS_kill, -child, SIGKILL);
  pid_t kids[512];
  const int n = list_children(self, kids, 512);
  for (int i = 0; i < n; ++i)
    if (kids[i] != child) raw::sys(SYS_kill, kids[i], SIGKILL);
}

// Kills the child's group and every adopted descendant until none is left,
// then reaps the child.
VELMORA_SHARED_MEMORY_CODE void kill_everything(pid_t self, pid_t child) {
  pid_t kids[512];
  // Once the child has died its own children are ours (we are their
  // subreaper); each round below kills what we hold, reaps it, and so takes
  // in the next generation.
  raw::sys(SYS_kill, -child, SIGKILL);
  siginfo_t si;
  while (raw::sys(SYS_waitid, P_PID, child, &si, WEXITED | WNOWAIT, nullptr) == -EINTR) {
  }
  for (;;) {
    raw::sys(SYS_kill, -child, SIGKILL);
    const int n = list_children(self, kids, 512);
    bool others = false;
    for (int i = 0; i < n; ++i) {
      if (kids[i] == child) continue;
      others = true;
      raw::sys(SYS_kill, kids[i], SIGKILL);
    }
    for (int i = 0; i < n; ++i)
      if (kids[i] != child) wait_for_pid(kids[i]);
    if (!others) break;
  }
  wait_for_pid(child);
}

// Reaps adopted descendants that have exited; the child stays unreaped.
VELMORA_SHARED_MEMORY_CODE void reap_adopted(pid_t self, pid_t child) {
  pid_t kids[512];
  const int n = list_children(self, kids, 512);
  for (int i = 0; i < n; ++i)
    if (kids[i] != child) raw::sys(SYS_wait4, kids[i], nullptr, WNOHANG, nullptr);
}

VELMORA_SHARED_MEMORY_CODE void close_all_except(int a, int b, int c) {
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
    if (static_cast<unsigned>(k) > from) close_from(from, static_cast<unsigned>(k - 1));
    from = static_cast<unsigned>(k) + 1;
  }
  close_from(from, ~0u);
}

// What the supervisor is given; read before it reports, never after.
struct SupervisorStart {
  ChildPlan* plan = nullptr;
  int status_fd = -1;
  int control_fd = -1;
  char* child_stack_top = nullptr;  // unused when the supervisor was forked
};

[[noreturn]] VELMORA_SHARED_MEMORY_CODE void supervisor_main(const SupervisorStart& start) {
  ChildPlan& plan = *start.plan;
  const int status_fd = start.status_fd;
  const int control_fd = start.control_fd;
  // Out of our process group, so that a kill of our group (a shell ending
  // its job) leaves it to clean up; a group of its own rather than a session,
  // which would also cost a scheduling group. Every signal stays blocked
  // (our creator blocked them around the clone), the terminal's included.
  raw::sys(SYS_setpgid, 0, 0);
  raw::sys(SYS_prctl, PR_SET_NAME, "job-supervisor");  // in ps and top, never taken for the application
  raw::sys(SYS_prctl, PR_SET_CHILD_SUBREAPER, 1);
  const unsigned long chld = 1ul << (SIGCHLD - 1);
  const int sig_fd = static_cast<int>(raw::sys(SYS_signalfd4, -1, &chld, 8, SFD_CLOEXEC | SFD_NONBLOCK));
  const pid_t self = static_cast<pid_t>(raw::sys(SYS_getpid));
  plan.parent_pid = self;
  pid_t child;
  if (start.child_stack_top != nullptr) {
    // Our creator waits for the child's exec itself (the cleared word), so
    // that we need not be scheduled between the exec and its return.
    child = static_cast<pid_t>(raw::clone_on_stack(
        CLONE_VM | CLONE_PARENT_SETTID | CLONE_CHILD_SETTID | CLONE_CHILD_CLEARTID | SIGCHLD, start.child_stack_top,
        child_main, &plan, &plan.child_pid, &plan.in_our_memory));
    if (child < 0) {
      plan.clone_err = -child;
      __atomic_store_n(&plan.in_our_memory, 0, __ATOMIC_RELEASE);
      raw::sys(SYS_futex, &plan.in_our_memory, FUTEX_WAKE, 1, nullptr, nullptr, 0);
      raw_exit(0);
    }
  } else {
#if defined(__SANITIZE_THREAD__)
    child = clone_child(plan);  // a forked supervisor has memory of its own
#else
    child = -EINVAL;
#endif
    if (child < 0 || plan.stage != Stage::None) {
      write_report(status_fd, Report::Failed,
                   child < 0 ? static_cast<int>(Stage::None) : static_cast<int>(plan.stage),
                   child < 0 ? -child : plan.err);
      if (child > 0) wait_for_pid(child);
      raw_exit(0);
    }
    write_report(status_fd, Report::Started, child, 0);
  }
  // From here on nothing of the caller's is read: the plan is gone.
  close_all_except(status_fd, control_fd, sig_fd);
  bool exit_reported = false, detached = false, control_open = true;
  for (;;) {
    pollfd p[2];
    p[0].fd = sig_fd;
    p[0].events = POLLIN;
    p[0].revents = 0;
    p[1].fd = control_open ? control_fd : -1;
    p[1].events = POLLIN;
    p[1].revents = 0;
    // Without a signalfd, look at the child every 50 ms.
    timespec tick{0, 50 * 1000 * 1000};
    const long polled = raw::sys(SYS_ppoll, p, 2, sig_fd >= 0 ? nullptr : &tick, nullptr, 8);
    if (polled < 0 && polled != -EINTR) {
      kill_everything(self, child);
      raw_exit(1);
    }
    // Whether a process other than the child may have ended: an adopted
    // descendant to reap. Signals of one kind merge, so one that names only
    // the child may hide another; such a zombie waits for the next round or
    // for the end, which reaps everything.
    bool others_ended = sig_fd < 0;
    if (sig_fd >= 0 && (p[0].revents & POLLIN)) {
      signalfd_siginfo info[8];
      long got;
      while ((got = raw::sys(SYS_read, sig_fd, info, sizeof info)) > 0) {
        for (long i = 0; i < got / static_cast<long>(sizeof info[0]); ++i)
          if (static_cast<pid_t>(info[i].ssi_pid) != child) others_ended = true;
      }
    }
    if (!exit_reported) {
      siginfo_t si;
      si.si_pid = 0;
      if (raw::sys(SYS_waitid, P_PID, child, &si, WEXITED | WNOHANG | WNOWAIT, nullptr) == 0 && si.si_pid == child) {
        exit_reported = true;
        if (si.si_code == CLD_EXITED)
          write_report(status_fd, Report::Exited, si.si_status, 0);
        else
          write_report(status_fd, Report::Exited, -1, si.si_status);
      }
    }
    if (others_ended) reap_adopted(self, child);  // after the report: it reads /proc
    if (detached && exit_reported) {
      wait_for_pid(child);
      raw_exit(0);
    }
    if (control_open && (p[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      char cmd[16];
      const long n = raw::sys(SYS_read, control_fd, cmd, sizeof cmd);
      if (n == -EINTR || n == -EAGAIN) continue;
      if (n <= 0) {
        // Our parent let go of us: it ended, or the Process was destroyed.
        if (!detached) {
          kill_everything(self, child);
          raw_exit(0);
        }
        control_open = false;
        continue;
      }
      for (long i = 0; i < n; ++i) {
        if (cmd[i] == kKillTree) {
          kill_tree_once(self, child);
        } else if (cmd[i] == kDetach) {
          detached = true;
        }
      }
      if (detached && exit_reported) {
        wait_for_pid(child);
        raw_exit(0);
      }
    }
  }
}

#if !defined(__SANITIZE_THREAD__)
VELMORA_SHARED_MEMORY_CODE int supervisor_entry(void* arg) {
  supervisor_main(*static_cast<const SupervisorStart*>(arg));
}

// The stacks of supervisors that share our memory: one mapping each, with an
// inaccessible page below each of its two stacks (the supervisor's and the
// one its child borrows until exec). Stacks of reaped supervisors are kept
// for the next ones.
class SupervisorStacks {
 public:
  static constexpr std::size_t kStackSize = 64 * 1024;

  static SupervisorStacks& instance() {
    static auto* s = new SupervisorStacks();  // never destroyed: detached waiters give stacks back late
    return *s;
  }

  // The mapping's start, or null without memory.
  char* take() {
    {
      std::lock_guard lock(mutex_);
      if (!free_.empty()) {
        char* base = free_.back();
        free_.pop_back();
        return base;
      }
    }
    void* base = ::mmap(nullptr, mapping_size(), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK,
                        -1, 0);
    if (base == MAP_FAILED) return nullptr;
    char* b = static_cast<char*>(base);
    ::mprotect(b, page_, PROT_NONE);
    ::mprotect(b + page_ + kStackSize, page_, PROT_NONE);
    return b;
  }

  // Only once the supervisor that ran on it has been reaped.
  void give_back(char* base) {
    if (base == nullptr) return;
    std::lock_guard lock(mutex_);
    if (free_.size() < 32) {
      free_.push_back(base);
      return;
    }
    ::munmap(base, mapping_size());
  }

  char* child_top(char* base) const { return stack_top(base + page_, kStackSize); }
  char* supervisor_top(char* base) const { return stack_top(base + 2 * page_ + kStackSize, kStackSize); }

 private:
  SupervisorStacks() : page_(static_cast<std::size_t>(::sysconf(_SC_PAGESIZE))) {}
  std::size_t mapping_size() const { return 2 * (page_ + kStackSize); }

  std::size_t page_;
  std::mutex mutex_;
  std::vector<char*> free_;
};
#endif

void give_back_supervisor_stack(char* base) {
#if !defined(__SANITIZE_THREAD__)
  SupervisorStacks::instance().give_back(base);
#else
  (void)base;
#endif
}

struct Supervised {
  pid_t supervisor = -1;
  pid_t child = -1;
  int status_fd = -1;
  int control_fd = -1;
  char* stack = nullptr;  // given back once the supervisor is reaped
};

// Returns the child's pid or -errno; on a failure after the supervisor
// started, `plan.stage`/`plan.err` say why. The supervisor starts with every
// signal blocked.
pid_t start_supervised(ChildPlan& plan, Supervised& out) {
  int status[2], control[2];
  if (::pipe2(status, O_CLOEXEC) != 0) return -errno;
  // A socket, so that our writes to it never raise SIGPIPE (MSG_NOSIGNAL)
  // once the supervisor has gone.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, control) != 0) {
    const int err = errno;
    ::close(status[0]);
    ::close(status[1]);
    return -err;
  }
  for (int* fd : {&status[0], &status[1], &control[0], &control[1]}) *fd = ensure_high_fd(*fd);
  SupervisorStart start;
  start.plan = &plan;
  start.status_fd = status[1];
  start.control_fd = control[0];
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
#if defined(__SANITIZE_THREAD__)
  const pid_t sup = ::fork();  // the sanitizer must see the fork
  if (sup == 0) supervisor_main(start);
  const int start_errno = errno;
#else
  char* stack = SupervisorStacks::instance().take();
  pid_t sup = -1;
  int start_errno = ENOMEM;
  if (stack != nullptr) {
    start.child_stack_top = SupervisorStacks::instance().child_top(stack);
    const long made = raw::clone_on_stack(CLONE_VM | SIGCHLD, SupervisorStacks::instance().supervisor_top(stack),
                                          supervisor_entry, &start);
    sup = made < 0 ? -1 : static_cast<pid_t>(made);
    start_errno = made < 0 ? static_cast<int>(-made) : 0;
  }
#endif
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(status[1]);
  ::close(control[0]);
  if (sup < 0) {
    ::close(status[0]);
    ::close(control[1]);
#if !defined(__SANITIZE_THREAD__)
    give_back_supervisor_stack(stack);
#endif
    return -start_errno;
  }
#if defined(__SANITIZE_THREAD__)
  // A forked supervisor reports the start on the status pipe.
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
  const pid_t child = m.a;
#else
  // The supervisor shares our memory: wait here until its child has left it
  // (exec'd, or ended on a failure it wrote into the plan). A supervisor that
  // ended before it started the child leaves the word as it is.
  for (;;) {
    const int word = __atomic_load_n(&plan.in_our_memory, __ATOMIC_ACQUIRE);
    if (word == 0) break;
    timespec tick{0, 20 * 1000 * 1000};
    ::syscall(SYS_futex, &plan.in_our_memory, FUTEX_WAIT, word, &tick, nullptr, 0);
    if (__atomic_load_n(&plan.child_pid, __ATOMIC_ACQUIRE) != 0) continue;  // it will exec or end
    pollfd p{status[0], POLLIN, 0};
    if (::poll(&p, 1, 0) > 0 && __atomic_load_n(&plan.in_our_memory, __ATOMIC_ACQUIRE) != 0) break;  // gone
  }
  const pid_t child = __atomic_load_n(&plan.child_pid, __ATOMIC_ACQUIRE);
  if (child <= 0 || plan.clone_err != 0 || plan.stage != Stage::None) {
    ::close(status[0]);
    ::close(control[1]);  // the supervisor kills and reaps what it started, and exits
    while (::waitpid(sup, nullptr, 0) < 0 && errno == EINTR) {
    }
    // Only a supervisor that got as far as starting the child is sure to
    // have left the borrowed stacks.
    if (child > 0 || plan.clone_err != 0) give_back_supervisor_stack(stack);
    if (plan.stage == Stage::None) return plan.clone_err != 0 ? -plan.clone_err : -ECHILD;
    plan.supervised_failure = true;
    return 1;  // a pid-like value; the caller looks at plan.stage
  }
#endif
  out.supervisor = sup;
  out.child = child;
  out.status_fd = status[0];
  out.control_fd = control[1];
#if !defined(__SANITIZE_THREAD__)
  out.stack = stack;
#endif
  ::fcntl(out.control_fd, F_SETFL, O_NONBLOCK);
  return child;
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
  // Stops reading one stream (0 stdout, 1 stderr) that has reached its end
  // (or is given up). Caller holds the state's io_mutex.
  void forget_stream(Process::State& state, int which);
  // Reaps a supervisor we have let go once it has exited, and gives its
  // stack back; false when it cannot be watched (the caller waits itself).
  bool reap_later(pid_t supervisor, char* stack);

 private:
  Drainer();
  void run();
  void reap(std::uint64_t key);

  struct Reaping {
    pid_t pid = -1;
    int pidfd = -1;
    char* stack = nullptr;
  };
  static constexpr std::uint64_t kReapKey = std::uint64_t{1} << 63;

  int epoll_fd_ = -1;
  std::mutex mutex_;  // guards entries_, reaping_ and next_id_
  std::uint64_t next_id_ = 1;
  // Key: state id * 2 + stream (0 stdout, 1 stderr).
  std::map<std::uint64_t, std::shared_ptr<Process::State>> entries_;
  // Key: kReapKey | id.
  std::map<std::uint64_t, Reaping> reaping_;
};

struct Process::State {
  pid_t pid = -1;
  int pidfd = -1;
  // A supervised child: its supervisor, the pipe of its reports, and the
  // pipe whose end lets the supervisor kill what is left.
  pid_t supervisor = -1;
  int status_fd = -1;
  int control_fd = -1;
  char* supervisor_stack = nullptr;  // given back once the supervisor is reaped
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
    // A supervisor that has gone takes the group with it (below): look first.
    if (status_fd >= 0) try_reap_locked();
    if (group_gone) return;
    // While the child is unreaped its pid (the group id) cannot be reused;
    // a supervised child stays unreaped until we let its supervisor go.
    if (::kill(-pid, sig) != 0 && errno == ESRCH) {
      if (reaped && supervisor < 0) group_gone = true;
      // Not reaped yet: the leader is a zombie outside the group's signals.
    }
    // Descendants that left the group are the supervisor's to kill.
    if (sig == SIGKILL) tell_supervisor_locked(kKillTree);
  }

  // One command to the supervisor. A supervisor that has gone cannot take it
  // (EPIPE, never SIGPIPE), and needs none: what it would kill went with it.
  void tell_supervisor_locked(char command) {
    if (control_fd < 0) return;
    [[maybe_unused]] auto n = ::send(control_fd, &command, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
  }

  // After the supervisor has been let go: its group is no longer ours to
  // signal. Once it has been reaped here, its stack is free again; otherwise
  // whoever reaps it gives the stack back.
  void forget_supervisor(bool reaped_here) {
    std::lock_guard lock(mutex);
    supervisor = -1;
    group_gone = true;
    if (reaped_here) give_back_supervisor_stack(supervisor_stack);
    supervisor_stack = nullptr;
  }

  // Lets the supervisor go: it kills whatever is left of the tree (or, for a
  // detached child, waits for it alone) and exits; then it is reaped here.
  void release_supervisor(bool detach) {
    pid_t sup;
    {
      std::lock_guard lock(mutex);
      if (supervisor < 0 || control_fd < 0) return;
      if (detach) tell_supervisor_locked(kDetach);
      close_fd(control_fd);
      sup = supervisor;
    }
    if (detach) return;  // reaped by the detached waiter
    // It kills what is left and exits on its own; nobody needs to wait here.
    if (Drainer::instance().reap_later(sup, supervisor_stack)) {
      forget_supervisor(false);
      return;
    }
    while (::waitpid(sup, nullptr, 0) < 0 && errno == EINTR) {
    }
    forget_supervisor(true);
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
      // group goes now, while the group id still names it; after that the id
      // is no longer ours to signal.
      status = ExitStatus{-1, SIGKILL};
      ::kill(-pid, SIGKILL);
      group_gone = true;
      if (registered) {
        unregister_group(pid);
        registered = false;
      }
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

  // After the exit, streams read by the drainer: what the pipes hold is read
  // here, to their end, so the caller does not wait for the drainer thread's
  // turn. A pipe that is still open (a descendant holds it) and empty is left
  // to the drainer. Caller holds io_mutex.
  void read_to_end_locked() {
    char buffer[16 * 1024];
    for (int which = 0; which < 2; ++which) {
      Stream& st = which == 0 ? out : err;
      for (int reads = 0; st.fd >= 0 && reads < 64; ++reads) {
        pollfd p{st.fd, POLLIN, 0};
        if (::poll(&p, 1, 0) <= 0) break;
        const ssize_t n = ::read(st.fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          Drainer::instance().forget_stream(*this, which);
          break;
        }
        detail::capture(st, options.capture_limit, buffer, static_cast<std::size_t>(n));
      }
    }
  }

  // After the exit: lets the reader reach the end of the pipes, for at most
  // the drain time-out, then stops and joins it.
  void finish_io() {
    {
      std::unique_lock lock(io_mutex);
      if (reading && drained_by_drainer) read_to_end_locked();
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

bool Drainer::reap_later(pid_t supervisor, char* stack) {
  if (epoll_fd_ < 0) return false;
  const int pidfd = ensure_high_fd(static_cast<int>(::syscall(SYS_pidfd_open, supervisor, 0)));
  if (pidfd < 0) return false;
  std::lock_guard lock(mutex_);
  const std::uint64_t key = kReapKey | next_id_++;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = key;
  if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, pidfd, &ev) != 0) {
    ::close(pidfd);
    return false;
  }
  reaping_[key] = Reaping{supervisor, pidfd, stack};
  return true;
}

void Drainer::reap(std::uint64_t key) {
  Reaping r;
  {
    std::lock_guard lock(mutex_);
    auto it = reaping_.find(key);
    if (it == reaping_.end()) return;
    // A pidfd turns readable when its process has exited.
    if (::waitpid(it->second.pid, nullptr, WNOHANG) == 0) return;
    r = it->second;
    reaping_.erase(it);
  }
  ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, r.pidfd, nullptr);
  ::close(r.pidfd);
  give_back_supervisor_stack(r.stack);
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
      if (key & kReapKey) {
        reap(key);
        continue;
      }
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
  if (supervised.supervisor > 0) {
    state->supervisor = supervised.supervisor;
    state->status_fd = supervised.status_fd;
    state->control_fd = supervised.control_fd;
    state->supervisor_stack = supervised.stack;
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
  // A write to a pipe whose reader has gone raises SIGPIPE, which would end
  // us. Block it on this thread and take back a signal we caused.
  sigset_t pipe_set, old, pending;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  bool ok = true;
  bool broken = false;
  while (!data.empty()) {
    ssize_t n = ::write(state_->stdin_fd, data.data(), data.size());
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
        state->forget_supervisor(true);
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
