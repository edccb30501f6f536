#include "app_core/cli_mode/flows.h"

namespace app_core::cli_mode {

int summarize_url(const CliConfig&, const SummarizeCommand&, Console& console) {
  return flow_not_built("summarize", console);
}

int summarize_local_file(const CliConfig&, const SummarizeCommand&, Console& console) {
  return flow_not_built("summarize", console);
}

}  // namespace app_core::cli_mode
