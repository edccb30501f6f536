// Speaker diarisation: its model catalogue, store and installation, and the
// run on a media file through the speech library's worker process.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app_core/local_batch/records.h"
#include "app_core/stt/download.h"
#include "runtime/result.h"

namespace shell {
class App;
}

namespace app_core::local_batch {

namespace fs = std::filesystem;

enum class DiarizationModelKind : std::uint8_t { Segmentation = 0, Embedding = 1 };
const char* kind_text(DiarizationModelKind kind);

// One catalogue row. A download must have exactly `bytes`, and the digest
// when one is known: `sha256` (empty in every row of the table) or one
// configured in VELMORA_DIARIZATION_MODEL_DIGESTS ("id=hex[:bytes],...").
struct DiarizationModelSpec {
  std::string_view id;
  std::string_view label;
  std::string_view download_name;
  std::string_view model_file;
  std::string_view sha256;
  std::span<const std::string_view> languages;
  std::uint64_t bytes = 0;
  std::uint8_t rank = 0;
  DiarizationModelKind kind = DiarizationModelKind::Segmentation;
};

std::span<const DiarizationModelSpec> diarization_catalogue();
const DiarizationModelSpec* find_diarization_model(std::string_view id);
const DiarizationModelSpec* default_diarization_model(DiarizationModelKind kind, std::string_view language);
// A requested id (any kind) or the default; "Unknown model: <id>",
// "没有可用的分离模型".
runtime::Result<const DiarizationModelSpec*> resolve_diarization_model(const std::optional<std::string>& id,
                                                                        std::string_view language,
                                                                        DiarizationModelKind kind);

runtime::Result<fs::path> diarization_models_dir(const fs::path& app_data);
fs::path diarization_model_file(const fs::path& models_dir, const DiarizationModelSpec& spec);
bool is_diarization_model_installed(const fs::path& models_dir, const DiarizationModelSpec& spec);
std::vector<DiarizationModelInfo> diarization_model_entries(const fs::path& models_dir, std::string_view language);

// Size (`expected_bytes`, normally the row's; 0: any), then SHA-256 (only
// when `expected_sha256` is not empty).
runtime::Result<void> verify_model_file(const DiarizationModelSpec& spec, std::uint64_t expected_bytes,
                                        std::string_view expected_sha256, const fs::path& file);
// Unpacks (".tar.bz2") or moves the verified download into <models>/<id>
// and writes ".complete" last; the model file's path.
runtime::Result<fs::path> install_diarization_model(const fs::path& models_dir, const DiarizationModelSpec& spec,
                                                    const fs::path& download);

// ---- the run's own rules ----
using Span = std::pair<float, float>;
// At most 30 s of a speaker's longest turns of at least 1 s (only the longest
// when all are shorter), in time order.
std::vector<Span> select_embedding_spans(std::vector<Span> spans);
// Per segment, the speaker with the most overlap (smaller index on ties).
std::vector<std::optional<std::int32_t>> assign_segments_to_speakers(const std::vector<DiarizeSegment>& segments,
                                                                     const std::vector<DiarizationTurn>& turns);
// Element-wise mean of the embeddings of the first one's length.
std::vector<float> mean_embedding(const std::vector<std::vector<float>>& embeddings);

// ---- commands ----
runtime::Result<std::vector<DiarizationModelInfo>> local_batch_list_diarization_models(
    const shell::App& app, const std::optional<std::string>& language);
runtime::Result<void> local_batch_download_diarization_model(const shell::App& app, const std::string& model_id);
runtime::Result<DiarizationResult> local_batch_diarize(const shell::App& app, const std::string& path,
                                                       const std::optional<std::string>& language,
                                                       const std::optional<std::string>& segmentation_model,
                                                       const std::optional<std::string>& embedding_model,
                                                       const std::optional<std::int32_t>& num_speakers,
                                                       const std::optional<std::vector<DiarizeSegment>>& segments);

inline constexpr const char* kDiarizationDownloadEvent = "local_batch:diarization-download";

}  // namespace app_core::local_batch
