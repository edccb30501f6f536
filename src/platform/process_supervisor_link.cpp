// Our side of the supervisor: starting it, sending it requests, and starting
// a child through it.
#include "platform/process_supervisor_link.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace platform::detail {

SupervisorLink::~SupervisorLink() {
  close_fd(fd);
  close_fd(pidfd);
}

bool SupervisorLink::send(Request kind, pid_t about, const int* fds, int nfds) const {
  RequestMessage m{kind, about};
  iovec io{&m, sizeof m};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMostStartFds)] = {};
  msghdr h{};
  h.msg_iov = &io;
  h.msg_iovlen = 1;
  if (nfds > kMostStartFds) return false;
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

namespace {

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
    bytes += std::strlen(plan.program) + 1 + std::strlen(plan.exec_name) + 1;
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
    area->exec_name = copy(plan.exec_name);
    area->exec_script = plan.exec_script;
    area->argv = argv;
    area->envp = envp;
    area->working_dir = plan.working_dir != nullptr ? copy(plan.working_dir) : nullptr;
    area->handed_as = plan.handed_fd >= 0 ? plan.handed_as : -1;
    if (::getrlimit(RLIMIT_NOFILE, &area->files) != 0) area->files = rlimit{RLIM_INFINITY, RLIM_INFINITY};
    return true;
  }
};

}  // namespace

pid_t start_supervised(ChildPlan& plan, Supervised& out) {
  auto& handle = SupervisorHandle::instance();
  std::lock_guard lock(handle.mutex);
  int last_error = ECHILD;
  for (int attempt = 0; attempt < 2; ++attempt) {  // a second one after a supervisor that went away
    if (handle.link && handle.owner != ::getpid()) handle.link.reset();  // our parent's, not ours
    if (!handle.link) {
      int r = 0;
      run_on_spawner_thread([&] { r = handle.start(); });
      if (r < 0) return r;
    }
    if (!handle.fill_start_area(plan)) return -E2BIG;
    int status[2];
    if (::pipe2(status, O_CLOEXEC) != 0) return -errno;
    status[0] = ensure_high_fd(status[0]);
    status[1] = ensure_high_fd(status[1]);
    const int fds[kMostStartFds] = {plan.fd_in, plan.fd_out, plan.fd_err, status[1], plan.exec_fd, plan.handed_fd};
    const bool sent = handle.link->send(Request::Start, 0, fds, plan.handed_fd >= 0 ? kMostStartFds : kStartFds);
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

}  // namespace platform::detail
