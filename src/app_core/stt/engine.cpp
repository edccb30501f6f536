/*
 * Turns decoded audio into timed text lines by way of a separate worker. A configuration is built
 * first from the model folder, with its files checked, then the audio is cut into speech regions,
 * and a worker acquired with that configuration decodes them in order. Its answers are split at
 * punctuation and shifted to their place in the whole recording. Cancellation rests on two shared
 * counters, so a running job only compares its own number with a watermark and needs no handle of
 * its own.
 */
#include "app_core/stt/engine.h"

#include <atomic>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "app_core/stt/audio.h"
#include "app_core/stt/onnx_meta.h"
#include "app_core/stt/segments.h"
#include "app_core/stt/store.h"
#include "text/utf8.h"
#include "runtime/log.h"

namespace app_core::stt {

namespace {

constexpr const char* kLog = "app_core::stt";

// The last job number handed out; 0 means that no job has started yet.
std::atomic<std::uint64_t> g_job_counter{0};
// Jobs numbered at or below this value are cancelled. It only ever rises, so a cancelled job can't
// come back to life.
std::atomic<std::uint64_t> g_cancel_watermark{0};

// What the library reads from a SenseVoice model; a missing key ends its process.
constexpr const char* kSenseVoiceMetadata[] = {
    "vocab_size", "lfr_window_size", "lfr_window_shift", "normalize_samples", "with_itn",
    "without_itn", "lang_auto", "lang_zh", "lang_en", "lang_ja", "lang_ko", "lang_yue",
    "neg_mean", "inv_stddev"};

runtime::Result<void> check_onnx(const std::string& file, std::string_view family,
                                 std::span<const char* const> required = {}) {
  // Reading the metadata also proves that the file can be parsed; with no `required` keys that is
  // the whole check. The first missing key ends it with an error naming the file and the key.
  auto meta = read_onnx_metadata(std::filesystem::u8path(file));
  if (!meta) return runtime::Err(std::string(family) + " model file is unusable: " + meta.error());
  for (const char* key : required)
    if (!meta->count(key))
      return runtime::Err(std::string(family) + " model file is unusable: " + file + ": missing metadata \"" +
                          key + "\"");
  return {};
}

runtime::Result<void> check_regular_file(const std::string& file, std::string_view what) {
  std::error_code ec;
  // The overload with `ec` doesn't throw, so a missing path, a folder and a failed lookup all end
  // in the same error.
  if (!std::filesystem::is_regular_file(std::filesystem::u8path(file), ec))
    return runtime::Err(std::string(what) + " is not a regular file: " + file);
  return {};
}

}  // namespace

std::uint64_t next_stt_job() { return g_job_counter.fetch_add(1) + 1; }

void cancel_stt_jobs() {
  // The counter is read once: with jobs 1 to 3 started the watermark becomes 3, so
  // `stt_job_cancelled` is true for 3 and false for a later job 4.
  const std::uint64_t target = g_job_counter.load();
  std::uint64_t current = g_cancel_watermark.load();
  // A failed exchange reloads `current`, so the loop also ends when another thread has already
  // raised the watermark this far. Without the comparison a slower caller could lower it again.
  while (current < target && !g_cancel_watermark.compare_exchange_weak(current, target)) {
  }
}

bool stt_job_cancelled(std::uint64_t job) { return g_cancel_watermark.load() >= job; }

std::string sherpa_provider_from(const char* value) {
  // Null and invalid UTF-8 are handled like a blank value, so the caller can pass the result of
  // `getenv` directly. " CUDA " becomes "cuda"; the name isn't checked against a list here.
  if (!value || !text::utf8::is_valid(value)) return "cpu";
  std::string trimmed(text::utf8::trim(value));
  if (trimmed.empty()) return "cpu";
  return text::utf8::to_lower(trimmed);
}

std::string sherpa_provider() { return sherpa_provider_from(std::getenv("VELMORA_SHERPA_PROVIDER")); }

runtime::Result<nlohmann::json> recognizer_config(const std::filesystem::path& folder, const SttModelSpec& spec,
                                                  std::string_view language, std::int32_t threads,
                                                  const std::string& provider, std::int32_t sample_rate) {
  nlohmann::json cfg{{"mode", "recognize"}, {"family", spec.family},   {"threads", threads},
                     {"provider", provider}, {"sample_rate", sample_rate}, {"tokens", ""},
                     {"language", ""},       {"files", nlohmann::json::object()}};
  // Turned down before the folder is touched, which lets the last branch below stand for qwen3-asr
  // without a test.
  if (spec.family != "sensevoice" && spec.family != "whisper" && spec.family != "qwen3-asr")
    return runtime::Err("Unknown engine: " + std::string(spec.family));
  // The qwen3-asr family brings a tokenizer among its own files, so its "tokens" entry stays
  // empty.
  if (spec.family != "qwen3-asr") {
    auto tokens = find_tokens_file(folder, spec);
    if (!tokens) return runtime::Err(tokens.error());
    if (auto ok = check_regular_file(*tokens, "tokens.txt"); !ok) return runtime::Err(ok.error());
    cfg["tokens"] = *tokens;
  }
  const auto lang = recognizer_language(spec, language);
  cfg["language"] = lang.value_or("");
  if (spec.family == "sensevoice") {
    // The archive's kind only decides which name is tried first; the other is still accepted, so a
    // folder holding just one of the two variants works.
    const bool int8_first = is_int8_archive(spec);
    auto model = find_model_file(folder, int8_first ? "model.int8.onnx" : "model.onnx");
    if (!model) model = find_model_file(folder, int8_first ? "model.onnx" : "model.int8.onnx");
    if (!model) return runtime::Err("SenseVoice model file not found");
    // Runs here because the library would end the worker process over a missing key, whereas this
    // gives the caller an error text.
    if (auto ok = check_onnx(*model, "SenseVoice", kSenseVoiceMetadata); !ok) return runtime::Err(ok.error());
    cfg["files"]["model"] = *model;
    logging::info(kLog, "[STT] Using SenseVoice model");
  } else if (spec.family == "whisper") {
    const std::string prefix = whisper_prefix(spec);
    // The int8 file is preferred for encoder and decoder separately, so a folder may yield an int8
    // encoder with a full-size decoder.
    auto encoder = find_model_file(folder, prefix + "-encoder.int8.onnx");
    if (!encoder) encoder = find_model_file(folder, prefix + "-encoder.onnx");
    if (!encoder) return runtime::Err("Whisper encoder file not found");
    auto decoder = find_model_file(folder, prefix + "-decoder.int8.onnx");
    if (!decoder) decoder = find_model_file(folder, prefix + "-decoder.onnx");
    if (!decoder) return runtime::Err("Whisper decoder file not found");
    // Both files are checked before either path enters the configuration; the loop holds pointers
    // to avoid copying the strings.
    for (const auto* f : {&*encoder, &*decoder})
      if (auto ok = check_onnx(*f, "Whisper"); !ok) return runtime::Err(ok.error());
    cfg["files"]["encoder"] = *encoder;
    cfg["files"]["decoder"] = *decoder;
    // The value is a string, not a number.
    cfg["stream_options"] = {{"max_tokens_per_second", "60"}};
    logging::info(kLog, "[STT] Using Whisper {} model", prefix);
  } else {
    auto files = qwen3_asr_files(folder);
    if (!files) return runtime::Err("Qwen3-ASR model files not found");
    for (const auto* f : {&files->conv_frontend, &files->encoder, &files->decoder})
      if (auto ok = check_onnx(*f, "Qwen3-ASR"); !ok) return runtime::Err(ok.error());
    cfg["files"] = {{"conv_frontend", files->conv_frontend},
                    {"encoder", files->encoder},
                    {"decoder", files->decoder},
                    {"tokenizer", files->tokenizer}};
    logging::info(kLog, "[STT] Using Qwen3-ASR model");
  }
  return cfg;
}

runtime::Result<std::vector<SttSegment>> transcribe_with_sherpa(const WorkerSettings& worker,
                                                                const std::filesystem::path& model_dir,
                                                                std::string_view model_id,
                                                                std::string_view language,
                                                                std::vector<float> samples,
                                                                std::int32_t sample_rate, std::uint64_t job,
                                                                const ProgressSink& progress) {
  const SttModelSpec* spec = find_stt_model(model_id);
  if (!spec) return runtime::Err("Unknown model");
  // Comes before the speech search, so an unusable model folder fails without any work on the
  // samples.
  auto cfg = recognizer_config(model_dir, *spec, language, recognizer_thread_count(), sherpa_provider(),
                               sample_rate);
  if (!cfg) return runtime::Err(cfg.error());
  // Each region is a pair of sample indexes, the end exclusive, so `end - start` is its length.
  const auto regions = segment_speech(samples.data(), samples.size(), sample_rate, VadParams{});
  const std::size_t total = regions.size();
  const auto cancelled = [job] { return stt_job_cancelled(job); };
  // A cancel also ends a worker that is still loading its model (a large
  // model takes a while), not only one between regions. Audio without
  // speech has no region to stop before: it ends with its empty list.
  auto start_worker = [&]() -> runtime::Result<std::unique_ptr<WorkerClient>> {
    if (total == 0) return WorkerClient::acquire(worker, *cfg, {});
    if (cancelled()) return runtime::Err("Transcription cancelled");
    auto started = WorkerClient::acquire(worker, *cfg, cancelled);
    // Acquiring also fails when the cancel stopped it; asking again reports that as a cancellation
    // and not as a worker failure.
    if (!started && cancelled()) return runtime::Err("Transcription cancelled");
    return started;
  };
  auto client = start_worker();
  if (!client) return runtime::Err(client.error());
  logging::info(kLog, "[STT] Recognizer created, {} speech segments", total);
  auto report = [&](std::size_t done) {
    if (!progress) return;
    SttProgressPayload p;
    p.stage = "transcribing";
    // With 3 of 4 regions done this gives 0.75; the test on `total` avoids dividing by zero when
    // there is no speech.
    p.progress = total ? static_cast<double>(done) / static_cast<double>(total) : 0.0;
    p.segment_done = done;
    p.segment_total = total;
    progress(p);
  };
  report(0);

  std::vector<SttSegment> lines;
  const double rate = static_cast<double>(sample_rate);
  // Every region through `w`, in order; `answered` counts the answers.
  std::size_t answered = 0;
  // Keeps at most one region ahead of the one being answered, so `sent` is k or k + 1 at the top
  // of each round. With three regions that fit the pipe, the order is: send 0, send 1, receive 0,
  // send 2, receive 1, receive 2. Answers are matched to regions by this order alone, so a send or
  // receive must not be skipped.
  auto decode_all = [&](WorkerClient& w) -> runtime::Result<void> {
    auto send = [&](std::size_t k) {
      const auto [start, end] = regions[k];
      return w.send("decode", samples.data() + start, end - start);
    };
    std::size_t sent = 0;
    for (std::size_t k = 0; k < total; ++k) {
      if (cancelled()) {
        // The worker may still owe an answer for a region sent ahead, which a later job would take
        // for its own; it is therefore ended and not kept.
        w.kill();
        return runtime::Err("Transcription cancelled");
      }
      // False when the previous round already sent this region ahead; sending it again would shift
      // the later answers by one.
      if (sent == k) {
        if (auto ok = send(k); !ok) return ok;
        ++sent;
      }
      // The next region waits in the pipe while the worker decodes this one,
      // when it fits there whole (then the write never waits for the worker).
      if (sent == k + 1 && sent < total && w.fits_ahead(regions[sent].second - regions[sent].first)) {
        if (auto ok = send(sent); !ok) return ok;
        ++sent;
      }
      const auto [start, end] = regions[k];
      // A cancel during the last region comes too late: that region is
      // decoded and the call ends with its lines.
      const bool last = k + 1 == total;
      auto answer = last ? w.receive() : w.receive(cancelled);
      // On the last region the worker's own error is passed on even if a cancel came in meanwhile,
      // since that receive didn't watch for it.
      if (!answer)
        return runtime::Err(!last && cancelled() ? std::string("Transcription cancelled") : answer.error());
      // Counted before the text is looked at: an answer without a text adds no line but still
      // shows that the worker is alive, which rules out the second attempt below.
      ++answered;
      auto text = answer->find("text");
      if (text != answer->end() && text->is_string()) {
        // Piece times count from the start of the region. For a region starting at sample 32000 at
        // 16000 Hz the offset is 2.0 s, so a piece from 0.5 to 1.5 becomes 2.5 to 3.5.
        const double offset = static_cast<double>(start) / rate;
        for (auto& piece :
             split_text_by_punctuation(text->get<std::string>(), static_cast<double>(end - start) / rate)) {
          SttSegment seg;
          // Taken before the push, so numbering starts at 0 and runs on across regions.
          seg.index = lines.size();
          seg.start_time = piece.start + offset;
          seg.end = piece.end + offset;
          seg.text = std::move(piece.text);
          lines.push_back(std::move(seg));
        }
      }
      report(k + 1);
    }
    return {};
  };
  auto done = decode_all(**client);
  // With no answer received, `lines` is still empty and progress still at 0, so starting over
  // can't duplicate anything. A worker started for this job gets no second attempt, as its failure
  // would likely repeat.
  if (!done && answered == 0 && (*client)->reused() && !cancelled()) {
    // A kept worker may have ended while it waited (the system ran short of
    // memory, someone killed it): one new worker takes the job from the start.
    logging::warn(kLog, "[STT] The kept speech recognizer failed ({}); starting a new one", done.error());
    client = start_worker();
    if (!client) return runtime::Err(client.error());
    done = decode_all(**client);
  }
  if (!done) return runtime::Err(done.error());
  logging::info(kLog, "[STT] Recognized {} lines", lines.size());
  // Reached only after each region sent has been answered, so no stale answer waits for the next
  // job. The error returns above never hand the worker back.
  WorkerClient::release(std::move(*client));
  return lines;
}

}  // namespace app_core::stt
