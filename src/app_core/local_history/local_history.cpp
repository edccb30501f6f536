/*
 * Turns each record command into a call on the file store, working out the folder afresh every
 * time, so no state is kept between calls.
 */
#include "app_core/local_history/local_history.h"

#include <system_error>

#include <fmt/format.h>

#include "app_core/file_ops/local_fs.h"
#include "app_core/local_history/store.h"
#include "platform/created_files.h"

namespace app_core::local_history {

runtime::Result<std::filesystem::path> history_dir(const shell::App& app) {
  auto data = app.path().app_data_dir();
  if (!data) return runtime::Err(fmt::format("无法获取应用数据目录: {}", data.error()));
  return *data / "local-history";
}

runtime::Result<void> local_history_put(const shell::App& app, const std::string& id,
                                        const records::JsonValue& record) {
  auto dir = history_dir(app);
  if (!dir) return runtime::Err(dir.error());
  // The store checks the id before it makes the folder, so a refused id creates nothing on disk.
  return store::local_history_put(*dir, id, record);
}

runtime::Result<records::JsonValue> local_history_list(const shell::App& app) {
  auto dir = history_dir(app);
  if (!dir) return runtime::Err(dir.error());
  // Before the first put the folder may not exist; the store then gives an empty object, not an
  // error.
  return store::local_history_list(*dir);
}

runtime::Result<std::string> local_history_dir(const shell::App& app) {
  auto dir = history_dir(app);
  if (!dir) return runtime::Err(dir.error());
  std::error_code ec = platform::make_folders(*dir);
  if (ec) return runtime::Err(fmt::format("无法创建历史目录: {}", file_ops::os_error_text(ec)));
  return file_ops::path_text(*dir);
}

runtime::Result<void> local_history_delete(const shell::App& app, const std::string& id) {
  auto dir = history_dir(app);
  if (!dir) return runtime::Err(dir.error());
  // Deleting an id that has no record succeeds, since the store ignores ENOENT.
  return store::local_history_delete(*dir, id);
}

}  // namespace app_core::local_history
