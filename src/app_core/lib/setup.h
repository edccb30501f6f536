// The setup step: runs once on the main thread when the shell is ready and
// the main window exists. A failure ends the start of the windowed face.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "runtime/result.h"

namespace shell {
class App;
}

namespace app_core {

// The launch's process arguments (program path first), read by step 1.
void set_launch_argv(std::vector<std::string> argv);

runtime::Result<void> setup_app(const shell::App& app);

// Helpers of the setup module (log target "app_core::setup").
runtime::Result<void> ensure_app_directories(const shell::App& app);
runtime::Result<void> init_file_logging(const shell::App& app);

// "velmora.log" for the product name "Velmora": lower case, blanks turned
// into "-", ".log" added; "app.log" without a product name.
std::string log_file_name(const std::string& product_name);
// Where the windowed face writes its log: the log file name in the
// application data folder.
runtime::Result<std::filesystem::path> log_file_path(const shell::App& app);

}  // namespace app_core
