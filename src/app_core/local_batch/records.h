// JSON records of the local batch import: folder scans, source facts,
// diarisation models and results, and the known speakers that the interface
// hands to speaker matching.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "records/record.h"

namespace app_core::local_batch {

// One media file found by local_batch_scan_folder.
struct LocalMediaFile {
  std::string path;
  std::string name;
  std::string relative_dir;  // "/"-joined, "" directly in the scanned folder
  std::uint64_t size_bytes = 0;
  std::optional<std::uint64_t> mtime_ms;      // null: unknown or before 1970
  std::optional<std::uint64_t> birthtime_ms;  // null: unknown or before 1970
};
VELM_RECORD(LocalMediaFile,
            field(&LocalMediaFile::path, "path"),
            field(&LocalMediaFile::name, "name"),
            field(&LocalMediaFile::relative_dir, "relativeDir"),
            field(&LocalMediaFile::size_bytes, "sizeBytes"),
            field(&LocalMediaFile::mtime_ms, "mtimeMs"),
            field(&LocalMediaFile::birthtime_ms, "birthtimeMs"));

// Result of local_batch_source_meta.
struct SourceMeta {
  std::string sha256;  // 64 lower-case hex digits of the whole file
  std::optional<std::uint64_t> mtime_ms;
  std::optional<std::int64_t> recorded_at_ms;  // negative before 1970
};
VELM_RECORD(SourceMeta,
            field(&SourceMeta::sha256, "sha256"),
            field(&SourceMeta::mtime_ms, "mtimeMs"),
            field(&SourceMeta::recorded_at_ms, "recordedAtMs"));

// Payload of "local_batch:diarization-download".
struct DiarizationDownloadProgress {
  std::string model_id;
  std::uint64_t downloaded = 0;
  std::uint64_t total = 0;
};
VELM_RECORD(DiarizationDownloadProgress,
            field(&DiarizationDownloadProgress::model_id, "modelId"),
            field(&DiarizationDownloadProgress::downloaded, "downloaded"),
            field(&DiarizationDownloadProgress::total, "total"));

// One row of local_batch_list_diarization_models.
struct DiarizationModelInfo {
  std::string id;
  std::string label;
  std::string kind;  // "segmentation" or "embedding"
  std::uint64_t bytes = 0;
  std::vector<std::string> languages;  // {"*"}: any language
  bool downloaded = false;
  bool is_default = false;
};
VELM_RECORD(DiarizationModelInfo,
            field(&DiarizationModelInfo::id, "id"),
            field(&DiarizationModelInfo::label, "label"),
            field(&DiarizationModelInfo::kind, "kind"),
            field(&DiarizationModelInfo::bytes, "bytes"),
            field(&DiarizationModelInfo::languages, "languages"),
            field(&DiarizationModelInfo::downloaded, "downloaded"),
            field(&DiarizationModelInfo::is_default, "isDefault"));

// One span of speech by one speaker (seconds, 32-bit as the diariser gives).
struct DiarizationTurn {
  float start = 0;
  float end = 0;
  std::int32_t speaker = 0;
};
VELM_RECORD(DiarizationTurn,
            field(&DiarizationTurn::start, "start"),
            field(&DiarizationTurn::end, "end"),
            field(&DiarizationTurn::speaker, "speaker"));

struct SpeakerSummary {
  std::int32_t speaker = 0;
  float seconds = 0;
  std::vector<float> embedding;
};
VELM_RECORD(SpeakerSummary,
            field(&SpeakerSummary::speaker, "speaker"),
            field(&SpeakerSummary::seconds, "seconds"),
            field(&SpeakerSummary::embedding, "embedding"));

// Result of local_batch_diarize. `assignments` follows the command's
// `segments` argument element by element (null: no turn overlaps it).
struct DiarizationResult {
  std::vector<DiarizationTurn> turns;
  std::vector<SpeakerSummary> speakers;
  std::string segmentation_model;
  std::string embedding_model;
  std::vector<std::optional<std::int32_t>> assignments;
};
VELM_RECORD(DiarizationResult,
            field(&DiarizationResult::turns, "turns"),
            field(&DiarizationResult::speakers, "speakers"),
            field(&DiarizationResult::segmentation_model, "segmentationModel"),
            field(&DiarizationResult::embedding_model, "embeddingModel"),
            field(&DiarizationResult::assignments, "assignments"));

// One element of the `known` argument of local_batch_match_speakers (read).
// Object form {"name":..,"embedding":[..]} or array form [name, embedding].
struct KnownSpeaker {
  std::string name;
  std::vector<float> embedding;  // any JSON numbers, narrowed to 32 bits
};
VELM_RECORD(KnownSpeaker,
            field(&KnownSpeaker::name, "name"),
            field(&KnownSpeaker::embedding, "embedding"));

// Result of local_batch_match_speakers: per query embedding, the 0-based
// position in `known` of the chosen speaker, or null when none is chosen.
using SpeakerMatches = std::vector<std::optional<std::uint64_t>>;

// One element of the `segments` argument of local_batch_diarize: a stretch
// [start, end] in seconds, given as a two-element array ("a tuple of size 2").
using DiarizeSegment = std::pair<float, float>;

// Sample indices [first, last) of the stretch `start`..`end` seconds in audio
// of `sample_count` samples at `sample_rate`: each time is clamped below at
// 0, multiplied by the rate in 32-bit float arithmetic, converted to an
// unsigned index with saturation (NaN gives 0) and capped at the sample
// count. `last` may be below `first` (an end before the start); callers feed
// no samples then.
struct SampleRange {
  std::size_t first = 0;
  std::size_t last = 0;
  std::size_t count() const { return last > first ? last - first : 0; }
};
SampleRange segment_sample_range(float start, float end, std::int32_t sample_rate,
                                 std::size_t sample_count);

}  // namespace app_core::local_batch
