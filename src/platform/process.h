// Child processes.
//
// Every child starts without a terminal: in a session and process group of
// its own (its process id is the group id), stdin on /dev/null unless a pipe
// is asked for, and every descriptor of ours closed but one handed on
// (`SpawnOptions::handed_fd`). By default it dies with
// us, and so does everything it starts: it is started by a small supervisor
// process (one for all our children) that kills the child's group and every
// descendant it adopted as their subreaper (a shell's `cmd &`, a daemon that
// forked twice or left the group) once we end in any way, SIGKILL included,
// and kills the child's tree when the Process is dropped. Its parent is then
// that supervisor, not us. The program is never run through a shell: the
// argument vector goes to execve as it is.
//
// stdout and stderr are drained from the moment the child starts, so a child
// that fills its pipes never hangs: by a reader thread of the child's own when
// a line callback is set, otherwise by one process-wide drainer thread. Each
// stream is delivered line by line to a callback and/or captured whole up to
// a byte cap.
//
//   platform::SpawnOptions opts;
//   opts.on_stderr_line = [](std::string_view line) { ... };
//   opts.carriage_return_ends_line = true;   // FFmpeg progress
//   opts.cancel = token;                     // cancel kills the tree
//   auto child = platform::Process::spawn({"ffmpeg", "-i", in, out}, opts);
//   if (!child) return runtime::Err(child.error());
//   auto status = child->wait_for(std::chrono::minutes(10));
//   if (!status) child->kill_tree();
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/cancel.h"
#include "runtime/result.h"

namespace platform {

// How a child ended: an exit code, or the signal that killed it.
struct ExitStatus {
  int code = -1;   // exit code when the child exited; -1 when a signal ended it
  int signal = 0;  // terminating signal; 0 when the child exited

  bool success() const { return signal == 0 && code == 0; }
  bool signalled() const { return signal != 0; }
  // "exit code 3", or the signal by name with its meaning:
  // "signal SIGKILL (Killed)", "signal SIGXFSZ (File too large)".
  std::string describe() const;
  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

// What a failed child's end tells a user, with `last_words` (what it wrote
// of its failure, e.g. the last lines of its standard error). A signal is
// always named, since the child had no chance to say why it stopped:
// "ended by signal SIGXFSZ (File too large)" and then the words on the
// next line. After an exit code the words say it, and the code is named
// only when there are none: "ended with exit code 3". Surrounding white
// space of the words is dropped.
std::string describe_child_end(const ExitStatus& status, std::string_view last_words);
// Ended by a signal that this layer never sends (it kills with SIGKILL and
// asks with SIGTERM): the system's own, such as a file-size limit or a
// crash, which the child could not tell of itself.
bool ended_by_system_signal(const ExitStatus& status);

// For failure texts whose words are already the system's own ("FFmpeg
// error: <standard error>"): `words` unchanged after an exit code; after a
// signal, `describe_child_end`.
std::string with_child_end(const ExitStatus& status, std::string_view words);

enum class StdinMode { Null, Pipe };

using LineCallback = std::function<void(std::string_view line)>;

// Zero or empty means "the default" throughout.
struct SpawnOptions {
  // Resolve a program name without "/" through PATH (the child's PATH when the
  // options set one, ours otherwise). A name with "/" is used as it is.
  bool search_path = true;
  // Working folder of the child; empty: ours.
  std::string working_dir;
  // Start from an empty environment instead of ours; `set_env` and
  // `unset_env` apply on top either way (unset first, then set).
  bool clear_env = false;
  std::vector<std::pair<std::string, std::string>> set_env;
  std::vector<std::string> unset_env;

  // Folders the child's dynamic loader searches first: those that exist
  // lead its LD_LIBRARY_PATH (ahead of the value it would get otherwise),
  // each checked like the program (below) with every file in it; one that
  // does not exist is left out.
  std::vector<std::string> library_folders;

  StdinMode stdin_mode = StdinMode::Null;

  // One descriptor of ours the child holds as its own, at `number` (3 or
  // above), open across its exec; every other descriptor of ours is closed
  // in it as ever. A folder handed so is reached as "/dev/fd/<number>/<name>"
  // through the child's own copy: a name that means this folder whatever
  // another user does to the folder's name, and for as long as the child
  // lives, even after we have ended (a "/proc/<our pid>/fd/<n>" name stops
  // resolving then). Ours stays open and ours to close.
  struct HandedFd {
    int fd = -1;  // none
    int number = -1;
  };
  HandedFd handed_fd;

  // Called for every line, without its line end. "\r\n" ends one line; a
  // lone "\r" ends a line only with `carriage_return_ends_line` (progress
  // output that rewrites one line) and is otherwise kept. Both callbacks run
  // on the child's reader thread, one at a time, in the order the output
  // arrives; they must not wait for this process.
  LineCallback on_stdout_line;
  LineCallback on_stderr_line;
  bool carriage_return_ends_line = false;
  // A line longer than this is delivered in chunks of this size.
  std::size_t max_line_bytes = 1 << 20;

  // Bytes of each stream kept for `stdout_text()`/`stderr_text()`; the rest
  // is still read and dropped. 0 keeps nothing. A stream with neither a
  // callback nor capture goes to /dev/null.
  std::size_t capture_limit = 64u << 20;

  // After the child exits, how long `wait` lets its leftover descendants keep
  // writing to the inherited pipes before it stops reading.
  std::chrono::milliseconds drain_timeout{2000};

  // The child and all its descendants die when we die or the Process is
  // dropped (the supervisor above). False starts it directly, with nothing
  // watching it: for a program that should outlive us.
  bool die_with_parent = true;
  // The child's process group is killed at our normal exit and by
  // `kill_all_children()`.
  bool kill_on_exit = true;

  // Cancellation kills the process tree. Spawning with a token that is
  // already cancelled fails without starting anything.
  runtime::CancelToken cancel;
};

class Process {
 public:
  // Starts the child. Errors name the program and carry the OS error text:
  // "Failed to start ffmpeg: program not found on PATH",
  // "Failed to start /tmp/x: Permission denied".
  // A program (or a library folder) that another local user could change
  // is never started (`judge_path`, platform/path_judge.h), and what was
  // judged is what starts: the child runs the descriptor the walk opened:
  // "Failed to start /d/bin/llama-server: another user could change it:
  // /d/bin may be written by every user".
  static runtime::Result<Process> spawn(const std::vector<std::string>& argv,
                                        SpawnOptions options = {});

  Process(Process&&) noexcept;
  Process& operator=(Process&&) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  // Kills the tree if it still runs (a kill-on-close job), reaps the child and
  // stops the readers. Use `detach()` for a child that should outlive us.
  ~Process();

  pid_t pid() const;

  // Waits up to `timeout` for the child to exit; none when it still runs.
  // When it has exited, its output has been read to the end (or for at most
  // the drain time-out) and every line callback has returned.
  std::optional<ExitStatus> wait_for(std::chrono::milliseconds timeout);
  ExitStatus wait();
  // Status without waiting for the exit; none while the child runs. Once the
  // child has exited this still finishes reading its output (drain time-out).
  std::optional<ExitStatus> try_wait();

  // Whether the child has exited, without waiting and without touching its
  // output (its descendants may still write). Never blocks.
  bool exited() const;

  // SIGKILL to the whole process group. Never blocks, never fails; a no-op
  // for a child that has already gone.
  void kill_tree();
  // SIGTERM to the group, then SIGKILL to the group once the child has
  // exited or `grace` has passed. Blocks for at most `grace`.
  void terminate_tree(std::chrono::milliseconds grace = std::chrono::milliseconds(3000));
  // The cancel token has fired and killed the tree.
  bool cancelled() const;

  // Writing to the child's stdin (StdinMode::Pipe). False once the child has
  // closed its end or the pipe was closed.
  bool write_stdin(std::string_view data);
  void close_stdin();
  // Asks for a stdin pipe of at least `bytes` (the system's limit applies);
  // the pipe's size after the request, 0 without a pipe.
  std::size_t grow_stdin_pipe(std::size_t bytes);

  // The captured output; complete once `wait` returned a status.
  std::string stdout_text() const;
  std::string stderr_text() const;
  // More than `capture_limit` bytes arrived and were dropped.
  bool stdout_truncated() const;
  bool stderr_truncated() const;

  // Lets the child run on without us: it leaves the exit registry and a
  // background thread reaps it. The object is empty afterwards.
  void detach();

  struct State;

 private:
  explicit Process(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

struct CapturedRun {
  ExitStatus status;
  std::string stdout_text;
  std::string stderr_text;
  bool timed_out = false;  // the tree was killed at the time-out
  bool cancelled = false;  // the tree was killed by the cancel token
};

// Runs a child to its end with both streams captured. At the time-out the
// tree is killed and what was read so far is returned. Fails only when the
// child cannot be started.
runtime::Result<CapturedRun> run_captured(const std::vector<std::string>& argv,
                                          SpawnOptions options,
                                          std::chrono::milliseconds timeout);

// The system's reason of a failed start, without the "Failed to start
// <program>: " that names the program: "Permission denied". Another error
// comes back unchanged.
std::string start_failure_reason(std::string_view error, std::string_view program);

// SIGKILL to every registered live process group (what the exit handler
// does). Safe to call more than once and from any thread.
void kill_all_children();

}  // namespace platform
