// The GTK back end as a module loaded on first use (libvelm_gtk.so): the
// program maps GTK, WebKitGTK and what they bring only when the windowed
// face asks for a display. The module is built from this folder's sources;
// the shell it runs on (shell/, runtime/, platform/) is the loading
// program's own, which exports it.
#pragma once

#include <cstddef>
#include <optional>

#include "shell/gtk/gtk_app.h"

namespace shell {

struct GtkModuleTable {
  std::size_t size = sizeof(GtkModuleTable);
  // `GtkApp::open`; nothing when there is no display. Owned by the caller,
  // who gives it back to `close`.
  GtkApp* (*open)(AppConfig config, std::optional<Paths> paths, GtkOptions options) = nullptr;
  // `GtkApp::run`.
  int (*run)(GtkApp& app, RunEventCallback callback) = nullptr;
  void (*close)(GtkApp* app) = nullptr;
};

}  // namespace shell
