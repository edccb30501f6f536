// The GTK back end: GTK 3 windows with WebKitGTK 4.1 web views.
//
// `GtkApp::open` asks GDK for a display (its X11 back end first, so windows
// can be placed, kept above and kept off the taskbar, which GTK 3 cannot do
// for a Wayland client) and answers nothing when there is none; the caller
// then runs headless. The thread that opens it is the main thread: every GTK
// call runs there, and other threads reach it through `App::run_on_main_thread`.
//
// What pages see:
//   - the page protocol (`page_scheme`, default "velmora") serves the
//     application's own pages at "<page_scheme>://localhost/"; relative
//     window URLs are resolved against it;
//   - windows showing the application's own pages get the command channel
//     (`window.__VELMORA__`, see docs/page-contract.md) and their init
//     scripts; windows opened on any other address (sign-in pages) get
//     neither, live on a website-data store of their own and get no answer
//     from the application's URI schemes.
// No GTK or WebKit header is reachable from here.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "shell/app.h"

namespace shell {

class GtkBackend;

struct GtkOptions {
  std::string page_scheme = "velmora";
  // Largest command message a page may send (JSON text or raw bytes).
  std::size_t max_message_bytes = 64u << 20;
  // How long a thread other than the main one waits for window work.
  int main_thread_timeout_ms = 10000;
  // The web inspector (developer extras) in the application's windows.
  bool developer_extras = false;
  // Where tray pictures are written; empty: a private folder in the user's
  // runtime folder.
  std::string tray_folder;
  // Run when the display ended under the program, after the exit road (the
  // window state saved, the tray pictures removed, the Exit run event): the
  // caller's own clean-up, ending the process with the status it is given.
  // Without one (or when it returns) the process ends with that status.
  std::function<void(int status)> on_display_end;
};

// The exit status of a program whose display ended under it (sysexits.h's
// EX_IOERR: the connection to the X server failed), where GDK's own
// handler gave 1, which says nothing.
inline constexpr int kDisplayEndedExitStatus = 74;

class GtkApp {
 public:
  // Nothing when GTK finds no display to open.
  static std::unique_ptr<GtkApp> open(AppConfig config, std::optional<Paths> paths = std::nullopt,
                                      GtkOptions options = {});
  ~GtkApp();

  const App& app() const { return app_; }

  // Plug-in setups, the setup hook, then Ready. Only once.
  runtime::Result<void> start(RunEventCallback callback = {});
  // `start`, then the GTK main loop until `App::exit`; the exit code.
  int run(RunEventCallback callback = {});
  // One pass of the main loop (tests drive the loop themselves); answers
  // whether anything was dispatched.
  bool iterate(bool may_block = false);
  std::optional<int> exit_code() const;

 private:
  GtkApp(std::shared_ptr<GtkBackend> backend, App app);
  std::shared_ptr<GtkBackend> backend_;
  App app_;
};

}  // namespace shell
