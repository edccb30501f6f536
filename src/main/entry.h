// Process entry and the start-up routine `run`.
//
// The launch becomes, in this order: the top-level help or the version
// (exit 0), a verb of the `velm` tool (its own runtime, its exit code), or the
// windowed face (the shell's event loop on the main thread).
#pragma once

#include <string>
#include <vector>

namespace app_context {
struct Context;
}

namespace velmora {

// The windowed face runs on the GTK back end when a display opens; this
// setting, "headless", keeps it headless.
inline constexpr const char* kShellBackendEnv = "VELMORA_SHELL";
// "1": the application's windows get the web inspector (developer extras).
inline constexpr const char* kDevtoolsEnv = "VELMORA_DEVTOOLS";

// Records the process arguments and runs `main_entry`; returns the exit code.
int process_entry(int argc, char** argv);

// Builds the embedded interface table, then the application context on a
// thread with an 8 MiB stack, then runs. Returns the process exit code.
int main_entry(const std::vector<std::string>& argv);

// The start-up routine; returns the process exit code.
int run(app_context::Context context, const std::vector<std::string>& argv);

}  // namespace velmora
