// `velm summarize`: YouTube and Bilibili links take the link road (a running
// window, then local extraction, then the cloud); other links (and any other
// text) go to the cloud flows; local files are converted, uploaded and
// summarised by their file address.
#include "app_core/cli_mode/cloud_flows.h"
#include "app_core/cli_mode/flows.h"
#include "app_core/cli_mode/link_road.h"
#include "app_core/cli_mode/local_media.h"

namespace app_core::cli_mode {

int summarize_url(const CliConfig& config, const SummarizeCommand& command, Console& console) {
  if (is_video_site_link(command.input)) return summarize_video_link(config, command, console);
  return summarize_link_in_cloud(config, command.input, command, console);
}

int summarize_local_file(const CliConfig& config, const SummarizeCommand& command, Console& console) {
  return summarize_local_media(config, command, console);
}

}  // namespace app_core::cli_mode
