// The whole recognition road (segmentation, the worker process, sentence
// timing, progress) on a 10-minute recording with a tiny generated model,
// against the peer: the speech library's decode called directly, in process,
// on the same regions with a recognizer it keeps. Both sides are warmed once
// (the road's first job starts its worker) and then timed in interleaved
// rounds. The model is tiny, so this measures the plumbing, not the model.
// Prints peak memory (the worker's read from /proc: it runs under the job
// supervisor, not as this program's child) and the median of the rounds'
// ratios (road / peer) last; goal <= 1.05. `--quick`: a 1-minute recording.
// The generated model spells the same words for every stretch of speech,
// so every run, timed ones too, is held to the whole transcript: one line
// of those words for each speech region, on both sides.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app_core/stt/audio.h"
#include "app_core/stt/engine.h"
#include "app_core/stt/segments.h"
#include "app_core/stt/sherpa/library.h"
#include "support/processes.h"
#include "support/ratio.h"
#include "support/sense_voice_peer.h"
#include "support/temp_dir.h"
#include "platform/process.h"

namespace fs = std::filesystem;

namespace {

// The peak resident memory (VmHWM) of the live speech worker under this
// process, in MB; negative when none runs.
double worker_peak_mb() {
  const std::string worker = fs::path(VELMORA_BENCH_SHERPA_WORKER).filename();
  double peak = -1;
  for (pid_t pid : test_support::running_program(worker, ::getpid())) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
      if (line.rfind("VmHWM:", 0) == 0) peak = std::max(peak, std::stod(line.substr(6)) / 1024.0);
  }
  return peak;
}

}  // namespace

int main(int argc, char** argv) {
  double minutes = 10;
  for (int i = 1; i < argc; ++i)
    if (std::string(argv[i]) == "--quick") minutes = 1;
  // Removed however the run ends, also when a side that answered wrongly ends it.
  const test_support::TempDir dir("velmora-stt-bench");
  // What the model says for any stretch of speech.
  const std::string words = "Hello there.";
  auto made = platform::run_captured({"/usr/bin/python3", VELMORA_BENCH_STT_FIXTURES "/make_sense_voice_model.py",
                                      (dir / "model").string(), "Hello", "there."},
                                     {}, std::chrono::seconds(60));
  if (!made || !made->status.success()) return 1;

  // Speech-like bursts: 4 s of sound, 1.7 s of pause.
  std::vector<float> samples;
  const std::size_t total = static_cast<std::size_t>(minutes * 60 * 16000);
  samples.reserve(total);
  for (std::size_t i = 0; i < total; ++i) {
    const double t = static_cast<double>(i) / 16000;
    const bool on = std::fmod(t, 5.7) < 4.0;
    samples.push_back(on ? static_cast<float>(0.3 * std::sin(2 * M_PI * 220 * t) * (0.6 + 0.4 * std::sin(t * 3)))
                         : 0.0002f);
  }
  const auto regions = app_core::stt::segment_speech(samples.data(), samples.size(), 16000, {});
  std::printf("%.0f min of audio, %zu regions\n", minutes, regions.size());

  app_core::stt::WorkerSettings worker;
  worker.program = VELMORA_BENCH_SHERPA_WORKER;
  const auto spec = *app_core::stt::find_stt_model("sensevoice-small");
  const int threads = app_core::stt::recognizer_thread_count();

  // The road takes its samples over, as the application hands over the
  // decoded file; the peer gets the same fresh copy each run, so both sides
  // pay for it alike.
  // Each side answers whether it wrote the whole transcript: the model's
  // words once for every region, nothing dropped, nothing else.
  auto road = [&] {
    auto job = app_core::stt::next_stt_job();
    auto lines = app_core::stt::transcribe_with_sherpa(worker, dir / "model", "sensevoice-small", "",
                                                       std::vector<float>(samples), 16000, job,
                                                       [](const app_core::stt::SttProgressPayload&) {});
    if (!lines || lines->size() != regions.size()) {
      std::fprintf(stderr, "the road wrote %s lines for %zu regions\n",
                   lines ? std::to_string(lines->size()).c_str() : lines.error().c_str(), regions.size());
      return false;
    }
    for (const auto& line : *lines)
      if (line.text != words) {
        std::fprintf(stderr, "the road wrote \"%s\", not \"%s\"\n", line.text.c_str(), words.c_str());
        return false;
      }
    return true;
  };
  // The peer keeps its recognizer across rounds, as the road keeps its worker.
  auto cfg = *app_core::stt::recognizer_config(dir / "model", spec, "", threads, "cpu", 16000);
  const std::string tokens = cfg["tokens"], model = cfg["files"]["model"];
  auto recognizer = bench_support::sense_voice_recognizer(tokens, model, threads, "auto");
  auto peer = [&] {
    const std::vector<float> own(samples);
    std::size_t n = 0;
    for (auto [s, e] : app_core::stt::segment_speech(own.data(), own.size(), 16000, {})) {
      sherpa_api::RecognizerStream st(SherpaOnnxCreateOfflineStream(recognizer.get()));
      SherpaOnnxAcceptWaveformOffline(st.get(), 16000, own.data() + s, static_cast<int>(e - s));
      SherpaOnnxDecodeOfflineStream(recognizer.get(), st.get());
      const auto text = sherpa_api::recognized_text(st.get());
      if (!text || *text != words) {
        std::fprintf(stderr, "the direct decode read \"%s\", not \"%s\"\n", text ? text->c_str() : "",
                     words.c_str());
        return false;
      }
      ++n;
    }
    if (n != regions.size()) std::fprintf(stderr, "the direct decode read %zu of %zu regions\n", n, regions.size());
    return n == regions.size();
  };

  // Both sides warm before timing: the road's first job starts its worker
  // (the library and the model loaded), the peer's first decode touches its
  // recognizer the same way.
  const double first_s = bench_support::seconds_of_checked(road);
  bench_support::seconds_of_checked(peer);
  std::printf("first job, starting the worker: %.3f s\n", first_s);
  std::printf("a tiny generated model: this measures the plumbing (worker process, pipes, segmentation, "
              "sentence timing), not the model\n");
  const auto r = bench_support::interleave_checked(11, road, peer);
  const double worker_mb = worker_peak_mb();
  rusage self{};
  getrusage(RUSAGE_SELF, &self);
  std::printf("road %.3f s, direct decode %.3f s (medians of %d interleaved rounds)\n", r.subject_median(),
              r.peer_median(), r.rounds);
  if (worker_mb < 0)
    std::printf("peak memory: application %.1f MB, worker not found running\n", self.ru_maxrss / 1024.0);
  else
    std::printf("peak memory: application %.1f MB, worker %.1f MB\n", self.ru_maxrss / 1024.0, worker_mb);
  bench_support::print_closing_ratio("transcription road", "direct decode", r.ratio(), bench_support::time_at_most(1.05));
  return 0;
}
