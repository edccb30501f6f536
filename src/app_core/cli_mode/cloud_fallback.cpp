#include "app_core/cli_mode/flows.h"
#include "app_core/cli_mode/link_road.h"

namespace app_core::cli_mode {

// The cloud summarise flows are not part of this build: both answer as a
// verb whose flow is missing.
int summarize_link_in_cloud(const CliConfig&, const SummarizeCommand&, Console& console) {
  return flow_not_built("summarize", console);
}

int summarize_audio_in_cloud(const CliConfig&, const SummarizeCommand&, const std::filesystem::path&,
                             Console& console) {
  return flow_not_built("summarize", console);
}

}  // namespace app_core::cli_mode
