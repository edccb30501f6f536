#include "main/entry.h"

#include <signal.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "app_context/context.h"
#include "app_context/ui_assets.h"
#include "app_core/app_brand.h"
#include "app_core/app_icon_shortcuts/schedule.h"
#include "app_core/app_version.h"
#include "app_core/cli_mode/driver.h"
#include "app_core/desktop_entry.h"
#include "app_core/lib/run_events.h"
#include "app_core/lib/setup.h"
#include "main/assemble.h"
#include "main/big_stack_thread.h"
#include "main/gtk_face.h"
#include "platform/process.h"
#include "platform/process_start.h"
#include "platform/signals.h"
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
// path, so the exit run event does its clean-up. A handler (installed before
// the windowed face starts) writes the signal to a pipe that one watcher
// thread reads. Blocking the signals instead is not enough: libraries start
// threads of their own before `main` (WebKit's allocator does), and a signal
// sent to the process may land on any thread that leaves it unblocked. A
// signal that was ignored at the start is left ignored.
int exit_signal_pipe[2] = {-1, -1};

void on_exit_signal(int signal) {
  int saved = errno;
  unsigned char byte = static_cast<unsigned char>(signal);
  if (exit_signal_pipe[1] >= 0) (void)!::write(exit_signal_pipe[1], &byte, 1);
  errno = saved;
}

void catch_exit_signals() {
  if (::pipe2(exit_signal_pipe, O_CLOEXEC) != 0) return;
  struct sigaction action {};
  action.sa_handler = on_exit_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) platform::install_unless_ignored(signal, action);
}

void watch_exit_signals(const shell::App& app) {
  int fd = exit_signal_pipe[0];
  if (fd < 0) return;
  std::thread([app, fd] {
    unsigned char byte = 0;
    for (;;) {
      ssize_t n = ::read(fd, &byte, 1);
      if (n == 1) break;
      if (n < 0 && errno == EINTR) continue;
      return;
    }
    app.exit(0);
  }).detach();
}

// VELMORA_SHELL=headless keeps the windowed face headless on a desktop too.
bool headless_forced() {
  const char* choice = ::getenv(kShellBackendEnv);
  return choice && std::string_view(choice) == "headless";
}

// VELMORA_DEVTOOLS=1 gives the application's windows the web inspector.
shell::GtkOptions gtk_options() {
  shell::GtkOptions options;
  const char* devtools = ::getenv(kDevtoolsEnv);
  options.developer_extras = devtools && std::string_view(devtools) == "1";
  return options;
}

// Second launches that reach this instance before its shell is built wait
// here; once the shell exists they go to its main thread like every later one.
class LaunchInbox : public std::enable_shared_from_this<LaunchInbox> {
 public:
  shell::SingleInstance::Handler handler() {
    return [inbox = shared_from_this()](shell::SecondLaunch launch) {
      std::lock_guard lock(inbox->mutex_);
      if (inbox->deliver_) inbox->deliver_(std::move(launch));
      else inbox->waiting_.push_back(std::move(launch));
    };
  }
  void open_to(const shell::App& app) {
    std::lock_guard lock(mutex_);
    deliver_ = shell::deliver_to(app);
    for (auto& launch : waiting_) deliver_(std::move(launch));
    waiting_.clear();
  }

 private:
  std::mutex mutex_;
  shell::SingleInstance::Handler deliver_;
  std::vector<shell::SecondLaunch> waiting_;
};

// A display is named: a GTK back end that cannot be loaded is then an error,
// not a reason to run headless.
bool display_named() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"})
    if (const char* value = ::getenv(name); value && *value) return true;
  return false;
}

// "velm" or "velmora", as the program was called.
std::string program_name(const std::vector<std::string>& args) {
  if (args.empty()) return "velmora";
  std::string name = args[0].substr(args[0].rfind('/') + 1);
  return name.empty() ? "velmora" : name;
}

// Every road out of the process ends here: the children go with it, and the
// shared runtime's tasks, which may still be running (a tool check, a
// download), are not waited for: no static destructor runs under them.
[[noreturn]] void end_process(int code) {
  platform::kill_all_children();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

}  // namespace

int process_entry(int argc, char** argv) {
  platform::start_process();
  std::vector<std::string> args(argv, argv + argc);
  int code = 1;
  // A process the system gives no thread (a limit on threads or on memory)
  // says so and ends with an error, never with an abort: the shared runtime
  // is built here, before anything else would start it on a thread of its
  // own, and a thread that cannot start later ends the run the same way.
  try {
    (void)runtime::shared();
    code = main_entry(args);
  } catch (const runtime::StartFailure& e) {
    std::fprintf(stderr, "%s: %s\n", program_name(args).c_str(), e.what());
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "%s: cannot start a thread: %s\n", program_name(args).c_str(), e.code().message().c_str());
  }
  end_process(code);
}

int main_entry(const std::vector<std::string>& argv) {
  app_context::EmbeddedAssets assets = app_context::embedded_web_assets();
  std::optional<runtime::Result<app_context::Context>> built;
  auto outcome = run_on_thread(kContextStackSize, kContextThreadName, [&] {
    // A context that cannot be built for want of memory says so.
    try {
      built.emplace(app_context::build_context(std::move(assets)));
    } catch (const std::exception& e) {
      built.emplace(runtime::Err(std::string(e.what())));
    }
  });
  if (outcome == ThreadOutcome::CannotStart) {
    std::fputs("unable to create thread with 8MiB stack\n", stderr);
    return 1;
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
  catch_exit_signals();
  ::setenv(logging::kFilterEnv, logging::kDefaultFilter, 1);
  ::setenv(logging::kTimeFormatEnv, logging::kTimeFormat, 1);
  // A second launch hands its arguments to the running instance and ends,
  // before anything of the windowed face is built or loaded (on a desktop
  // that would be GTK, a window and a web process). Launches that arrive
  // meanwhile wait until the shell exists, then in its main-thread queue
  // until the loop runs.
  auto inbox = std::make_shared<LaunchInbox>();
  std::unique_ptr<shell::SingleInstance> primary;
  char cwd[4096] = {};
  shell::SecondLaunch launch{argv, ::getcwd(cwd, sizeof cwd) ? cwd : ""};
  if (auto claim = shell::SingleInstance::claim(shell_config(context).identifier, launch, inbox->handler())) {
    if (claim->forwarded) return 0;
    primary = std::move(claim->primary);
  } else {
    std::fprintf(stderr, "single instance unavailable, running on its own: %s\n", claim.error().c_str());
  }

  // The loopback media server starts before the shell is built.
  auto local_server = start_local_media_server();
  // GTK when a display opens, headless otherwise (or when the setting asks).
  std::unique_ptr<GtkFace> windowed;
  std::optional<shell::HeadlessApp> headless;
  if (!headless_forced()) {
    auto options = gtk_options();
    // A display that ends under the program ends it as SIGTERM does (the
    // shell's exit road has run): the single-instance claim goes too.
    options.on_display_end = [&primary](int status) {
      primary.reset();
      end_process(status);
    };
    auto opened = GtkFace::open(shell_config(context), std::move(options));
    if (!opened) {
      std::fprintf(stderr, "velmora: the windowed face is unavailable: %s\n", opened.error().c_str());
      if (display_named()) return 1;
    } else {
      windowed = std::move(*opened);
    }
  }
  if (!windowed) headless.emplace(shell_config(context));
  const shell::App& app = windowed ? windowed->app() : headless->app();
  inbox->open_to(app);

  if (auto assembled = assemble_windowed_app(context, app, argv, std::move(local_server)); !assembled) {
    std::fprintf(stderr, "error while running the application: %s\n", assembled.error().c_str());
    return 1;
  }

  // Without a display no window opens: say so once, where the user looks,
  // and point at the log, so such a launch is never silent.
  if (!windowed) {
    auto log = app_core::log_file_path(app);
    std::fprintf(stderr, "velmora: running headless (%s; no window is shown); log file: %s\n",
                 headless_forced() ? "the headless back end was asked for" : "no display could be opened",
                 log ? log->c_str() : "none");
    std::fflush(stderr);
  }

  // On a desktop, links of our schemes opened in a browser start us (or reach
  // this instance through a second launch). Done off the main thread once
  // the setup step has run, since it runs `xdg-mime`.
  if (windowed) {
    app.run_on_main_thread([app] {
      std::vector<std::string> schemes = app.config().deep_link_schemes;
      // The brand's scheme is written as links begin ("velmora-desktop://").
      auto brand = app_core::app_config::app_brand_deep_link_scheme(app.config().identifier);
      brand = brand.substr(0, brand.find(':'));
      if (!brand.empty() && std::find(schemes.begin(), schemes.end(), brand) == schemes.end())
        schemes.insert(schemes.begin(), brand);
      std::thread([identifier = app.config().identifier, name = app.config().product_name, schemes] {
        // After the launcher update the setup step started (the saved
        // icon), so the two never write the program's own entry at once.
        (void)app_core::app_icon_shortcuts::wait_for_shortcut_updates(std::chrono::seconds(30));
        app_core::register_desktop_entry(identifier, name, schemes);
      }).detach();
    });
  }

  watch_exit_signals(app);
  int code = windowed ? windowed->run(app_core::on_run_event) : headless->run(app_core::on_run_event);
  primary.reset();  // no launch is handed to a shell that is going away
  return code;
}

}  // namespace velmora
