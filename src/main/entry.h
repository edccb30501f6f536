// Process entry and start-up routine.
#pragma once

namespace velmora {

// Records the process arguments and runs `main_entry`; returns the exit code.
int process_entry(int argc, char** argv);

}  // namespace velmora
