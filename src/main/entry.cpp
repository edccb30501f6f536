#include "main/entry.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <thread>

#include "app_context/context.h"
#include "app_context/ui_assets.h"
#include "app_core/app_version.h"
#include "app_core/cli_mode/driver.h"
#include "app_core/lib/run_events.h"
#include "app_core/lib/setup.h"
#include "main/assemble.h"
#include "main/big_stack_thread.h"
#include "platform/process.h"
#include "runtime/log.h"
#include "runtime/runtime.h"
#include "shell/headless.h"
#include "shell/single_instance.h"

namespace velmora {
namespace {

// On Linux a terminal launch already shares the parent's standard streams;
// there is no console to attach to.
bool attach_parent_console() { return false; }

// SIGINT, SIGTERM and SIGHUP end the windowed face through the normal exit
// path, so the exit run event does its clean-up. They are blocked before any
// thread of the windowed face exists (threads inherit the mask) and read by
// one watcher thread.
sigset_t exit_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

void watch_exit_signals(const shell::App& app) {
  sigset_t set = exit_signals();
  int fd = signalfd(-1, &set, SFD_CLOEXEC);
  if (fd < 0) return;
  std::thread([app, fd] {
    signalfd_siginfo info{};
    if (::read(fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) app.exit(0);
  }).detach();
}

// The usual soft limit of 1,024 descriptors is soon reached by a media
// server with many peers beside downloads, pipes and child processes: take
// the hard limit, which is there to be taken (nothing here uses select()).
void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

int process_entry(int argc, char** argv) {
  // A child, a peer or a supervisor that hangs up must never end us: writes
  // to its pipe or socket fail with EPIPE, which every writer handles.
  std::signal(SIGPIPE, SIG_IGN);
  raise_descriptor_limit();
  std::vector<std::string> args(argv, argv + argc);
  int code = main_entry(args);
  platform::kill_all_children();
  // Tasks of the shared runtime may still be running (a tool check, a
  // download): end without running static destructors under them.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

int main_entry(const std::vector<std::string>& argv) {
  app_context::EmbeddedAssets assets = app_context::embedded_web_assets();
  std::optional<runtime::Result<app_context::Context>> built;
  auto outcome = run_on_thread(kContextStackSize, kContextThreadName,
                               [&] { built.emplace(app_context::build_context(std::move(assets))); });
  if (outcome == ThreadOutcome::CannotStart) {
    std::fputs("unable to create thread with 8MiB stack\n", stderr);
    std::abort();
  }
  if (outcome == ThreadOutcome::Panicked || !built || !*built) {
    std::fprintf(stderr, "the generated application context panicked during its creation%s%s\n",
                 built && !*built ? ": " : "", built && !*built ? built->error().c_str() : "");
    return 101;
  }
  return run(std::move(**built), argv);
}

int run(app_context::Context context, const std::vector<std::string>& argv) {
  app_core::set_app_version(context.config.version.empty() ? "0.1.0" : context.config.version);
  (void)attach_parent_console();

  app_core::set_app_identifier(context.config.identifier);
  app_core::cli_mode::Console console{std::cout, std::cerr};
  if (auto code = app_core::cli_mode::run_command_line(argv, console)) return *code;

  // ---- the windowed face ----
  sigset_t signals = exit_signals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  ::setenv(logging::kFilterEnv, logging::kDefaultFilter, 1);
  ::setenv(logging::kTimeFormatEnv, logging::kTimeFormat, 1);
  // The loopback media server starts before the shell is built.
  auto local_server = start_local_media_server();
  // Only the headless back end exists: windows, menus and the tray are data.
  shell::HeadlessApp headless(shell_config(context));
  const shell::App& app = headless.app();
  if (auto assembled = assemble_windowed_app(context, app, argv, std::move(local_server)); !assembled) {
    std::fprintf(stderr, "error while running the application: %s\n", assembled.error().c_str());
    return 1;
  }

  // A second launch hands its arguments to the running instance and ends.
  std::unique_ptr<shell::SingleInstance> primary;
  char cwd[4096] = {};
  shell::SecondLaunch launch{argv, ::getcwd(cwd, sizeof cwd) ? cwd : ""};
  if (auto claim = shell::SingleInstance::claim(app.config().identifier, launch, shell::deliver_to(app))) {
    if (claim->forwarded) return 0;
    primary = std::move(claim->primary);
  } else {
    std::fprintf(stderr, "single instance unavailable, running on its own: %s\n", claim.error().c_str());
  }

  // No display back end is built: say so once, where the user looks, and
  // point at the log, so a launch that opens no window is never silent.
  auto log = app_core::log_file_path(app);
  std::fprintf(stderr,
               "velmora: running headless (this build has no display back end; no window is shown); log file: %s\n",
               log ? log->c_str() : "none");
  std::fflush(stderr);

  watch_exit_signals(app);
  return headless.run(app_core::on_run_event);
}

}  // namespace velmora
