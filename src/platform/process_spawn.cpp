// Starting a child: the spawner thread, the clone of the child and what the
// child runs until execve, and the registry of process groups killed at exit.
#include "platform/process_spawn.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "platform/process.h"

namespace platform {

namespace detail {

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

namespace {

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

// ---------------------------------------------------------------------------
// The spawner thread (see run_on_spawner_thread).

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

[[noreturn]] VELMORA_CHILD_CODE void child_fail(ChildPlan* plan, Stage stage) {
  plan->err = errno;
  plan->stage = stage;
  if (plan->report_fd >= 0) {
    int report[2] = {static_cast<int>(stage), plan->err};
    [[maybe_unused]] auto n = ::write(plan->report_fd, report, sizeof report);
  }
  end_child(127);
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
    if (::getppid() != plan->parent_pid) end_child(127);  // parent already gone
  }
  if (plan->files != nullptr) ::prlimit(0, RLIMIT_NOFILE, plan->files, nullptr);
  // What is run must not stand where the standard streams go.
  if (plan->exec_fd >= 0 && plan->exec_fd <= 2) plan->exec_fd = ::fcntl(plan->exec_fd, F_DUPFD_CLOEXEC, 3);
  // The descriptor handed on takes its number first: whatever of ours
  // stands there still has to be placed, and moves above it.
  if (plan->handed_fd >= 0) {
    const int at = plan->handed_as;
    for (int* fd : {&plan->fd_in, &plan->fd_out, &plan->fd_err, &plan->exec_fd, &plan->report_fd})
      if (*fd == at) *fd = ::fcntl(at, F_DUPFD_CLOEXEC, at + 1);
    // dup2 clears close-on-exec on the copy; a descriptor already at its
    // number keeps its flag, so it is cleared here either way.
    if ((plan->handed_fd != at && ::dup2(plan->handed_fd, at) != at) || ::fcntl(at, F_SETFD, 0) != 0)
      child_fail(plan, Stage::Exec);
  }
  ::dup2(plan->fd_in, 0);
  ::dup2(plan->fd_out, 1);
  ::dup2(plan->fd_err, 2);
  if (plan->working_dir != nullptr && ::chdir(plan->working_dir) != 0) child_fail(plan, Stage::Chdir);
  // Every descriptor above 2 goes but the report pipe, what is run and the
  // one handed on (closed from low to high around those kept).
  int kept[3] = {plan->report_fd >= 3 ? plan->report_fd : -1, plan->exec_fd >= 3 ? plan->exec_fd : -1,
                 plan->handed_fd >= 0 ? plan->handed_as : -1};
  for (int i = 0; i < 3; ++i)
    for (int j = i + 1; j < 3; ++j)
      if (kept[j] < kept[i]) {
        const int t = kept[i];
        kept[i] = kept[j];
        kept[j] = t;
      }
  unsigned from = 3;
  for (const int fd : kept) {
    if (fd < 0) continue;
    if (static_cast<unsigned>(fd) > from) ::syscall(SYS_close_range, from, static_cast<unsigned>(fd - 1), 0u);
    from = static_cast<unsigned>(fd) + 1;
  }
  ::syscall(SYS_close_range, from, ~0u, 0u);
  // A script's interpreter opens "/dev/fd/<n>/<name>" after the exec.
  if (plan->exec_script) ::fcntl(plan->exec_fd, F_SETFD, 0);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // Only what was opened and judged runs (Process::spawn): never a name
  // looked up again here.
  const int flags = plan->exec_name[0] == '\0' ? AT_EMPTY_PATH : AT_SYMLINK_NOFOLLOW;
  ::syscall(SYS_execveat, plan->exec_fd, plan->exec_name, plan->argv, plan->envp, flags);
  child_fail(plan, Stage::Exec);
}

}  // namespace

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

void run_on_spawner_thread(const std::function<void()>& fn) { Spawner::instance().run(fn); }

}  // namespace detail

void kill_all_children() {
  std::lock_guard lock(detail::registry().mutex);
  for (pid_t pgid : detail::registry().groups) ::kill(-pgid, SIGKILL);
}

}  // namespace platform
