// The speech commands end to end: JSON in through the application's real
// dispatch on the headless shell, real FFmpeg and the real speech library,
// the exact JSON and events out.
#include <gtest/gtest.h>

#include <unistd.h>

#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "app_core/lib/dispatch.h"
#include "app_core/stt/store.h"
#include "app_core/stt/worker_client.h"
#include "model_util.h"
#include "platform/process.h"
#include "shell/headless.h"
#include "support/eventually.h"
#include "support/processes.h"
#include "support/temp_dir.h"
#include "support/dispatch_call.h"

using Json = nlohmann::ordered_json;
using test_support::TempDir;
using test_support::write_file;
namespace fs = std::filesystem;

namespace {

// The model and the recording are made once for the suite and shared through `dir_`; tests copy
// from them and must not change them. The home folder and the headless application are new for
// each test, so stores and recorded events don't carry over.
class SttCommands : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    // The two texts are what the model "hears" in each stretch of sound, so every region of the
    // recording yields two segments.
    ASSERT_TRUE(stt_test::make_sense_voice_model(*dir_ / "model", {"Hi.", "there"}));
    // Three one-second tones with two-second pauses.
    auto run = platform::run_captured(
        {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
         "aevalsrc=0.3*sin(2*PI*440*t)*lt(mod(t\\,3)\\,1):s=44100:d=9", (*dir_ / "talk.m4a").string()},
        {}, std::chrono::seconds(60));
    // In the expression lt(mod(t,3),1) is 1 during the first second of every three, which over 9 s
    // puts tones at 0-1, 3-4 and 6-7. The commas are escaped because a bare one separates filters
    // in an FFmpeg graph.
    ASSERT_TRUE(run && run->status.success());
  }
  static void TearDownTestSuite() { delete dir_; }

  void SetUp() override {
    stt_test::use_test_worker();
    // The search folders are set through a free function and not held by the application object,
    // so they outlive it. They are cleared here and again in TearDown to keep one test's folders
    // from the next.
    app_core::stt::set_custom_model_paths({});
    // The application is built under this test's own home, and the handler is installed right
    // after it, before any command can be sent.
    headless_.emplace(shell::AppConfig{}, shell::Paths::under(home_.path()));
    headless_->app().set_invoke_handler(app_core::dispatch::make_invoke_handler(nullptr));
  }
  void TearDown() override { app_core::stt::set_custom_model_paths({}); }

  // Blocks until the command has answered, for at most 120 s. The reply is an object with either
  // "ok" or "error".
  Json call(const std::string& command, Json args = Json::object()) {
    return test_support::call_command(headless_->app(), command, std::move(args), std::chrono::seconds(120));
  }
  // Installs the tiny model in the store under `id`.
  fs::path install(const std::string& id) {
    // The folder is named after `id`, but the files are the same SenseVoice model whatever the id
    // says. TranscribeRefusals uses this to get a whisper-small that is installed and yet can't be
    // loaded.
    const fs::path dir = home_ / "data" / "stt-models" / id;
    fs::create_directories(dir);
    fs::copy(*dir_ / "model", dir, fs::copy_options::recursive);
    // Written after the copy, because the marker is what declares the folder complete.
    write_file(dir / ".complete", "ok");
    return dir;
  }
  // Payloads of one event name, in the order they were recorded.
  std::vector<Json> events(const std::string& name) {
    std::vector<Json> out;
    for (const auto& e : headless_->events())
      if (e.event == name) out.push_back(e.payload);
    return out;
  }
  static std::string media(const std::string& name) { return (*dir_ / name).string(); }

  // Declared before `headless_` so that it is destroyed after it: the application must be gone
  // before its folder is removed.
  TempDir home_;
  std::optional<shell::HeadlessApp> headless_;
  static TempDir* dir_;
};
TempDir* SttCommands::dir_ = nullptr;

}  // namespace

TEST_F(SttCommands, TranscribeRunsTheWholeRoadWithProgressAndResult) {
  install("sensevoice-small");
  // No model is named, so the language chooses it: zh-TW leads to sensevoice-small, the one
  // installed above.
  Json reply = call("stt_transcribe", {{"filePath", media("talk.m4a")}, {"language", "zh-TW"}});
  ASSERT_TRUE(reply.contains("ok")) << reply.dump();
  const Json& result = reply["ok"];
  // Three tones make three regions, and the model's two texts in each make 6 segments, numbered 0
  // to 5 across the regions.
  ASSERT_EQ(result["segments"].size(), 6u);
  EXPECT_EQ(result["segments"][0]["text"], "Hi.");
  EXPECT_EQ(result["segments"][5]["text"], "there");
  EXPECT_EQ(result["segments"][5]["index"], 5);
  // Compares the text instead of the parsed value, because the order of the keys is part of what
  // is checked; ordered_json keeps them as they were inserted.
  EXPECT_EQ(result["segments"][0].dump().rfind(R"({"startTime":0.0,"end":)", 0), 0u) << result["segments"][0].dump();
  EXPECT_TRUE(result["timing"]["processMs"].is_number_unsigned());

  std::vector<std::string> progress;
  for (const auto& p : events("stt:progress")) {
    Json copy = p;
    // Rounds to two decimals so that thirds can be compared as text: 1/3 becomes 0.33 and 2/3
    // becomes 0.67.
    copy["progress"] = std::round(copy["progress"].get<double>() * 100) / 100;
    progress.push_back(copy.dump());
  }
  EXPECT_EQ(progress, (std::vector<std::string>{
                          R"({"stage":"decoding","progress":0.0,"detail":"Decoding audio file..."})",
                          R"({"stage":"decoding","progress":1.0,"detail":"Audio decoded"})",
                          R"({"stage":"loading","progress":0.0,"detail":"Loading model..."})",
                          R"({"stage":"transcribing","progress":0.0,"detail":null,"segmentDone":0,"segmentTotal":3})",
                          R"({"stage":"transcribing","progress":0.33,"detail":null,"segmentDone":1,"segmentTotal":3})",
                          R"({"stage":"transcribing","progress":0.67,"detail":null,"segmentDone":2,"segmentTotal":3})",
                          R"({"stage":"transcribing","progress":1.0,"detail":null,"segmentDone":3,"segmentTotal":3})",
                          R"({"stage":"transcribing","progress":1.0,"detail":"Transcription complete"})"}));
  // The result is delivered twice, as the command's reply and as a single event, and both must
  // carry the same data.
  ASSERT_EQ(events("stt:result").size(), 1u);
  EXPECT_EQ(events("stt:result")[0], result);
  // The job's WAV is gone.
  for (const auto& e : fs::directory_iterator(home_ / "data" / "stt-models"))
    EXPECT_NE(e.path().extension(), ".wav") << e.path();
}

TEST_F(SttCommands, TranscribeRefusals) {
  install("whisper-small");  // a store folder is trusted by its marker; the engine then checks files
  struct Case {
    Json args;
    std::string reply;
    // Tells how far the job got before it failed: 0 is a refusal before the first event, 1 a
    // failure after decoding was announced, and 3 a failure after decoding had finished and
    // loading was announced.
    std::size_t progress_events;
  };
  // The second case has two faults, a relative path and an unknown model, and the model is the one
  // reported: it is checked first. Language "ja" picks sensevoice-small, which is not installed.
  // Language "en" picks whisper-small, whose folder holds no Whisper encoder.
  const Case cases[] = {
      {{{"filePath", media("talk.m4a")}, {"model", "Whisper-Small"}}, R"({"error":"Unknown model: Whisper-Small"})", 0},
      {{{"filePath", "relative.mp3"}, {"model", "nope"}}, R"({"error":"Unknown model: nope"})", 0},
      {{{"filePath", media("talk.m4a")}, {"language", "ja"}}, R"({"error":"ModelNotDownloaded:sensevoice-small"})", 0},
      {{{"filePath", media("talk.m4a")}, {"model", "apple-speech"}},
       R"({"error":"Apple Speech file transcription is only available on macOS"})", 1},
      {{{"filePath", "relative.mp3"}, {"model", "whisper-small"}},
       R"({"error":"需要文件的绝对路径才能打开（收到: relative.mp3）"})", 1},
      {{{"filePath", media("talk.m4a")}, {"language", "en"}}, R"({"error":"Whisper encoder file not found"})", 3},
      {{{"language", "en"}}, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    // All cases share one application, so events of the case before would spoil the counts.
    headless_->clear_events();
    Json reply = call("stt_transcribe", c.args);
    // An empty reply in the table means that some error is expected but its wording is not pinned.
    if (c.reply.empty()) {
      EXPECT_TRUE(reply.contains("error"));  // the dispatch's argument error
    } else {
      EXPECT_EQ(reply.dump(), c.reply);
    }
    EXPECT_EQ(events("stt:progress").size(), c.progress_events);
    EXPECT_TRUE(events("stt:result").empty());
  }
}

TEST_F(SttCommands, CancelStopsJobsStartedBeforeIt) {
  install("sensevoice-small");
  // With no job running the command still answers ok, and repeating it changes nothing.
  EXPECT_EQ(call("stt_cancel").dump(), R"({"ok":null})");
  EXPECT_EQ(call("stt_cancel").dump(), R"({"ok":null})");
  // Cancel as soon as the first region is done; the event is delivered on
  // the transcription's thread, which waits here until the cancel is in.
  std::atomic<bool> cancelled{false};
  headless_->on_event([&](const shell::RecordedEvent& e) {
    // Decoding and loading events have no "segmentDone", so the default 0 keeps them from
    // matching. The exchange sends the cancel once, even if another event with the value 1
    // arrived.
    if (e.event == "stt:progress" && e.payload.value("segmentDone", 0) == 1 && !cancelled.exchange(true))
      (void)headless_->app()
          .invoke(shell::InvokeMessage::from_wire("stt_cancel", Json::object()))
          .wait_for(std::chrono::seconds(30));
  });
  Json reply = call("stt_transcribe", {{"filePath", media("talk.m4a")}, {"model", "sensevoice-small"}});
  EXPECT_EQ(reply.dump(), R"({"error":"Transcription cancelled"})");
  EXPECT_TRUE(events("stt:result").empty());
}

// A worker still loading its model (here one that never finishes: it starts
// a child of its own, reads its configuration and waits) is ended by the
// cancel at once, with its whole tree, instead of at the load limit.
TEST_F(SttCommands, CancelEndsAWorkerStillLoadingItsModel) {
  install("sensevoice-small");
  const fs::path slow = home_ / "slow-worker";
  // `read` blocks until the configuration line arrives, so the second sleep can't start before it.
  // Two running sleeps therefore prove that the worker has been given its configuration, which is
  // what the test waits for below.
  write_file(slow, "#!/bin/sh\nsleep 300 &\nread config\nsleep 300\n");
  fs::permissions(slow, fs::perms::owner_all);
  ::setenv("VELMORA_SHERPA_WORKER", slow.c_str(), 1);
  // Drops the worker kept from earlier jobs; a reused one would take this job and the script would
  // not be started.
  app_core::stt::WorkerClient::forget_idle();
  auto ours = [] {
    std::set<pid_t> pids;
    for (const auto& p : test_support::descendants_of(::getpid())) pids.insert(p.pid);
    return pids;
  };
  ASSERT_TRUE(test_support::eventually(
      [] { return test_support::running_program("velm-sherpa-worker", ::getpid()).empty(); }));
  // The baseline is taken after the old workers have disappeared. One that ended later would make
  // the final comparison fail although the cancel had worked.
  const auto before = ours();

  auto pending = headless_->app().invoke(
      shell::InvokeMessage::from_wire("stt_transcribe", {{"filePath", media("talk.m4a")}, {"model", "sensevoice-small"}}));
  // Loading: the worker has read its configuration and waits in its last sleep.
  ASSERT_TRUE(test_support::eventually(
      [] { return test_support::running_program("sleep", ::getpid()).size() == 2; }, std::chrono::seconds(60)));
  // The job has not answered yet, so it is the cancel that ends it and not an early failure of the
  // script.
  EXPECT_FALSE(pending.is_set());

  const auto cancelled_at = std::chrono::steady_clock::now();
  EXPECT_EQ(call("stt_cancel").dump(), R"({"ok":null})");
  EXPECT_EQ(test_support::reply_json(pending, std::chrono::seconds(10)).dump(),
            R"({"error":"Transcription cancelled"})");
  // The script sleeps for 300 s, so an answer within 5 s can't come from waiting for it to end.
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, std::chrono::seconds(5));
  // Equal sets mean that the shell and both its sleeps have left this process's tree. The check is
  // repeated for up to 5 s because a process may take a moment to vanish after the reply.
  EXPECT_TRUE(test_support::eventually([&] { return ours() == before; }, std::chrono::seconds(5)));
  EXPECT_TRUE(events("stt:result").empty());
}

TEST_F(SttCommands, ListingDeletionAndSearchFolders) {
  const fs::path custom = home_ / "mine";
  // The folder carries the archive stem of sensevoice-small-fp32 and has no ".complete" marker: in
  // a search folder the model is recognised without one.
  fs::create_directories(custom / "sherpa-onnx-sense-voice-zh-en-ja-ko-yue-2024-07-17");
  fs::copy(*dir_ / "model", custom / "sherpa-onnx-sense-voice-zh-en-ja-ko-yue-2024-07-17",
           fs::copy_options::recursive);
  install("whisper-tiny");

  EXPECT_EQ(call("stt_set_model_search_paths", {{"paths", {custom.string()}}}).dump(), R"({"ok":null})");
  Json list = call("stt_list_models")["ok"];
  // One row per catalogue entry, installed or not, in catalogue order; the indexes below rely on
  // it: 0 is sensevoice-small, 1 its fp32 form and 2 whisper-tiny.
  ASSERT_EQ(list.size(), 11u);
  // A model that is not present has no "path" key at all, instead of an empty one.
  EXPECT_EQ(list[0].dump(),
            R"({"id":"sensevoice-small","label":"SenseVoice Small","size":"~228 MB","downloaded":false,"engine":"sensevoice","downloadBytes":163002883})");
  EXPECT_EQ(list[1]["path"], (custom / "sherpa-onnx-sense-voice-zh-en-ja-ko-yue-2024-07-17").string());
  EXPECT_EQ(list[2]["path"], (home_ / "data" / "stt-models" / "whisper-tiny").string());

  EXPECT_EQ(call("stt_delete_model", {{"modelId", "whisper-tiny"}}).dump(), R"({"ok":null})");
  EXPECT_FALSE(fs::exists(home_ / "data" / "stt-models" / "whisper-tiny"));
  // This model exists in the user's search folder but not in the store. Deleting it succeeds and
  // leaves the user's folder alone.
  EXPECT_EQ(call("stt_delete_model", {{"modelId", "sensevoice-small-fp32"}}).dump(), R"({"ok":null})");
  EXPECT_TRUE(fs::exists(custom / "sherpa-onnx-sense-voice-zh-en-ja-ko-yue-2024-07-17"));
  // The id names a folder inside the store, so one that climbs out with ".." has to be refused
  // before anything is removed.
  EXPECT_EQ(call("stt_delete_model", {{"modelId", "../.."}})["error"], "Invalid model id: ../..");
  // An argument of the wrong type is refused and leaves the search folders as they were: the fp32
  // model is still found in the listing that follows.
  EXPECT_TRUE(call("stt_set_model_search_paths", {{"paths", "not a list"}}).contains("error"));

  list = call("stt_list_models")["ok"];
  EXPECT_FALSE(list[2]["downloaded"]);
  EXPECT_TRUE(list[1]["downloaded"]);
  // An empty list clears the folders, and the model found through them is listed as absent again.
  EXPECT_EQ(call("stt_set_model_search_paths", {{"paths", Json::array()}}).dump(), R"({"ok":null})");
  EXPECT_FALSE(call("stt_list_models")["ok"][1]["downloaded"]);
}

// The invoke harness finds the speech worker of its own build: a
// transcription through it works with VELMORA_SHERPA_WORKER unset.
TEST_F(SttCommands, TheInvokeHarnessFindsTheWorkerOfItsBuild) {
  TempDir home;
  // With XDG_DATA_HOME unset, the data folder falls back to .local/share under HOME, so the model
  // is laid out there by hand; install() would put it under the fixture's home.
  const fs::path model = home / ".local/share/co.velmora.desktop/stt-models/sensevoice-small";
  fs::create_directories(model);
  fs::copy(*dir_ / "model", model, fs::copy_options::recursive);
  write_file(model / ".complete", "ok");

  platform::SpawnOptions o;
  o.stdin_mode = platform::StdinMode::Pipe;
  // Inherited XDG folders would lead the program away from the temporary home, and an inherited
  // worker path would hide whether it can find the worker itself.
  o.unset_env = {"VELMORA_SHERPA_WORKER", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "VELMORA_LOG"};
  o.set_env = {{"HOME", home.path().string()}, {"XDG_RUNTIME_DIR", home.path().string()}};
  auto child = platform::Process::spawn({VELMORA_INVOKE_PROGRAM}, o);
  ASSERT_TRUE(child) << child.error();
  // A request is one line of JSON, so the line break at the end is part of it.
  child->write_stdin(Json{{"command", "stt_transcribe"},
                          {"args", {{"filePath", media("talk.m4a")}, {"model", "sensevoice-small"}}},
                          {"id", 1}}
                         .dump() +
                     "\n");
  // Marks the end of the requests. The program is then expected to finish the job and exit with
  // code 0 by itself.
  child->close_stdin();
  auto status = child->wait_for(std::chrono::seconds(120));
  ASSERT_TRUE(status && status->code == 0) << child->stderr_text();
  Json reply;
  std::istringstream lines(child->stdout_text());
  for (std::string line; std::getline(lines, line);) {
    // Parsing without exceptions turns a line that is not JSON into a value that is no object, so
    // it is skipped. Of the rest, the object with an "id" is the reply; other output lines are
    // ignored.
    auto j = Json::parse(line, nullptr, false);
    if (j.is_object() && j.contains("id")) reply = j;
  }
  ASSERT_TRUE(reply.contains("ok")) << child->stdout_text();
  ASSERT_EQ(reply["ok"]["segments"].size(), 6u);
  EXPECT_EQ(reply["ok"]["segments"][0]["text"], "Hi.");
}
