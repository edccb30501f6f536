// Assembles the windowed face on a shell application: the managed states,
// URI schemes, plug-ins, the permission check, the command dispatch, the
// setup hook and the main window. Shared by `run` and the invoke harness.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "runtime/result.h"

namespace app_context {
struct Context;
}
namespace shell {
class App;
struct AppConfig;
}
namespace app_core {
struct LocalServerState;
}

namespace velmora {

shell::AppConfig shell_config(const app_context::Context& context);

// Starts the loopback media server, once per process, before the shell is
// built. A failed start is logged (and told on standard error, since the log
// file is not open yet) and gives an empty state for the whole run.
std::shared_ptr<app_core::LocalServerState> start_local_media_server();

// `argv` (program path first) becomes the launch arguments the setup step
// reads. `local_server` is the media server's state (empty when absent).
runtime::Result<void> assemble_windowed_app(const app_context::Context& context, const shell::App& app,
                                            std::vector<std::string> argv,
                                            std::shared_ptr<app_core::LocalServerState> local_server = nullptr);

}  // namespace velmora
