#include "main/gtk_face.h"

#include "platform/module.h"
#include "shell/gtk/gtk_module.h"

namespace velmora {

runtime::Result<std::unique_ptr<GtkFace>> GtkFace::open(shell::AppConfig config, shell::GtkOptions options) {
  auto table = platform::module_table<shell::GtkModuleTable>(VELM_GTK_MODULE_NAME, VELM_GTK_MODULE);
  if (!table) return runtime::Err(table.error());
  shell::GtkApp* app = (*table)->open(std::move(config), std::nullopt, std::move(options));
  if (!app) return std::unique_ptr<GtkFace>();
  return std::unique_ptr<GtkFace>(new GtkFace(*table, app));
}

GtkFace::~GtkFace() { table_->close(app_); }

int GtkFace::run(shell::RunEventCallback callback) { return table_->run(*app_, std::move(callback)); }

}  // namespace velmora
