// Recognition with the real speech library in its worker process, on tiny
// models built here.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "app_core/stt/engine.h"
#include "model_util.h"
#include "support/eventually.h"
#include "support/processes.h"
#include "support/other_user.h"
#include "support/temp_dir.h"

using namespace app_core::stt;
using test_support::TempDir;
using test_support::write_file;
namespace fs = std::filesystem;

namespace {

WorkerSettings worker() {
  WorkerSettings w;
  w.program = VELMORA_TEST_SHERPA_WORKER;
  w.load_timeout = std::chrono::seconds(60);
  w.request_timeout = std::chrono::seconds(60);
  return w;
}

struct Run {
  runtime::Result<std::vector<SttSegment>> lines = runtime::Err("not run");
  std::vector<SttProgressPayload> events;
};

Run transcribe(const fs::path& dir, std::vector<float> samples, std::uint64_t job,
               std::function<void(const SttProgressPayload&)> also = {}) {
  Run r;
  r.lines = transcribe_with_sherpa(worker(), dir, "sensevoice-small", "", std::move(samples), 16000, job,
                                   [&](const SttProgressPayload& p) {
                                     r.events.push_back(p);
                                     if (also) also(p);
                                   });
  return r;
}

class SttEngine : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    ASSERT_TRUE(stt_test::make_sense_voice_model(*dir_ / "model", {"Hi.", "there"}));
  }
  static void TearDownTestSuite() { delete dir_; }
  static fs::path model() { return *dir_ / "model"; }
  static TempDir* dir_;
};
TempDir* SttEngine::dir_ = nullptr;

}  // namespace

TEST_F(SttEngine, RecognisesEachRegionIntoTimedSentences) {
  auto r = transcribe(model(), stt_test::tone_bursts(3), next_stt_job());
  ASSERT_TRUE(r.lines) << r.lines.error();
  ASSERT_EQ(r.lines->size(), 6u);
  const double region_starts[] = {0.0, 2.8, 5.8};
  for (std::size_t i = 0; i < 6; ++i) {
    const auto& line = (*r.lines)[i];
    EXPECT_EQ(line.index, i);
    EXPECT_EQ(line.text, i % 2 == 0 ? "Hi." : "there");
    // "Hi." and "there" share the region by their byte lengths, 3 to 5.
    if (i % 2 == 0) {
      EXPECT_NEAR(line.start_time, region_starts[i / 2], 1e-6);
      EXPECT_NEAR(line.end - line.start_time, (i == 0 ? 1.22 : 1.42) * 3 / 8, 1e-6);
    } else {
      EXPECT_NEAR(line.start_time, (*r.lines)[i - 1].end, 1e-9);
    }
  }
  ASSERT_EQ(r.events.size(), 4u);
  for (std::size_t k = 0; k < 4; ++k) {
    EXPECT_EQ(r.events[k].stage, "transcribing");
    EXPECT_EQ(r.events[k].detail, std::nullopt);
    EXPECT_EQ(r.events[k].segment_done, k);
    EXPECT_EQ(r.events[k].segment_total, 3u);
    EXPECT_DOUBLE_EQ(r.events[k].progress, static_cast<double>(k) / 3);
  }
}

TEST_F(SttEngine, SilenceGivesNoLinesAndOneEvent) {
  auto r = transcribe(model(), std::vector<float>(5 * 16000, 0.0f), next_stt_job());
  ASSERT_TRUE(r.lines) << r.lines.error();
  EXPECT_TRUE(r.lines->empty());
  ASSERT_EQ(r.events.size(), 1u);
  EXPECT_EQ(r.events[0].segment_total, 0u);
}

TEST_F(SttEngine, ACancelStopsBeforeTheNextRegion) {
  const auto job = next_stt_job();
  auto r = transcribe(model(), stt_test::tone_bursts(5), job, [](const SttProgressPayload& p) {
    if (p.segment_done == 2u) cancel_stt_jobs();
  });
  EXPECT_EQ(r.lines.error(), "Transcription cancelled");
  EXPECT_EQ(r.events.size(), 3u);  // 0, 1 and 2 of 5
  // A job started after the cancel runs to its end.
  auto later = transcribe(model(), stt_test::tone_bursts(1), next_stt_job());
  EXPECT_TRUE(later.lines);
  EXPECT_TRUE(stt_job_cancelled(job));
}

namespace {

// The speech workers running below this process.
std::set<pid_t> speech_workers() {
  const auto pids = test_support::running_program("velm-sherpa-worker", ::getpid());
  return {pids.begin(), pids.end()};
}

}  // namespace

// A worker is started once per model: the next job with the same model
// gets it; a model whose files changed gets a new one; idle ones can be
// ended, and one that died while idle is not handed out.
TEST_F(SttEngine, AWorkerIsKeptForTheNextJobOfTheSameModelFiles) {
  WorkerClient::forget_idle();
  ASSERT_TRUE(test_support::eventually([] { return speech_workers().empty(); }));
  TempDir t;
  ASSERT_TRUE(stt_test::make_sense_voice_model(t / "m", {"Hi."}));
  ASSERT_TRUE(transcribe(t / "m", stt_test::tone_bursts(2), next_stt_job()).lines);
  const auto first = speech_workers();
  ASSERT_EQ(first.size(), 1u);

  auto again = transcribe(t / "m", stt_test::tone_bursts(3), next_stt_job());
  ASSERT_TRUE(again.lines) << again.lines.error();
  EXPECT_EQ(again.lines->size(), 3u);
  EXPECT_EQ(speech_workers(), first);

  // The same folder with new model files: a new worker, which says so.
  ASSERT_TRUE(stt_test::make_sense_voice_model(t / "m", {"Bye."}));
  auto changed = transcribe(t / "m", stt_test::tone_bursts(1), next_stt_job());
  ASSERT_TRUE(changed.lines) << changed.lines.error();
  ASSERT_EQ(changed.lines->size(), 1u);
  EXPECT_EQ((*changed.lines)[0].text, "Bye.");
  const auto both = speech_workers();
  EXPECT_EQ(both.size(), 2u);

  // One that died while it waited is passed over.
  for (pid_t pid : both) ::kill(pid, SIGKILL);
  auto after_death = transcribe(t / "m", stt_test::tone_bursts(1), next_stt_job());
  ASSERT_TRUE(after_death.lines) << after_death.lines.error();
  EXPECT_EQ((*after_death.lines)[0].text, "Bye.");

  WorkerClient::forget_idle();
  EXPECT_TRUE(test_support::eventually([] { return speech_workers().empty(); }));
}

// Requests sent ahead are answered in order; a malformed one, even queued
// behind good ones, is refused and ends the worker, and a worker that ended
// is never kept.
TEST_F(SttEngine, RequestsSentAheadAreAnsweredInOrderUpToAMalformedOne) {
  auto cfg = recognizer_config(model(), *find_stt_model("sensevoice-small"), "", 1, "cpu", 16000);
  ASSERT_TRUE(cfg) << cfg.error();
  auto client = WorkerClient::start(worker(), *cfg);
  ASSERT_TRUE(client) << client.error();
  const auto tone = stt_test::tone_bursts(1);
  for (const char* verb : {"decode", "decode", "frobnicate"}) ASSERT_TRUE((*client)->send(verb, tone.data(), 16000));
  // The worker may already have read the malformed request and ended: then
  // this one finds its pipe closed. Either way it is never answered.
  (void)(*client)->send("decode", tone.data(), 16000);
  for (int i = 0; i < 2; ++i) {
    auto answer = (*client)->receive();
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->value("text", ""), "Hi. there");
  }
  EXPECT_EQ((*client)->receive().error(), "bad request");
  auto after = (*client)->receive();
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().rfind("Speech recognizer stopped unexpectedly (", 0), 0u) << after.error();
  WorkerClient::release(std::move(*client));
  EXPECT_TRUE(test_support::eventually([] { return speech_workers().empty(); }));
}

TEST_F(SttEngine, BrokenModelFoldersGiveErrorTextsNotAnExit) {
  TempDir t;
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    std::string error_prefix;
  };
  const Case cases[] = {
      {"no model file", [](const fs::path& d) { write_file(d / "tokens.txt", "<blk> 0\n"); },
       "SenseVoice model file not found"},
      {"no tokens", [](const fs::path& d) { fs::copy_file(model() / "model.int8.onnx", d / "model.int8.onnx"); },
       "tokens.txt not found in "},
      {"a model file that is no model",
       [](const fs::path& d) {
         write_file(d / "tokens.txt", "<blk> 0\n");
         write_file(d / "model.int8.onnx", "this is not an ONNX model at all");
       },
       "SenseVoice model file is unusable: "},
      {"a model without the metadata the library needs",
       [](const fs::path& d) { ASSERT_TRUE(stt_test::make_sense_voice_model(d, {"x"}, {"--omit=vocab_size"})); },
       "SenseVoice model file is unusable: " + (t / "no vocab_size/model.int8.onnx").string() +
           ": missing metadata \"vocab_size\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path d = t / (std::string(c.name) == "a model without the metadata the library needs" ? "no vocab_size" : c.name);
    fs::create_directories(d);
    c.make(d);
    auto r = transcribe(d, stt_test::tone_bursts(1), next_stt_job());
    ASSERT_FALSE(r.lines);
    EXPECT_EQ(r.lines.error().rfind(c.error_prefix, 0), 0u) << r.lines.error();
    EXPECT_TRUE(r.events.empty());
  }
}

TEST_F(SttEngine, ALibraryThatEndsItsProcessFailsOnlyTheJob) {
  // Past our checks (handed to the worker directly), the library ends its
  // process on this model; the caller gets an error and goes on.
  TempDir t;
  ASSERT_TRUE(stt_test::make_sense_voice_model(t / "m", {"x"}, {"--omit=lang_zh"}));
  nlohmann::json cfg{{"mode", "recognize"},
                     {"family", "sensevoice"},
                     {"tokens", (t / "m" / "tokens.txt").string()},
                     {"threads", 1},
                     {"provider", "cpu"},
                     {"language", "auto"},
                     {"files", {{"model", (t / "m" / "model.int8.onnx").string()}}}};
  auto client = WorkerClient::start(worker(), cfg);
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().rfind("Speech recognizer stopped unexpectedly (", 0), 0u) << client.error();

  WorkerSettings missing = worker();
  missing.program = t / "no-such-worker";
  EXPECT_EQ(WorkerClient::start(missing, cfg).error(), "Speech recognizer not found: " + missing.program.string());
}

namespace {

// A recognizer that holds each answer until the file "go" exists, having
// said by the file "decoding" that it took the region.
fs::path write_holding_worker(const fs::path& dir) {
  const fs::path script = dir / "holding-worker";
  write_file(script,
             "#!/bin/sh\n"
             "read cfg\n"
             "echo '@velm {\"ready\":true}'\n"
             "while read verb n; do\n"
             "  [ \"$verb\" = decode ] || exit 0\n"
             "  head -c $((n * 4)) >/dev/null\n"
             "  : > '" + (dir / "decoding").string() + "'\n"
             "  while [ ! -e '" + (dir / "go").string() + "' ]; do sleep 0.02; done\n"
             "  echo '@velm {\"text\":\"Hi.\"}'\n"
             "done\n");
  fs::permissions(script, fs::perms::owner_all);
  return script;
}

}  // namespace

// The cancel is looked at before each region: one that comes while the last
// region is being decoded is too late, and silence has no region at all.
TEST_F(SttEngine, ACancelAfterTheLastRegionStartedOrWithoutSpeechIsTooLate) {
  TempDir t;
  WorkerSettings holding = worker();
  holding.program = write_holding_worker(t.path());
  const auto job = next_stt_job();
  std::thread canceller([&] {
    ASSERT_TRUE(test_support::eventually([&] { return fs::exists(t / "decoding"); }));
    cancel_stt_jobs();
    write_file(t / "go", "");
  });
  auto lines = transcribe_with_sherpa(holding, model(), "sensevoice-small", "", stt_test::tone_bursts(1), 16000,
                                      job, {});
  canceller.join();
  ASSERT_TRUE(lines) << lines.error();
  ASSERT_EQ(lines->size(), 1u);
  EXPECT_EQ((*lines)[0].text, "Hi.");

  // A cancelled job whose audio holds no speech ends with its empty list.
  auto silent = transcribe_with_sherpa(holding, model(), "sensevoice-small", "", std::vector<float>(16000, 0.0f),
                                       16000, job, {});
  ASSERT_TRUE(silent) << silent.error();
  EXPECT_TRUE(silent->empty());
  WorkerClient::forget_idle();
}

// The speech library is looked for in the dependency folder too: one there
// that another user could have put or changed is never loaded. The worker
// is refused with the folder's reason before it starts, and starts once the
// folder is the user's alone.
TEST_F(SttEngine, ALibraryFolderAnotherUserCanChangeIsRefused) {
  const std::string unavailable = test_support::other_user_unavailable();
  if (!unavailable.empty()) GTEST_SKIP() << unavailable;
  test_support::PassableDir deps;
  const fs::path library = deps / "sherpa-onnx-linux-x64-1.13.8";
  test_support::ScopedEnv deps_env("VELMORA_DEPS_DIR", deps.path().string());
  fs::create_directories(library);
  nlohmann::json cfg{{"mode", "recognize"},
                     {"family", "sensevoice"},
                     {"tokens", (model() / "tokens.txt").string()},
                     {"threads", 1},
                     {"provider", "cpu"},
                     {"language", "auto"},
                     {"files", {{"model", (model() / "model.int8.onnx").string()}}}};
  const fs::path planted = library / "libsherpa-onnx-c-api.so";
  struct Case {
    const char* name;
    mode_t folder_mode;
    bool plant;  // the other user writes a library of theirs there
    std::string refused;
  };
  const Case cases[] = {
      {"a folder every user may write", 0777, true, library.string() + " may be written by every user"},
      {"another user's library in the user's folder", 0755, true,
       planted.string() + " belongs to another user (uid 65534)"},
      {"the user's own folder", 0755, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(planted);
    ::chmod(library.c_str(), 0777);
    if (c.plant) {
      auto planting = test_support::run_as_other_user({"sh", "-c", "echo 'not a library' > '" + planted.string() + "'"});
      ASSERT_TRUE(planting.status.success()) << planting.stderr_text;
    }
    ::chmod(library.c_str(), c.folder_mode);
    auto client = WorkerClient::start(worker(), cfg);
    if (c.refused.empty()) {
      ASSERT_TRUE(client) << client.error();
      WorkerClient::release(std::move(*client));
      continue;
    }
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error(), "Failed to start " + worker().program.string() +
                                  ": another user could change its libraries: " + c.refused);
  }
  WorkerClient::forget_idle();
}
