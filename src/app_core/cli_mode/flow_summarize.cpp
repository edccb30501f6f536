#include "app_core/cli_mode/flows.h"
#include "app_core/cli_mode/link_road.h"

namespace app_core::cli_mode {

int summarize_url(const CliConfig& config, const SummarizeCommand& command, Console& console) {
  if (is_video_site_link(command.input)) return summarize_video_link(config, command, console);
  return summarize_link_in_cloud(config, command, console);
}

int summarize_local_file(const CliConfig&, const SummarizeCommand&, Console& console) {
  return flow_not_built("summarize", console);
}

}  // namespace app_core::cli_mode
