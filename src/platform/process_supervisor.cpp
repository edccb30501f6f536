// The supervisor process (see process_supervisor.h).
//
// Everything in this file runs only in the supervisor, a process forked from
// our threaded program: async-signal-safe system calls only, no allocation,
// no lock, no library state (no logging, no std::string, no exceptions). Its
// memory is one mapping made at its start; every function carries
// VELMORA_CHILD_CODE.
#include "platform/process_supervisor.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>

namespace platform::detail {

namespace {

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
  plan.exec_fd = fds[4];
  plan.exec_name = area->exec_name;
  plan.exec_script = area->exec_script;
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
  plan.handed_fd = area->handed_as >= 0 ? fds[5] : -1;
  plan.handed_as = area->handed_as;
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
  ::sigprocmask(SIG_BLOCK, nullptr, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGCHLD);
  ::sigaction(0, nullptr, nullptr);
  ::mmap(nullptr, 0, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);  // refused: a length of 0
  errno = 0;  // errno is a function call too
  ::setsid();
  char name[16];
  ::prctl(PR_GET_NAME, name);
  alignas(16) static char tiny_stack[256];
  // Flags the kernel refuses before it creates anything.
  ::clone([](void*) { return 0; }, tiny_stack + sizeof tiny_stack, CLONE_SIGHAND, nullptr);
  ::pipe2(nullptr, 0);
  ::write(-1, nullptr, 0);
}

}  // namespace

[[noreturn]] VELMORA_CHILD_CODE void supervisor_main(int socket_fd, pid_t parent, char* start_area) {
  // Keep out of the terminal's signals and our group's; every signal stays
  // blocked (inherited from the spawner thread).
  ::setsid();
  ::prctl(PR_SET_NAME, "job-supervisor");  // in ps and top, never taken for the application
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  ::prctl(PR_SET_PDEATHSIG, SIGHUP);
  if (::getppid() != parent) end_child(0);  // gone before we could watch it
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
  if (memory == MAP_FAILED) end_child(1);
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
      end_child(1);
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
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMostStartFds)];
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
        int fds[kMostStartFds] = {-1, -1, -1, -1, -1, -1};
        int nfds = 0;
        for (cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(&h, c)) {
          if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
          const int count = static_cast<int>((c->cmsg_len - CMSG_LEN(0)) / sizeof(int));
          for (int i = 0; i < count; ++i) {
            int fd;
            std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
            if (nfds < kMostStartFds) fds[nfds++] = fd;
            else ::close(fd);
          }
        }
        // A start carries the handed descriptor exactly when its area
        // names a number for it (we wait for each start's report before
        // the next, so the area is that start's).
        const int start_fds =
            kStartFds + (reinterpret_cast<const StartArea*>(s.start_area)->handed_as >= 0 ? 1 : 0);
        if (m.kind == Request::Start && nfds == start_fds && n == static_cast<ssize_t>(sizeof m) &&
            (h.msg_flags & MSG_CTRUNC) == 0) {
          start(s, fds);
          for (int i = 0; i < 3; ++i) ::close(fds[i]);
          for (int i = 4; i < nfds; ++i) ::close(fds[i]);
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
      if (s.roots_count == 0) end_child(0);
      // Detached children run on; we wait for them, and take what they leave.
    }
  }
}

}  // namespace platform::detail
