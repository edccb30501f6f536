// Recognition of decoded audio with the speech library: the recogniser's
// configuration by model family, the speech regions, the worker that decodes
// them, sentence timing, progress and cancellation.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app_core/stt/catalogue.h"
#include "app_core/stt/records.h"
#include "app_core/stt/worker_client.h"
#include "runtime/result.h"

namespace app_core::stt {

// ---- jobs and cancellation ----
// Job numbers start at 1. `stt_cancel` stops every job started before it
// (at its next check) and none started after it.
std::uint64_t next_stt_job();
void cancel_stt_jobs();
bool stt_job_cancelled(std::uint64_t job);

// VELMORA_SHERPA_PROVIDER trimmed and lower-cased; "cpu" when unset or blank.
std::string sherpa_provider();
std::string sherpa_provider_from(const char* value);

// The worker's configuration for a model folder: the family's files found
// and checked (present, readable ONNX, with the metadata the library needs)
// before the library sees them. Errors: "Unknown engine: <family>",
// "tokens.txt not found in <folder>", "SenseVoice model file not found",
// "Whisper encoder file not found", "Whisper decoder file not found",
// "Qwen3-ASR model files not found", "<family> model file is unusable: ...".
runtime::Result<nlohmann::json> recognizer_config(const std::filesystem::path& folder, const SttModelSpec& spec,
                                                  std::string_view language, std::int32_t threads,
                                                  const std::string& provider, std::int32_t sample_rate);

using ProgressSink = std::function<void(const SttProgressPayload&)>;

// Recognises `samples` region by region. Errors: "Unknown model", the
// configuration's errors, "Failed to create recognizer — check model files",
// the worker's failures, "Transcription cancelled".
runtime::Result<std::vector<SttSegment>> transcribe_with_sherpa(const WorkerSettings& worker,
                                                                const std::filesystem::path& model_dir,
                                                                std::string_view model_id,
                                                                std::string_view language,
                                                                std::vector<float> samples,
                                                                std::int32_t sample_rate, std::uint64_t job,
                                                                const ProgressSink& progress);

}  // namespace app_core::stt
