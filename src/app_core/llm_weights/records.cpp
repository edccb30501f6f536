/*
 * Reads the weights manifest from JSON text and builds the progress payloads for a transfer under
 * way and for a finished file.
 */
#include "app_core/llm_weights/records.h"

#include <algorithm>
#include <utility>

namespace app_core::llm_weights {

runtime::Result<ManifestJson> parse_manifest_json(std::string_view text) {
  return records::from_json_text<ManifestJson>(text);
}

ModelProgressPayload downloading_progress(std::string model_id, uint64_t downloaded,
                                          uint64_t total) {
  // The zero test keeps 0 / 0 from giving NaN, and 150 of 100 bytes is held at 1.0.
  const double progress =
      total == 0 ? 0.0 : std::min(1.0, static_cast<double>(downloaded) / static_cast<double>(total));
  return ModelProgressPayload{std::move(model_id), progress, downloaded, total, "downloading"};
}

ModelProgressPayload ready_progress(std::string model_id, uint64_t file_size) {
  return ModelProgressPayload{std::move(model_id), 1.0, file_size, file_size, "ready"};
}

}  // namespace app_core::llm_weights
