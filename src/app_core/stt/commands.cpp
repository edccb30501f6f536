/*
 * Runs transcription, its cancellation and the model download for the interface. A transcription
 * takes a job number, picks a model, finds its folder, converts the input to WAV, hands the
 * samples to the engine and sends the result both as an event and as the return value. Progress of
 * the stages here and of the engine and downloader goes out through one helper, so the interface
 * receives a single stream of payloads. The job number links a transcription to cancellation: it
 * is checked between the slow steps and passed on to the engine.
 */
#include "app_core/stt/commands.h"
#include "app_core/command_utils_paths.h"

#include <chrono>
#include <nlohmann/json.hpp>

#include "app_core/stt/audio.h"
#include "app_core/stt/catalogue.h"
#include "app_core/stt/download.h"
#include "app_core/stt/engine.h"
#include "app_core/stt/store.h"
#include "records/record.h"
#include "runtime/log.h"
#include "shell/app.h"

namespace app_core::stt {

namespace {

constexpr const char* kLog = "app_core::stt";

// The payload is serialised by its own record code and parsed again; ordered_json keeps the fields
// in the order of that text. What emit returns is dropped, so a failed event does not end the job.
void emit_progress(const shell::App& app, const SttProgressPayload& p) {
  (void)app.emit(kProgressEvent, nlohmann::ordered_json::parse(records::to_json(p)));
}

void emit_stage(const shell::App& app, const char* stage, double progress, const char* detail) {
  SttProgressPayload p;
  p.stage = stage;
  p.progress = progress;
  p.detail = detail;
  emit_progress(app, p);
}

}  // namespace

runtime::Result<SttResult> stt_transcribe(const shell::App& app, const ffmpeg::ToolContext& tools,
                                          const std::string& file_path,
                                          const std::optional<std::string>& language_arg,
                                          const std::optional<std::string>& model_arg) {
  if (auto ok = command_utils::require_regular_file(file_path); !ok) return runtime::Err(ok.error());
  // Taken before the model lookup and the conversion, so a cancel that arrives during either is
  // seen by the checks below.
  const std::uint64_t job = next_stt_job();
  const std::string language = language_arg.value_or("");
  // An absent and an empty model both mean the default: language "ja" gives "sensevoice-small",
  // "de" or no language "whisper-small".
  const std::string model =
      model_arg && !model_arg->empty() ? *model_arg : std::string(default_stt_model(language));

  // Answered ahead of the catalogue lookup, so this id gets its own message instead of "Unknown
  // model".
  if (model == "apple-speech") {
    logging::info(kLog, "[STT] Dispatching to Apple Speech (apple-speech model_id)");
    emit_stage(app, "transcribing", 0.0, "本机转录中...");
    return runtime::Err("Apple Speech file transcription is only available on macOS");
  }
  const SttModelSpec* spec = find_stt_model(model);
  if (!spec) return runtime::Err("Unknown model: " + model);
  logging::info(kLog, "[STT] Transcribe request: file={}, language={}, model={}", file_path, language, model);
  const ModelPlaces places = ModelPlaces::of(app);
  auto model_dir = resolve_stt_model_dir(places, *spec);
  if (!model_dir) return runtime::Err("ModelNotDownloaded:" + model);
  if (stt_job_cancelled(job)) return runtime::Err("Transcription cancelled");

  emit_stage(app, "decoding", 0.0, "Decoding audio file...");
  // A WAV of this job's own: concurrent transcriptions never share one.
  auto audio = convert_to_wav(tools, places, file_path, "_stt_temp_" + std::to_string(job) + ".wav");
  if (!audio) return runtime::Err(audio.error());
  // Checked again because the conversion may have taken long; a cancelled job should not go on to
  // load a model.
  if (stt_job_cancelled(job)) return runtime::Err("Transcription cancelled");
  emit_stage(app, "decoding", 1.0, "Audio decoded");
  emit_stage(app, "loading", 0.0, "Loading model...");

  // The clock starts after the conversion, so process_ms covers the engine call only.
  const auto started = std::chrono::steady_clock::now();
  // The samples are moved out, so `audio` no longer holds them afterwards. The callback refers to
  // `app` and must not be called once this function has returned.
  auto segments = transcribe_with_sherpa(WorkerSettings::from_environment(), *model_dir, model, language,
                                         std::move(audio->samples), audio->sample_rate, job,
                                         [&app](const SttProgressPayload& p) { emit_progress(app, p); });
  if (!segments) return runtime::Err(segments.error());
  const auto process_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
  emit_stage(app, "transcribing", 1.0, "Transcription complete");
  logging::info(kLog, "[STT] Transcription done: {} segments in {}ms", segments->size(), process_ms);

  SttResult result;
  // Moves the list away; the log line that counts the segments has to stay above.
  result.segments = std::move(*segments);
  result.timing.process_ms = process_ms;
  (void)app.emit(kResultEvent, nlohmann::ordered_json::parse(records::to_json(result)));
  return result;
}

void stt_cancel() {
  cancel_stt_jobs();
  logging::info(kLog, "[STT] Cancellation requested");
}

}  // namespace app_core::stt

namespace app_core::stt {

runtime::Result<void> stt_download_model(const shell::App& app, const std::string& model_id) {
  const SttModelSpec* spec = find_stt_model(model_id);
  if (!spec) return runtime::Err("Unknown model: " + model_id);
  // The folder returned on success is not passed on. A model that is already installed also ends
  // here as a success.
  auto installed = download_stt_model(ModelPlaces::of(app), *spec, DownloadSettings::from_environment(),
                                      [&app](const SttProgressPayload& p) { emit_progress(app, p); });
  if (!installed) return runtime::Err(installed.error());
  return {};
}

}  // namespace app_core::stt
