// Internal to the process layer (the rest of the code includes only
// platform/process.h): creating a child, the thread the supervisor is forked
// from, the registry of process groups killed at exit, and the descriptor
// helpers every part of the layer uses.
//
// The functions shared between the layer's files are declared hidden: the
// supervisor calls some of them after it has given back its copy of our
// memory, and a hidden function is called directly, never through a lazily
// bound entry that would have to be looked up then (should the layer ever be
// linked into a shared library).
#pragma once

#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <functional>
#include <string_view>

namespace platform::detail {

inline constexpr std::string_view kTarget = "platform::process";

// Moves a descriptor above 2 so that the child's dup2 onto 0..2 can never
// clobber another of the descriptors it still has to place.
[[gnu::visibility("hidden")]] int ensure_high_fd(int fd);
[[gnu::visibility("hidden")]] void close_fd(int& fd);

// Process groups to kill at exit (`kill_all_children`).
[[gnu::visibility("hidden")]] void register_group(pid_t pgid);
[[gnu::visibility("hidden")]] void unregister_group(pid_t pgid);

// Runs `fn` on the spawner thread and waits for it to return.
//
// The parent-death signal fires when the *thread* that created the child
// ends, not the process. The supervisor, which must learn that we ended, is
// therefore forked on one thread that lives as long as the process, with
// every signal blocked (its children reset their mask before exec).
[[gnu::visibility("hidden")]] void run_on_spawner_thread(const std::function<void()>& fn);

// ---------------------------------------------------------------------------
// Creating the child.
//
// clone(CLONE_VM | CLONE_VFORK) like posix_spawn: the child borrows our memory
// until execve, so it runs only system calls on data prepared beforehand, and
// we stay suspended until it has exec'd or failed. A failure is written into
// `err`/`stage`, which we read once clone returns.

enum class Stage { None, Chdir, Exec };

struct ChildPlan {
  const char* program = nullptr;  // as named, for the texts
  // What is run: the entry `exec_name` of the judged folder `exec_fd`,
  // never a link (execveat; `exec_fd` itself when the name is empty). A
  // script's folder stays open across the exec, for its interpreter.
  int exec_fd = -1;
  const char* exec_name = "";
  bool exec_script = false;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* working_dir = nullptr;
  int fd_in = -1, fd_out = -1, fd_err = -1;
  // A descriptor the child keeps at `handed_as` across the exec
  // (SpawnOptions::handed_fd); -1: none.
  int handed_fd = -1;
  int handed_as = -1;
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
// (it would take that stack for heap memory). The supervisor's code carries
// the mark too.
#define VELMORA_CHILD_CODE __attribute__((no_sanitize_address))

// Ends a child or the supervisor at once. A plain system call, not `_exit`:
// code that runs after the supervisor gave back its inherited memory must
// not reach a function that is still bound lazily, since the dynamic
// linker's lookup then walks its tables in that memory and faults (each
// such exit was a segmentation fault, and a core file where they are kept).
[[noreturn]] inline VELMORA_CHILD_CODE void end_child(int code) {
  for (;;) ::syscall(SYS_exit_group, code);
}

// Returns the child's pid, or -errno. Runs on the calling thread with all
// signals blocked around the clone.
[[gnu::visibility("hidden")]] pid_t clone_child(ChildPlan& plan);

// The borrowed stack of this thread's children. Made before a supervisor is
// forked, so the supervisor never allocates. None where children are forked.
[[gnu::visibility("hidden")]] char* child_stack();

}  // namespace platform::detail
