// The entry of libvelm_gtk.so (see gtk_module.h).
#include "shell/gtk/gtk_module.h"

#include "platform/module.h"

namespace shell {
namespace {

// Lambdas without captures convert to the table's plain function pointers. After release() nothing
// in the module owns the GtkApp, so it lives until the caller passes it to close.
const GtkModuleTable kTable{
    sizeof(GtkModuleTable),
    [](AppConfig config, std::optional<Paths> paths, GtkOptions options) -> GtkApp* {
      return GtkApp::open(std::move(config), std::move(paths), std::move(options)).release();
    },
    [](GtkApp& app, RunEventCallback callback) { return app.run(std::move(callback)); },
    [](GtkApp* app) { delete app; },
};

}  // namespace
}  // namespace shell

VELMORA_MODULE_TABLE(shell::kTable)
