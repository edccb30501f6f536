// The windowed face on the GTK back end, which lives in a module loaded on
// first use (shell/gtk/gtk_module.h): a start that never opens a window
// (the version, `velm`, a second launch) maps no GTK or WebKit library.
#pragma once

#include <memory>
#include <optional>

#include "runtime/result.h"
#include "shell/gtk/gtk_app.h"

namespace shell {
struct GtkModuleTable;
}

namespace velmora {

class GtkFace {
 public:
  // Loads the module and opens the display: nothing inside when there is
  // no display; an error naming the module's file when it cannot be loaded.
  static runtime::Result<std::unique_ptr<GtkFace>> open(shell::AppConfig config, shell::GtkOptions options);
  ~GtkFace();
  GtkFace(const GtkFace&) = delete;
  GtkFace& operator=(const GtkFace&) = delete;

  const shell::App& app() const { return app_->app(); }
  int run(shell::RunEventCallback callback);

 private:
  GtkFace(const shell::GtkModuleTable* table, shell::GtkApp* app) : table_(table), app_(app) {}
  const shell::GtkModuleTable* table_;
  shell::GtkApp* app_;
};

}  // namespace velmora
