// Commands of the local record store. Each resolves the record folder,
// "local-history" in the application-data folder, and hands it to the store.
#pragma once

#include <filesystem>
#include <string>

#include "records/record.h"
#include "runtime/result.h"
#include "shell/app.h"

namespace app_core::local_history {

// The record folder (not created); "无法获取应用数据目录: {}".
runtime::Result<std::filesystem::path> history_dir(const shell::App& app);

// Command "local_history_put" (id, record).
runtime::Result<void> local_history_put(const shell::App& app, const std::string& id,
                                        const records::JsonValue& record);
// Command "local_history_list": a JSON object from id to record.
runtime::Result<records::JsonValue> local_history_list(const shell::App& app);
// Command "local_history_dir": the record folder's path, created.
runtime::Result<std::string> local_history_dir(const shell::App& app);
// Command "local_history_delete" (id).
runtime::Result<void> local_history_delete(const shell::App& app, const std::string& id);

}  // namespace app_core::local_history
