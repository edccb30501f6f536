// Assembles the windowed face on a shell application: the managed states,
// URI schemes, plug-ins, the permission check, the command dispatch, the
// setup hook and the main window. Shared by `run` and the invoke harness.
#pragma once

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

namespace velmora {

shell::AppConfig shell_config(const app_context::Context& context);

// `argv` (program path first) becomes the launch arguments the setup step reads.
runtime::Result<void> assemble_windowed_app(const app_context::Context& context, const shell::App& app,
                                            std::vector<std::string> argv);

}  // namespace velmora
