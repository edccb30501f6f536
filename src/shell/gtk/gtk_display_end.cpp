// The display ending under the program (the X server gone: a logout, a
// crashed or killed server). Xlib then calls its I/O error handler, whose
// default (and GDK's own) ends the process at once with status 1: a
// recording's FFmpeg died with it before it could close its file, and the
// window state, the tray pictures and the command line's bridge file were
// left as they were. The program's own handler meets it like SIGTERM
// instead: one log line, the exit road of `App::exit` (every window's last
// place recorded and saved, the tray pictures removed, the Exit run event, in
// which a running recording is finished), then the caller's own end
// (`GtkOptions::on_display_end`) with `kDisplayEndedExitStatus`. Nothing of it touches the display again: a call
// on the dead connection would come back here, and a window's place is taken
// from what the window system last reported of it.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "runtime/log.h"
#include "shell/gtk/gtk_internal.h"

// Last: X11 headers define names (None, Status, Bool) that clash with others.
#include <X11/Xlib.h>
#include <gdk/gdkx.h>

namespace shell {

namespace {

// The back end whose display it is (one display, one back end per process).
std::mutex& backend_mutex() {
  static std::mutex m;
  return m;
}
std::weak_ptr<GtkBackend>& display_backend() {
  static std::weak_ptr<GtkBackend> backend;
  return backend;
}

std::once_flag& ending() {
  static std::once_flag once;
  return once;
}

// Runs the end on the main thread, once; never returns.
[[noreturn]] void end_with_display(const std::shared_ptr<GtkBackend>& self) {
  std::call_once(ending(), [&] {
    logging::warn(kGtkLog, "the display ended (the connection to the X server was lost): finishing as at a "
                           "normal exit, then ending with status {}",
                  kDisplayEndedExitStatus);
    if (self) self->end_after_display();
  });
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(kDisplayEndedExitStatus);
}

// Parks a thread that must not go on (it is in the middle of a call on the
// dead connection) until the main thread has ended the process.
[[noreturn]] void park() {
  for (;;) ::pause();
}

int on_display_lost(Display*) {
  std::shared_ptr<GtkBackend> self;
  {
    std::lock_guard lock(backend_mutex());
    self = display_backend().lock();
  }
  if (self && !self->is_main_thread()) {
    // The windows are the main thread's: the end runs there (it meets the
    // lost connection too, at the latest when its loop next reads it).
    static std::atomic_flag posted = ATOMIC_FLAG_INIT;
    if (!posted.test_and_set()) self->post_to_main([self] { end_with_display(self); });
    park();
  }
  end_with_display(self);
}

}  // namespace

void GtkBackend::meet_display_end() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return;
  {
    std::lock_guard lock(backend_mutex());
    display_backend() = weak_from_this();
  }
  // After GDK opened its display, which set GDK's own handler.
  XSetIOErrorHandler(on_display_lost);
}

void GtkBackend::end_after_display() {
  display_ended_ = true;
  bool under_way = false;
  RunEvent e;
  e.kind = RunEvent::Kind::Exit;
  {
    std::lock_guard lock(state_mutex_);
    under_way = exit_delivered_;
    if (!exit_code_) exit_code_ = kDisplayEndedExitStatus;
    e.exit_code = *exit_code_;
  }
  // An exit road cut short here (it was asking the display where the
  // windows are) is taken again to its end: the places come from what was
  // reported, and the Exit run event is delivered once.
  if (under_way)
    finish_exit(e);
  else
    deliver_exit_once();
  if (options_.on_display_end) options_.on_display_end(kDisplayEndedExitStatus);
}

}  // namespace shell
