// The shell's stock plug-ins as the windowed face registers them: their
// order and the settings each is added with.
//
// Fifteen are added while the shell is assembled, in the order of
// `stock_plugins`; two more (the updater and global shortcuts) only once the
// application runs, after the setup step. A plug-in this build has no code
// for is still registered, with its settings, and answers each command with
// "plugin `<name>`: command `<cmd>` is not available in this build". Where a
// setting changes what the Linux desktop does, the shell reads it from here
// (`window_state_settings`, the deep-link schemes in the shell's settings).
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "runtime/result.h"
#include "shell/app.h"

namespace app_context {
struct Config;
}

namespace velmora {

struct StockPlugin {
  std::string name;
  nlohmann::json settings = nlohmann::json::object();
};

// The plug-ins added while the shell is assembled, in their order.
std::vector<StockPlugin> stock_plugins(const app_context::Config& config);
// The plug-ins added at run time, after the setup step, in their order.
std::vector<StockPlugin> run_time_plugins(const app_context::Config& config);

// The window-state plug-in's settings as the shell applies them: its
// "stateFlags" (names of the kinds kept) and "filename".
shell::WindowStateSettings window_state_settings(const nlohmann::json& settings);

// A plug-in without commands in this build: every call answers that clearly.
shell::Plugin unbuilt_plugin(const StockPlugin& stock);

// Adds `stock` in order; a plug-in of `built` with the same name takes the
// place of the unbuilt one and gets the settings.
runtime::Result<void> add_stock_plugins(const shell::App& app, const std::vector<StockPlugin>& stock,
                                        std::vector<shell::Plugin> built = {});

// The setup hook that runs `setup`, then adds the run-time plug-ins; a
// plug-in that cannot be added fails the start with the error logged.
shell::SetupHook then_add_run_time_plugins(shell::SetupHook setup, const app_context::Config& config);

}  // namespace velmora
