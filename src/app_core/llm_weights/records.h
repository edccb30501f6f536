// Records of the local model's weights: the weights manifest read from the
// maker's servers (`ManifestJson`, single-word keys, read only) and what the
// weights commands and the download report (camelCase, written only).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/record.h"
#include "runtime/result.h"

namespace app_core::llm_weights {

// A missing key takes its default; null is refused for every key.
struct ManifestJson {
  std::string file;
  uint64_t bytes = 0;        // 0: the size is not compared
  std::string sha256;        // empty: the digest is not compared
  std::vector<std::string> urls;
};
VELM_RECORD(ManifestJson, field(&ManifestJson::file, "file"),
            field(&ManifestJson::bytes, "bytes").with_default(),
            field(&ManifestJson::sha256, "sha256").with_default(),
            field(&ManifestJson::urls, "urls").with_default());

runtime::Result<ManifestJson> parse_manifest_json(std::string_view text);

// Result of `llm_model_status` and `llm_ensure_model`.
struct WeightsStatus {
  bool ready = false;
  uint64_t bytes = 0;
  uint64_t total = 0;
  std::string file;
};
VELM_RECORD(WeightsStatus, field(&WeightsStatus::ready, "ready"),
            field(&WeightsStatus::bytes, "bytes"), field(&WeightsStatus::total, "total"),
            field(&WeightsStatus::file, "file"));

// Result of `llm_model_location`.
struct WeightsLocation {
  std::string dir;
  std::optional<std::string> file;  // null when no weights file is found
};
VELM_RECORD(WeightsLocation, field(&WeightsLocation::dir, "dir"),
            field(&WeightsLocation::file, "file"));

inline constexpr std::string_view kModelProgressEvent = "llm:model-progress";

// Payload of "llm:model-progress". `model_id` is empty for the default model.
struct ModelProgressPayload {
  std::string model_id;
  double progress = 0.0;
  uint64_t downloaded = 0;
  uint64_t total = 0;
  std::string detail;  // "downloading", then "ready" on the last event
};
VELM_RECORD(ModelProgressPayload, field(&ModelProgressPayload::model_id, "modelId"),
            field(&ModelProgressPayload::progress, "progress"),
            field(&ModelProgressPayload::downloaded, "downloaded"),
            field(&ModelProgressPayload::total, "total"),
            field(&ModelProgressPayload::detail, "detail"));

// A "downloading" event: progress is downloaded / total, at most 1.0, and 0.0
// while the total is unknown (0).
ModelProgressPayload downloading_progress(std::string model_id, uint64_t downloaded,
                                          uint64_t total);
// The last event once the file is checked and in place.
ModelProgressPayload ready_progress(std::string model_id, uint64_t file_size);

}  // namespace app_core::llm_weights
