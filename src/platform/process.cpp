#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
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
#include <cstdint>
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
// ends, not the process. The supervisor (below), which must learn that we
// ended, is therefore forked on one thread that lives as long as the process,
// with every signal blocked (its children reset their mask before exec).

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
  // Every disposition back to its default; not needed where the parent has
  // none other (the supervisor).
  bool reset_signals = true;
  // The open-file limit to run with instead of the parent's (a supervisor's
  // child gets ours).
  const rlimit* files = nullptr;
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
  if (plan->reset_signals) {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) {
      if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
    }
  }
  ::setsid();  // own session and group: no controlling terminal
  if (plan->die_with_parent) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != plan->parent_pid) ::_exit(127);  // parent already gone
  }
  if (plan->files != nullptr) ::prlimit(0, RLIMIT_NOFILE, plan->files, nullptr);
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
// Children that must die with us are started by one small supervisor process,
// forked from the spawner thread at the first such start and kept for as long
// as we live. It is a child subreaper, so every descendant of its children
// that loses its parent (a shell's `sleep 1000 &` once the shell has gone, a
// daemon that forks twice, one that calls setsid) becomes its child instead
// of init's. It holds one end of a socket whose other end only we have: when
// we end, in any way, SIGKILL included, the socket reaches its end (and the
// parent-death signal arrives), and the supervisor kills every tree it
// started, round after round until none is left, then exits.
//
// Requests go to it over that socket, one datagram each: start a child (the
// child's descriptors travel with it; the program, arguments, environment and
// folder lie in a memory area we share with it since its fork), kill a tree,
// let a tree go (the Process was dropped), detach a child. Everything it has
// to tell about one child goes on a pipe of that child's own, whose read end
// only we hold: started (with the pid) or failed, exited (with the status),
// released (the tree is gone and the child reaped). A pipe keeps what was
// written until it is read, so no report can be missed by a waiter that comes
// late, and its end tells that the supervisor is gone.
//
// The supervisor leaves a child unreaped until the Process lets it go: the
// child's pid, which is its group id, can then never be reused while we may
// still signal the group. Which processes belong to a tree: the child's group
// and session, whatever descends from them, and an adopted process that is in
// neither (it left them and lost its parent) belongs to one of the trees that
// ran when it was found, so it is killed once none of those runs any more.
//
// Forked from a threaded program, the supervisor runs system calls only: no
// allocation, no lock, no library state.

enum class Report : int { Started = 1, Failed = 2, Exited = 3, Released = 4 };
struct ReportMessage {
  Report kind;
  int a;  // Started: pid; Failed: stage; Exited: code (-1 when signalled)
  int b;  // Failed: errno; Exited: signal
};

enum class Request : int { Start = 1, KillTree = 2, Release = 3, Detach = 4 };
struct RequestMessage {
  Request kind;
  pid_t pid;  // the child the request is about (none for Start)
};
constexpr int kStartFds = 4;  // stdin, stdout, stderr, the report pipe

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

VELMORA_CHILD_CODE bool write_report(int fd, Report kind, int a, int b) {
  ReportMessage m{kind, a, b};
  for (;;) {
    ssize_t n = ::write(fd, &m, sizeof m);
    if (n == static_cast<ssize_t>(sizeof m)) return true;
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

VELMORA_CHILD_CODE std::size_t append_text(char* buf, std::size_t len, const char* text) {
  for (std::size_t i = 0; text[i] != '\0'; ++i) buf[len++] = text[i];
  buf[len] = '\0';
  return len;
}

VELMORA_CHILD_CODE std::size_t append_number(char* buf, std::size_t len, pid_t value) {
  char digits[16];
  int nd = 0;
  for (pid_t v = value; v > 0 && nd < 15; v /= 10) digits[nd++] = static_cast<char>('0' + v % 10);
  while (nd > 0) buf[len++] = digits[--nd];
  buf[len] = '\0';
  return len;
}

// The supervisor's own children, read from /proc; at most `max`.
VELMORA_CHILD_CODE int list_children(pid_t self, pid_t* out, int max) {
  char path[96];
  std::size_t len = append_text(path, 0, "/proc/");
  len = append_number(path, len, self);
  len = append_text(path, len, "/task/");
  len = append_number(path, len, self);
  append_text(path, len, "/children");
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

struct ProcEntry {
  pid_t pid, ppid, pgid, sid;
  char state;
  bool marked;
};

// Parent, group, session and state of one process; false when it is gone.
VELMORA_CHILD_CODE bool read_proc_entry(pid_t pid, ProcEntry& e) {
  char path[64];
  append_text(path, append_number(path, append_text(path, 0, "/proc/"), pid), "/stat");
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[1024];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf - 1)) < 0 && errno == EINTR) {
  }
  ::close(fd);
  if (n <= 0) return false;
  // "pid (comm) state ppid pgrp session ...": the name may hold anything,
  // so the fields are counted from its last ')'.
  ssize_t i = n - 1;
  while (i >= 0 && buf[i] != ')') --i;
  if (i < 0) return false;
  ++i;
  long fields[4] = {0, 0, 0, 0};
  int field = -1;  // -1: the state
  bool in_value = false;
  for (; i < n && field < 4; ++i) {
    const char c = buf[i];
    if (c == ' ') {
      if (in_value) {
        in_value = false;
        ++field;
      }
      continue;
    }
    if (!in_value) {
      in_value = true;
      if (field == -1) {
        e.state = c;
        continue;
      }
    }
    if (field >= 0 && field < 3 && c >= '0' && c <= '9') fields[field] = fields[field] * 10 + (c - '0');
  }
  e.pid = pid;
  e.ppid = static_cast<pid_t>(fields[0]);
  e.pgid = static_cast<pid_t>(fields[1]);
  e.sid = static_cast<pid_t>(fields[2]);
  e.marked = false;
  return true;
}

VELMORA_CHILD_CODE bool entry_alive(const ProcEntry& e) { return e.state != 'Z' && e.state != 'X'; }

constexpr int kMaxRoots = 4096;
constexpr int kMaxOrphans = 4096;
constexpr int kMaxScan = 1 << 16;

// A child the supervisor started and has not let go yet.
struct Root {
  pid_t pid;
  int report_fd;
  std::uint64_t seq;  // order of the starts
  bool exited;        // reported; unreaped until released
  bool detached;
};

// An adopted process: its tree's child when it is in that child's group or
// session, otherwise one of the trees started before `seq`.
struct Orphan {
  pid_t pid;
  pid_t owner;  // 0: not known
  std::uint64_t seq;
};

// The supervisor's memory, mapped after it gave back its copy of ours.
struct SupervisorState {
  pid_t self, parent;
  int socket_fd, signal_fd;
  char* start_area;
  char parent_cwd[64];  // "/proc/<parent>/cwd"
  bool parent_gone;
  std::uint64_t next_seq;
  int roots_count, orphans_count, scan_count;
  Root roots[kMaxRoots];
  Orphan orphans[kMaxOrphans];
  pid_t kids[kMaxRoots + kMaxOrphans];
  ProcEntry scan[kMaxScan];
  pid_t marked[kMaxScan];
};

// What a start request carries in the memory shared with the supervisor: the
// pointers point into the same area, which lies at the same address in both
// processes.
struct StartArea {
  const char* program;
  char* const* argv;
  char* const* envp;
  const char* working_dir;  // none: ours, whatever it is by now
  rlimit files;             // our open-file limit
};
constexpr std::size_t kStartAreaSize = 64u << 20;  // beyond what execve takes

VELMORA_CHILD_CODE Root* find_root(SupervisorState& s, pid_t pid) {
  for (int i = 0; i < s.roots_count; ++i)
    if (s.roots[i].pid == pid) return &s.roots[i];
  return nullptr;
}

VELMORA_CHILD_CODE Orphan* find_orphan(SupervisorState& s, pid_t pid) {
  for (int i = 0; i < s.orphans_count; ++i)
    if (s.orphans[i].pid == pid) return &s.orphans[i];
  return nullptr;
}

VELMORA_CHILD_CODE void remove_root(SupervisorState& s, Root* r) {
  if (r->report_fd >= 0) ::close(r->report_fd);
  *r = s.roots[--s.roots_count];
}

VELMORA_CHILD_CODE void remove_orphan(SupervisorState& s, pid_t pid) {
  for (int i = 0; i < s.orphans_count; ++i)
    if (s.orphans[i].pid == pid) {
      s.orphans[i] = s.orphans[--s.orphans_count];
      return;
    }
}

VELMORA_CHILD_CODE void reap_blocking(pid_t pid) {
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// Takes note of the adopted children not known yet, and reaps those that
// have ended. Every child that is not a started one is adopted.
VELMORA_CHILD_CODE void look_at_children(SupervisorState& s) {
  const int n = list_children(s.self, s.kids, kMaxRoots + kMaxOrphans);
  for (int i = 0; i < n; ++i) {
    const pid_t pid = s.kids[i];
    if (find_root(s, pid) != nullptr || find_orphan(s, pid) != nullptr) continue;
    if (s.orphans_count == kMaxOrphans) break;
    ProcEntry e{};
    pid_t owner = 0;
    if (read_proc_entry(pid, e)) {
      if (find_root(s, e.sid) != nullptr) owner = e.sid;
      else if (find_root(s, e.pgid) != nullptr) owner = e.pgid;
    }
    s.orphans[s.orphans_count++] = Orphan{pid, owner, s.next_seq};
  }
  for (int i = 0; i < s.orphans_count;) {
    const pid_t r = ::waitpid(s.orphans[i].pid, nullptr, WNOHANG);
    if (r > 0 || (r < 0 && errno == ECHILD)) s.orphans[i] = s.orphans[--s.orphans_count];
    else ++i;
  }
}

// Every process of the system, from /proc.
VELMORA_CHILD_CODE void scan_processes(SupervisorState& s) {
  s.scan_count = 0;
  const int dir = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  alignas(8) char buf[16384];
  for (;;) {
    const long n = ::syscall(SYS_getdents64, dir, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (long off = 0; off < n;) {
      // struct linux_dirent64: ino (8), off (8), reclen (2), type (1), name
      unsigned short reclen;
      std::memcpy(&reclen, buf + off + 16, sizeof reclen);
      const char* name = buf + off + 19;
      off += reclen;
      pid_t pid = 0;
      bool digits = name[0] != '\0';
      for (const char* c = name; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9') {
          digits = false;
          break;
        }
        pid = pid * 10 + (*c - '0');
      }
      if (!digits || pid == s.self || s.scan_count == kMaxScan) continue;
      if (read_proc_entry(pid, s.scan[s.scan_count])) ++s.scan_count;
    }
  }
  ::close(dir);
}

// Marks the tree of `root` in the scan: the root, its group and session,
// adopted processes known to be its own (or, with `take_unknown`, the
// adopted processes of no known tree that are `take_unknown`'s to kill),
// and everything below them.
VELMORA_CHILD_CODE int mark_tree(SupervisorState& s, pid_t root, bool (*take_unknown)(SupervisorState&, const Orphan&)) {
  for (int i = 0; i < s.scan_count; ++i) {
    ProcEntry& e = s.scan[i];
    bool take = root > 0 && (e.pid == root || e.pgid == root || e.sid == root);
    if (!take && e.ppid == s.self) {
      if (const Orphan* o = find_orphan(s, e.pid)) {
        take = (root > 0 && o->owner == root) || (o->owner == 0 && take_unknown != nullptr && take_unknown(s, *o));
      }
    }
    e.marked = take;
  }
  // Whatever descends from a marked process; a chain deeper than the passes
  // is taken by the next round, once its upper part has died.
  int listed = 0;
  for (int i = 0; i < s.scan_count; ++i)
    if (s.scan[i].marked) s.marked[listed++] = s.scan[i].pid;
  for (int pass = 0; pass < 64; ++pass) {
    const int before = listed;
    for (int i = 0; i < s.scan_count; ++i) {
      ProcEntry& e = s.scan[i];
      if (e.marked || e.ppid == s.self || e.ppid <= 1) continue;
      for (int j = 0; j < before; ++j) {
        if (s.marked[j] == e.ppid) {
          e.marked = true;
          s.marked[listed++] = e.pid;
          break;
        }
      }
    }
    if (listed == before) break;
  }
  return listed;
}

VELMORA_CHILD_CODE void sleep_a_moment() {
  timespec t{0, 1000 * 1000};
  ::nanosleep(&t, nullptr);
}

// Kills a tree (see mark_tree), apart from the root itself which only gets
// the signal. With `until_gone`, round after round until nothing of it is
// left, reaping what was ours; otherwise one round.
VELMORA_CHILD_CODE void kill_tree(SupervisorState& s, pid_t root, bool until_gone,
                                  bool (*take_unknown)(SupervisorState&, const Orphan&)) {
  for (int round = 0; round < 5000; ++round) {
    // Seen before anything of it dies, while every process in it still has
    // its parent: one that left the group and session is found through it.
    scan_processes(s);
    mark_tree(s, root, take_unknown);
    if (root > 0) ::kill(-root, SIGKILL);
    bool alive = false;
    for (int i = 0; i < s.scan_count; ++i) {
      const ProcEntry& e = s.scan[i];
      if (!e.marked || e.pid == root) continue;
      // One we may not signal cannot be waited for either.
      if (entry_alive(e) && ::kill(e.pid, SIGKILL) == 0) alive = true;
    }
    if (!until_gone) return;
    // Ours are reaped (so their children come to us for the next round).
    for (int i = 0; i < s.scan_count; ++i) {
      const ProcEntry& e = s.scan[i];
      if (e.marked && e.pid != root && e.ppid == s.self && find_root(s, e.pid) == nullptr) {
        reap_blocking(e.pid);
        remove_orphan(s, e.pid);
      }
    }
    if (!alive) return;
    sleep_a_moment();
  }
}

// An adopted process of no known tree is killed once no tree that ran when it
// was found is left.
VELMORA_CHILD_CODE bool unknown_without_candidates(SupervisorState& s, const Orphan& o) {
  for (int i = 0; i < s.roots_count; ++i)
    if (s.roots[i].seq < o.seq) return false;
  return true;
}

VELMORA_CHILD_CODE void kill_unowned(SupervisorState& s) {
  bool any = false;
  for (int i = 0; i < s.orphans_count; ++i)
    if (s.orphans[i].owner == 0 && unknown_without_candidates(s, s.orphans[i])) any = true;
  if (any) kill_tree(s, 0, true, unknown_without_candidates);
}

VELMORA_CHILD_CODE void report_exit(Root& r, const siginfo_t& si) {
  r.exited = true;
  if (si.si_code == CLD_EXITED) write_report(r.report_fd, Report::Exited, si.si_status, 0);
  else write_report(r.report_fd, Report::Exited, -1, si.si_status);
}

// Looks at every started child that has not been reported yet.
VELMORA_CHILD_CODE void report_exits(SupervisorState& s) {
  for (int i = 0; i < s.roots_count;) {
    Root& r = s.roots[i];
    if (!r.exited) {
      siginfo_t si{};
      if (::waitid(P_PID, static_cast<id_t>(r.pid), &si, WEXITED | WNOHANG | WNOWAIT) == 0 && si.si_pid == r.pid)
        report_exit(r, si);
    }
    if (r.exited && r.detached) {  // nobody signals its group any more
      reap_blocking(r.pid);
      remove_root(s, &r);
      continue;
    }
    ++i;
  }
}

// Whether anything of a tree whose child has exited may be left. All that
// was below the child came to us with its exit (and what was below those
// comes as they end), as adopted processes in the child's group or session,
// which are its own, or in neither, which wait for every tree that could own
// them (`kill_unowned`). So with no adopted process of its own the tree is
// empty, and nothing needs to be read from /proc.
VELMORA_CHILD_CODE bool has_own_adopted(const SupervisorState& s, pid_t root) {
  for (int i = 0; i < s.orphans_count; ++i)
    if (s.orphans[i].owner == root) return true;
  return false;
}

VELMORA_CHILD_CODE void wait_for_exit(SupervisorState& s, Root& r) {
  if (r.exited) return;
  siginfo_t si{};
  while (::waitid(P_PID, static_cast<id_t>(r.pid), &si, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  report_exit(r, si);
  look_at_children(s);  // what it left came to us with its exit
}

VELMORA_CHILD_CODE void release(SupervisorState& s, pid_t pid) {
  Root* r = find_root(s, pid);
  if (r == nullptr || r->detached) return;
  ::kill(-pid, SIGKILL);
  wait_for_exit(s, *r);
  if (has_own_adopted(s, pid)) kill_tree(s, pid, true, nullptr);
  for (int i = 0; i < s.orphans_count;) {  // killed and reaped above
    if (s.orphans[i].owner == pid) s.orphans[i] = s.orphans[--s.orphans_count];
    else ++i;
  }
  reap_blocking(pid);
  r = find_root(s, pid);
  write_report(r->report_fd, Report::Released, 0, 0);
  remove_root(s, r);
  kill_unowned(s);
}

VELMORA_CHILD_CODE void kill_request(SupervisorState& s, pid_t pid) {
  Root* r = find_root(s, pid);
  if (r == nullptr || r->detached) return;
  if (r->exited && !has_own_adopted(s, pid)) {  // nothing below it is left
    ::kill(-pid, SIGKILL);
    return;
  }
  kill_tree(s, pid, false, nullptr);
}

VELMORA_CHILD_CODE void detach(SupervisorState& s, pid_t pid) {
  Root* r = find_root(s, pid);
  if (r == nullptr) return;
  r->detached = true;
  report_exits(s);
}

VELMORA_CHILD_CODE void start(SupervisorState& s, const int* fds) {
  const int report_fd = fds[3];
  if (s.roots_count == kMaxRoots) {
    write_report(report_fd, Report::Failed, static_cast<int>(Stage::None), EAGAIN);
    ::close(report_fd);
    return;
  }
  const auto* area = reinterpret_cast<const StartArea*>(s.start_area);
  ChildPlan plan;
  plan.program = area->program;
  plan.argv = area->argv;
  plan.envp = area->envp;
  plan.working_dir = area->working_dir;
  plan.files = &area->files;
  // The child starts in our folder, or in one named relative to it, and
  // ours may have changed since we forked: the supervisor moves there first.
  (void)::chdir(s.parent_cwd);
  plan.fd_in = fds[0];
  plan.fd_out = fds[1];
  plan.fd_err = fds[2];
  plan.die_with_parent = true;
  plan.reset_signals = false;  // ours are all at their defaults
  const pid_t child = clone_child(plan);
  if (child < 0 || plan.stage != Stage::None) {
    write_report(report_fd, Report::Failed,
                 child < 0 ? static_cast<int>(Stage::None) : static_cast<int>(plan.stage),
                 child < 0 ? -child : plan.err);
    if (child > 0) reap_blocking(child);
    ::close(report_fd);
    return;
  }
  s.roots[s.roots_count++] = Root{child, report_fd, s.next_seq++, false, false};
  write_report(report_fd, Report::Started, child, 0);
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

// We are gone: every tree goes, apart from detached children, round after
// round: each killed child of ours is reaped, so its own children come to us
// for the next round.
VELMORA_CHILD_CODE void kill_everything(SupervisorState& s) {
  for (int round = 0; round < 100000; ++round) {
    for (int i = 0; i < s.roots_count; ++i)
      if (!s.roots[i].detached) ::kill(-s.roots[i].pid, SIGKILL);
    const int n = list_children(s.self, s.kids, kMaxRoots + kMaxOrphans);
    int killed = 0;
    for (int i = 0; i < n; ++i) {
      const pid_t pid = s.kids[i];
      const Root* r = find_root(s, pid);
      if (r != nullptr && r->detached) continue;
      if (r == nullptr) {
        const Orphan* o = find_orphan(s, pid);
        const Root* owner = o != nullptr && o->owner > 0 ? find_root(s, o->owner) : nullptr;
        if (owner != nullptr && owner->detached) continue;
      }
      ::kill(pid, SIGKILL);
      s.kids[killed++] = pid;
    }
    for (int i = 0; i < killed; ++i) {
      reap_blocking(s.kids[i]);
      if (Root* r = find_root(s, s.kids[i])) remove_root(s, r);
      remove_orphan(s, s.kids[i]);
    }
    if (killed == 0) return;
  }
}

// Every call the supervisor and its children make from here on, made once
// while nothing is released yet, so no symbol is looked up lazily after the
// release below.
VELMORA_CHILD_CODE void resolve_calls_early(pid_t self) {
  pid_t none[1];
  (void)list_children(self, none, 1);  // open, read, close
  ProcEntry e{};
  (void)read_proc_entry(self, e);
  ::poll(nullptr, 0, 0);
  siginfo_t si{};
  ::waitid(P_PID, static_cast<id_t>(self), &si, WEXITED | WNOHANG | WNOWAIT);
  ::waitpid(self, nullptr, WNOHANG);
  ::kill(self, 0);
  ::syscall(SYS_getpid);
  ::madvise(nullptr, 0, MADV_DONTNEED);
  ::recvmsg(-1, nullptr, 0);
  timespec zero{0, 0};
  ::nanosleep(&zero, nullptr);
  ::getppid();
  ::fcntl(-1, F_GETFD);
  ::dup2(-1, -1);
  ::chdir("");
  {
    char* const no_args[] = {nullptr};
    ::execve("", no_args, no_args);
  }
  ::sigprocmask(SIG_BLOCK, nullptr, nullptr);
  ::sigaction(0, nullptr, nullptr);
  ::setsid();
  char name[16];
  ::prctl(PR_GET_NAME, name);
  alignas(16) static char tiny_stack[256];
  // Flags the kernel refuses before it creates anything.
  ::clone([](void*) { return 0; }, tiny_stack + sizeof tiny_stack, CLONE_SIGHAND, nullptr);
  ::pipe2(nullptr, 0);
  ::write(-1, nullptr, 0);
}

[[noreturn]] VELMORA_CHILD_CODE void supervisor_main(int socket_fd, pid_t parent, char* start_area) {
  // Keep out of the terminal's signals and our group's; every signal stays
  // blocked (inherited from the spawner thread).
  ::setsid();
  ::prctl(PR_SET_NAME, "job-supervisor");  // in ps and top, never taken for the application
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  ::prctl(PR_SET_PDEATHSIG, SIGHUP);
  if (::getppid() != parent) ::_exit(0);  // gone before we could watch it
  // Default dispositions here, so that the children start with them (an
  // ignored SIGPIPE would survive their exec; an ignored SIGCHLD would reap
  // them behind our back).
  {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) {
      if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
    }
  }
  sigset_t wanted;
  sigemptyset(&wanted);
  sigaddset(&wanted, SIGCHLD);
  sigaddset(&wanted, SIGHUP);
  const int signal_fd = ensure_high_fd(::signalfd(-1, &wanted, SFD_CLOEXEC | SFD_NONBLOCK));
  // Nothing of ours stays open here but the socket; 0..2 are /dev/null.
  {
    int keep[2] = {socket_fd < signal_fd ? socket_fd : signal_fd, socket_fd < signal_fd ? signal_fd : socket_fd};
    unsigned from = 0;
    for (int k : keep) {
      if (k < 0) continue;
      if (static_cast<unsigned>(k) > from) ::syscall(SYS_close_range, from, static_cast<unsigned>(k - 1), 0u);
      from = static_cast<unsigned>(k) + 1;
    }
    ::syscall(SYS_close_range, from, ~0u, 0u);
    for (int i = 0; i < 3; ++i) ::open("/dev/null", O_RDWR);
  }
  // A report pipe of every running child stays open here: as many
  // descriptors as we may have.
  rlimit files{};
  if (::prlimit(0, RLIMIT_NOFILE, nullptr, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    ::prlimit(0, RLIMIT_NOFILE, &files, nullptr);
  }
  const auto self = static_cast<pid_t>(::syscall(SYS_getpid));
  resolve_calls_early(self);
  release_inherited_memory();
  // Mapped after the release, which would take it back too.
  void* memory = ::mmap(nullptr, sizeof(SupervisorState), PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (memory == MAP_FAILED) ::_exit(1);
  auto& s = *static_cast<SupervisorState*>(memory);
  s.self = self;
  s.parent = parent;
  s.socket_fd = socket_fd;
  s.signal_fd = signal_fd;
  s.start_area = start_area;
  s.next_seq = 1;
  append_text(s.parent_cwd, append_number(s.parent_cwd, append_text(s.parent_cwd, 0, "/proc/"), parent), "/cwd");

  for (;;) {
    pollfd p[2] = {{signal_fd, POLLIN, 0}, {s.parent_gone ? -1 : socket_fd, POLLIN, 0}};
    // Without a signalfd, look at the children every 50 ms.
    if (::poll(p, 2, signal_fd >= 0 ? -1 : 50) < 0 && errno != EINTR) {
      kill_everything(s);
      ::_exit(1);
    }
    bool children_changed = signal_fd < 0;
    if (signal_fd >= 0 && (p[0].revents & POLLIN)) {
      signalfd_siginfo info[8];
      ssize_t n;
      while ((n = ::read(signal_fd, info, sizeof info)) > 0) {
        for (ssize_t i = 0; i < n / static_cast<ssize_t>(sizeof info[0]); ++i) {
          if (info[i].ssi_signo == SIGCHLD) children_changed = true;
          if (info[i].ssi_signo == SIGHUP && ::getppid() != s.parent) s.parent_gone = true;
        }
      }
    }
    if (!s.parent_gone && (p[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      for (;;) {
        RequestMessage m{};
        iovec io{&m, sizeof m};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kStartFds)];
        msghdr h{};
        h.msg_iov = &io;
        h.msg_iovlen = 1;
        h.msg_control = control;
        h.msg_controllen = sizeof control;
        const ssize_t n = ::recvmsg(socket_fd, &h, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (n <= 0) {  // we are gone: our end of the socket has closed
          s.parent_gone = true;
          break;
        }
        int fds[kStartFds] = {-1, -1, -1, -1};
        int nfds = 0;
        for (cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(&h, c)) {
          if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
          const int count = static_cast<int>((c->cmsg_len - CMSG_LEN(0)) / sizeof(int));
          for (int i = 0; i < count; ++i) {
            int fd;
            std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
            if (nfds < kStartFds) fds[nfds++] = fd;
            else ::close(fd);
          }
        }
        if (m.kind == Request::Start && nfds == kStartFds && n == static_cast<ssize_t>(sizeof m) &&
            (h.msg_flags & MSG_CTRUNC) == 0) {
          start(s, fds);
          for (int i = 0; i < 3; ++i) ::close(fds[i]);
          continue;
        }
        for (int i = 0; i < nfds; ++i) ::close(fds[i]);
        if (m.kind == Request::KillTree) kill_request(s, m.pid);
        else if (m.kind == Request::Release) release(s, m.pid);
        else if (m.kind == Request::Detach) detach(s, m.pid);
      }
    }
    if (children_changed) {
      report_exits(s);
      look_at_children(s);
      kill_unowned(s);
    }
    if (s.parent_gone) {
      kill_everything(s);
      if (s.roots_count == 0) ::_exit(0);
      // Detached children run on; we wait for them, and take what they leave.
    }
  }
}

// Our side of the supervisor: its pid and our end of its socket. A child
// keeps the link it was started through, so a supervisor that went away is
// never mistaken for its successor.
struct SupervisorLink {
  pid_t pid = -1;
  int fd = -1;
  int pidfd = -1;  // signals it even should someone else have reaped it
  ~SupervisorLink() {
    close_fd(fd);
    close_fd(pidfd);
  }

  // One request; false when the supervisor is gone. Never raises SIGPIPE.
  bool send(Request kind, pid_t about, const int* fds = nullptr, int nfds = 0) const {
    RequestMessage m{kind, about};
    iovec io{&m, sizeof m};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kStartFds)] = {};
    msghdr h{};
    h.msg_iov = &io;
    h.msg_iovlen = 1;
    if (nfds > 0) {
      h.msg_control = control;
      h.msg_controllen = CMSG_SPACE(sizeof(int) * static_cast<std::size_t>(nfds));
      cmsghdr* c = CMSG_FIRSTHDR(&h);
      c->cmsg_level = SOL_SOCKET;
      c->cmsg_type = SCM_RIGHTS;
      c->cmsg_len = CMSG_LEN(sizeof(int) * static_cast<std::size_t>(nfds));
      std::memcpy(CMSG_DATA(c), fds, sizeof(int) * static_cast<std::size_t>(nfds));
    }
    for (;;) {
      const ssize_t n = ::sendmsg(fd, &h, MSG_NOSIGNAL);
      if (n == static_cast<ssize_t>(sizeof m)) return true;
      if (n < 0 && errno == EINTR) continue;
      return false;
    }
  }
};

// The supervisor of this process, started at the first supervised child and
// again after one went away. One start at a time (under `mutex`): the start
// area holds one plan.
struct SupervisorHandle {
  std::mutex mutex;
  std::shared_ptr<SupervisorLink> link;
  pid_t owner = 0;  // the process that forked it: a fork of ours needs its own
  char* start_area = nullptr;

  static SupervisorHandle& instance() {
    static auto* h = new SupervisorHandle();  // never destroyed
    return *h;
  }

  // -errno on failure. Runs on the spawner thread: the supervisor's
  // parent-death signal follows the thread that forked it.
  int start() {
    if (start_area == nullptr) {
      void* area = ::mmap(nullptr, kStartAreaSize, PROT_READ | PROT_WRITE,
                          MAP_SHARED | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
      if (area == MAP_FAILED) return -errno;
      start_area = static_cast<char*>(area);
    }
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) return -errno;
    sv[0] = ensure_high_fd(sv[0]);
    sv[1] = ensure_high_fd(sv[1]);
    (void)child_stack();  // allocated here, never in the supervisor
    const pid_t parent = ::getpid();
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    const pid_t pid = ::fork();  // the sanitizers must see the fork
#else
    // Without the fork handlers: the supervisor uses no library state they
    // would prepare.
    const pid_t pid = ::_Fork();
#endif
    if (pid == 0) supervisor_main(sv[1], parent, start_area);
    const int fork_errno = errno;
    ::close(sv[1]);
    if (pid < 0) {
      ::close(sv[0]);
      return -fork_errno;
    }
    auto made = std::make_shared<SupervisorLink>();
    made->pid = pid;
    made->fd = sv[0];
    made->pidfd = ensure_high_fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    link = std::move(made);
    owner = parent;
    return 0;
  }

  // Whether the supervisor still runs after `grace` (one that is being
  // killed closes its descriptors a moment before it has ended).
  bool alive(int grace_ms) const {
    if (!link) return false;
    if (link->pidfd < 0) return ::kill(link->pid, 0) == 0;
    pollfd p{link->pidfd, POLLIN, 0};
    int r;
    while ((r = ::poll(&p, 1, grace_ms)) < 0 && errno == EINTR) {
    }
    return r == 0;  // readable once it has ended
  }

  // The supervisor is gone (its socket or a report pipe reached its end):
  // reaped, and a new one is started at the next child.
  void retire() {
    if (!link) return;
    // Certain to end, should it only have stalled; never a process that
    // took its pid.
    if (link->pidfd >= 0) ::syscall(SYS_pidfd_send_signal, link->pidfd, SIGKILL, nullptr, 0u);
    else ::kill(link->pid, SIGKILL);  // no pidfds: our child, unreaped
    while (::waitpid(link->pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    link.reset();
  }

  // Lays the plan's texts out in the shared area; false when they do not fit.
  bool fill_start_area(const ChildPlan& plan) {
    std::size_t argc = 0, envc = 0, bytes = 0;
    for (; plan.argv[argc] != nullptr; ++argc) bytes += std::strlen(plan.argv[argc]) + 1;
    for (; plan.envp[envc] != nullptr; ++envc) bytes += std::strlen(plan.envp[envc]) + 1;
    bytes += std::strlen(plan.program) + 1;
    if (plan.working_dir != nullptr) bytes += std::strlen(plan.working_dir) + 1;
    const std::size_t pointers = sizeof(StartArea) + (argc + envc + 2) * sizeof(char*);
    if (pointers + bytes > kStartAreaSize) return false;
    auto* area = reinterpret_cast<StartArea*>(start_area);
    auto** argv = reinterpret_cast<char**>(start_area + sizeof(StartArea));
    char** envp = argv + argc + 1;
    char* text = start_area + pointers;
    auto copy = [&](const char* from) {
      char* at = text;
      const std::size_t n = std::strlen(from) + 1;
      std::memcpy(text, from, n);
      text += n;
      return at;
    };
    for (std::size_t i = 0; i < argc; ++i) argv[i] = copy(plan.argv[i]);
    argv[argc] = nullptr;
    for (std::size_t i = 0; i < envc; ++i) envp[i] = copy(plan.envp[i]);
    envp[envc] = nullptr;
    area->program = copy(plan.program);
    area->argv = argv;
    area->envp = envp;
    area->working_dir = plan.working_dir != nullptr ? copy(plan.working_dir) : nullptr;
    if (::getrlimit(RLIMIT_NOFILE, &area->files) != 0) area->files = rlimit{RLIM_INFINITY, RLIM_INFINITY};
    return true;
  }
};

struct Supervised {
  std::shared_ptr<SupervisorLink> link;
  int status_fd = -1;
};

// Returns the child's pid or -errno; on a failure after the start,
// `plan.stage`/`plan.err` say why.
pid_t start_supervised(ChildPlan& plan, Supervised& out) {
  auto& handle = SupervisorHandle::instance();
  std::lock_guard lock(handle.mutex);
  int last_error = ECHILD;
  for (int attempt = 0; attempt < 2; ++attempt) {  // a second one after a supervisor that went away
    if (handle.link && handle.owner != ::getpid()) handle.link.reset();  // our parent's, not ours
    if (!handle.link) {
      int r = 0;
      Spawner::instance().run([&] { r = handle.start(); });
      if (r < 0) return r;
    }
    if (!handle.fill_start_area(plan)) return -E2BIG;
    int status[2];
    if (::pipe2(status, O_CLOEXEC) != 0) return -errno;
    status[0] = ensure_high_fd(status[0]);
    status[1] = ensure_high_fd(status[1]);
    const int fds[kStartFds] = {plan.fd_in, plan.fd_out, plan.fd_err, status[1]};
    const bool sent = handle.link->send(Request::Start, 0, fds, kStartFds);
    ::close(status[1]);  // the supervisor holds the only write end now
    ReportMessage m{};
    ssize_t n = 0;
    if (sent) {
      while ((n = ::read(status[0], &m, sizeof m)) < 0 && errno == EINTR) {
      }
    }
    if (n == static_cast<ssize_t>(sizeof m) && m.kind == Report::Started) {
      out.link = handle.link;
      out.status_fd = status[0];
      return m.a;
    }
    ::close(status[0]);
    if (n == static_cast<ssize_t>(sizeof m) && m.kind == Report::Failed) {
      plan.stage = static_cast<Stage>(m.a);
      plan.err = m.b;
      if (plan.stage == Stage::None) return -plan.err;
      plan.supervised_failure = true;
      return 1;  // a pid-like value; the caller looks at plan.stage
    }
    last_error = sent ? ECHILD : EPIPE;
    if (sent && handle.alive(200)) {
      // It lives and dropped the request: the descriptors did not reach it
      // (it has as many open as it may).
      return -EMFILE;
    }
    handle.retire();
  }
  return -last_error;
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
