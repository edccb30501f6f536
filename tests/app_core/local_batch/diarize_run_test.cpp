// local_batch_diarize end to end: real FFmpeg, the real speech library in its
// worker, tiny segmentation and embedding models built here, two "voices"
// (a 440 Hz and a 2000 Hz tone) taking turns.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <nlohmann/json.hpp>

#include "app_core/lib/dispatch.h"
#include "app_core/local_batch/scan.h"
#include "platform/process.h"
#include "shell/headless.h"
#include "support/http_server.h"
#include "support/lock_holder.h"
#include "support/test_ca.h"
#include "support/temp_dir.h"
#include "support/dispatch_call.h"

using Json = nlohmann::ordered_json;
using test_support::TempDir;
using test_support::write_file;
namespace fs = std::filesystem;

namespace {

// The two directories have different lifetimes. dir_ is filled once and shared by the tests of the
// suite, while home_ and headless_ belong to a fixture object that gtest builds anew for each
// test. A model installed or downloaded in one test is therefore absent in the next, and each test
// must install what it needs.
class DiarizeCommand : public ::testing::Test {
 protected:
  // The tone expression multiplies a sine by a sum of time windows that is 1 while a voice speaks
  // and 0 otherwise, so 3-4 s, 7-8 s and 11-12 s are silent. The frequency is 2000 Hz from 4 to 7
  // s and 440 Hz elsewhere. The commas inside it are escaped because FFmpeg would otherwise read
  // them as separators between filters.
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    auto models = platform::run_captured({"/usr/bin/python3", VELMORA_TEST_STT_FIXTURES "/make_diarization_models.py",
                                          (*dir_ / "models").string()},
                                         {}, std::chrono::seconds(60));
    ASSERT_TRUE(models && models->status.success());
    // A at 0-3 s, B at 4-7 s, A at 8-11 s.
    auto media = platform::run_captured(
        {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
         "aevalsrc=0.3*sin(2*PI*if(between(t\\,4\\,7)\\,2000\\,440)*t)*(lt(t\\,3)+between(t\\,4\\,7)+between(t\\,8\\,11)):s=16000:d=12",
         (*dir_ / "talk.wav").string()},
        {}, std::chrono::seconds(60));
    ASSERT_TRUE(media && media->status.success());
    // Five bytes of 'm' are exactly what the download test serves for eres2netv2-zh, so the digest
    // of this file is the one its checksum error must name.
    write_file(*dir_ / "five", "mmmmm");
  }
  static void TearDownTestSuite() { delete dir_; }
  void SetUp() override {
    ::setenv("VELMORA_SHERPA_WORKER", VELMORA_TEST_SHERPA_WORKER, 1);
    // The application is rooted in this test's own home_, which is why the tests look for models
    // and leftovers under home_ / "data".
    headless_.emplace(shell::AppConfig{}, shell::Paths::under(home_.path()));
    headless_->app().set_invoke_handler(app_core::dispatch::make_invoke_handler(nullptr));
  }
  // Replies are an object with either "ok" or "error". The limit is 120 s because a call may run
  // the speech worker or move tens of megabytes.
  Json call(const std::string& command, Json args) {
    return test_support::call_command(headless_->app(), command, std::move(args), std::chrono::seconds(120));
  }
  // Puts a model in place without a download. The folder must be the catalogue id and `file` the
  // catalogue's file name, or the model is reported as not downloaded. The marker is written last
  // and needs no file sizes: plain "ok" is accepted. copy_file refuses an existing target, so an
  // id can be installed once per test.
  void install(const std::string& id, const std::string& file, const std::string& from) {
    const fs::path dir = home_ / "data" / "diarization-models" / id;
    fs::create_directories(dir);
    fs::copy_file(*dir_ / "models" / from, dir / file);
    write_file(dir / ".complete", "ok");
  }
  // Declared before headless_ so that it is destroyed after it: the application is gone before its
  // home directory is.
  TempDir home_;
  std::optional<shell::HeadlessApp> headless_;
  static TempDir* dir_;
};
TempDir* DiarizeCommand::dir_ = nullptr;

}  // namespace

// Walks through the checks one at a time: each error is provoked, then the model it names is
// installed or avoided, until the run can succeed.
TEST_F(DiarizeCommand, TwoVoicesTakingTurns) {
  const std::string talk = (*dir_ / "talk.wav").string();
  // Both models are missing here, and the segmentation model is the one reported.
  EXPECT_EQ(call("local_batch_diarize", {{"path", talk}, {"language", "en"}}).dump(),
            R"({"error":"ModelNotDownloaded:pyannote-segmentation-3.0"})");
  install("pyannote-segmentation-3.0", "model.onnx", "segmentation.onnx");
  // With segmentation in place the embedding model is next. No id was given, so "en" selects
  // titanet-small-en.
  EXPECT_EQ(call("local_batch_diarize", {{"path", talk}, {"language", "en"}}).dump(),
            R"({"error":"ModelNotDownloaded:titanet-small-en"})");
  EXPECT_EQ(call("local_batch_diarize", {{"path", talk}, {"embeddingModel", "nope"}}).dump(),
            R"({"error":"Unknown model: nope"})");
  // titanet-small-en stays uninstalled for the whole test. The run below succeeds only because
  // language "zh" selects this model instead.
  install("campplus-zh-en-advanced", "3dspeaker_speech_campplus_sv_zh_en_16k-common_advanced.onnx", "embedding.onnx");

  // The first three segments lie inside the turns of A, B and A. The fourth, 20-21 s, lies beyond
  // the 12 s of audio and must get no speaker.
  Json reply = call("local_batch_diarize",
                    {{"path", talk}, {"segments", {{0.5, 2.5}, {4.5, 6.0}, {8.5, 9.0}, {20, 21}}}, {"language", "zh"}});
  ASSERT_TRUE(reply.contains("ok")) << reply.dump();
  const Json& r = reply["ok"];
  EXPECT_EQ(r["segmentationModel"], "pyannote-segmentation-3.0");
  EXPECT_EQ(r["embeddingModel"], "campplus-zh-en-advanced");
  // Fatal on purpose, since the checks below index turns 0 to 2. Further turns are tolerated.
  ASSERT_GE(r["turns"].size(), 3u) << r.dump();
  const double expected[3][2] = {{0, 3}, {4, 7}, {8, 11}};
  for (int i = 0; i < 3; ++i) {
    EXPECT_NEAR(r["turns"][i]["start"].get<double>(), expected[i][0], 0.1) << r["turns"].dump();
    EXPECT_NEAR(r["turns"][i]["end"].get<double>(), expected[i][1], 0.1) << r["turns"].dump();
  }
  // Which number a voice receives is not fixed by the test. The numbers are read from the first
  // two turns, and only their difference and A's return in the third turn are required.
  const int a = r["turns"][0]["speaker"], b = r["turns"][1]["speaker"];
  EXPECT_NE(a, b);
  EXPECT_EQ(r["turns"][2]["speaker"], a);
  EXPECT_EQ(r["assignments"], Json({a, b, a, nullptr}));

  // One summary per speaker in index order, with an embedding that tells the
  // voices apart and matches each voice's own turns.
  std::map<int, Json> by_speaker;
  // Indexed by speaker number so that the checks below can look up a and b directly. Both must be
  // present first, because operator[] on a missing key would quietly insert a null.
  for (const auto& s : r["speakers"]) by_speaker[s["speaker"].get<int>()] = s;
  ASSERT_TRUE(by_speaker.count(a) && by_speaker.count(b));
  // Voice A speaks for 3 s twice, 6 s in all. The tolerance is wider than for a single edge
  // because it gathers the error of two turns.
  EXPECT_NEAR(by_speaker[a]["seconds"].get<double>(), 6.0, 0.3);
  const auto ea = by_speaker[a]["embedding"].get<std::vector<float>>();
  const auto eb = by_speaker[b]["embedding"].get<std::vector<float>>();
  // 80 is the vector length given by the small embedding model installed above; another model
  // would need another number here.
  ASSERT_EQ(ea.size(), 80u);
  ASSERT_EQ(eb.size(), 80u);
  EXPECT_LT(app_core::local_batch::cosine_similarity(ea, eb), 0.6f);
  // The known speakers are listed as B, A while the embeddings are sent as A, B. The answer [1,0]
  // thus shows that each result is an index into "known" and not just the embedding's own
  // position.
  Json match = call("local_batch_match_speakers",
                    {{"embeddings", {ea, eb}}, {"known", {{{"name", "B"}, {"embedding", eb}}, {{"name", "A"}, {"embedding", ea}}}}});
  EXPECT_EQ(match.dump(), R"({"ok":[1,0]})");

  // No temporary audio is left behind.
  for (const auto& e : fs::directory_iterator(home_ / "data" / "stt-models"))
    EXPECT_NE(e.path().extension(), ".wav");
}

TEST_F(DiarizeCommand, ListsAndHoldsDownloadsToTheCatalogueSize) {
  Json list = call("local_batch_list_diarization_models", {{"language", "en-GB"}});
  // The listing covers the whole catalogue whatever the language, which only moves the default
  // mark: "en-GB" counts as English and marks titanet-small-en, the fourth row.
  ASSERT_EQ(list["ok"].size(), 4u);
  EXPECT_EQ(list["ok"][3].dump(),
            R"({"id":"titanet-small-en","label":"NeMo TitaNet small 英文","kind":"embedding","bytes":40257283,"languages":["en"],"downloaded":false,"isDefault":true})");
  // Ids are matched with case, so the upper-case form is unknown.
  EXPECT_EQ(call("local_batch_download_diarization_model", {{"modelId", "TITANET-SMALL-EN"}}).dump(),
            R"({"error":"Unknown model: TITANET-SMALL-EN"})");

  // Without any configured digest a file of the catalogue's exact size is
  // installed and any other size refused; a configured digest is checked.
  const std::string wrong_digest(64, 'a');
  // One download per row. `served` is the body length, and `error` may hold "{url}" where the
  // server's address belongs, since that address is not known until the server has started, after
  // the table is built.
  struct Case {
    const char* id;
    const char* file;
    std::size_t served;
    std::string error;  // empty: installed
  };
  // The second row is one byte short of 40257283 and fails on size. The third has a configured
  // size of 5, so its five bytes pass that check and fail on the digest. The last is refused on
  // its announced length, hence the different wording.
  const Case cases[] = {
      {"campplus-zh-en-advanced", "3dspeaker_speech_campplus_sv_zh_en_16k-common_advanced.onnx", 28281164, ""},
      {"titanet-small-en", "nemo_en_titanet_small.onnx", 40257282,
       "ChecksumMismatch: nemo_en_titanet_small.onnx is 40257282 bytes, expected 40257283"},
      {"eres2netv2-zh", "3dspeaker_speech_eres2netv2_sv_zh-cn_16k-common.onnx", 5,
       "ChecksumMismatch: 3dspeaker_speech_eres2netv2_sv_zh-cn_16k-common.onnx sha256 " +
           *app_core::local_batch::media_file_sha256((*dir_ / "five").string()) + " does not match " + wrong_digest},
      // One byte more than the catalogue's size is never read.
      {"pyannote-segmentation-3.0", "sherpa-onnx-pyannote-segmentation-3-0.tar.bz2", 6958445,
       "ChecksumMismatch: sherpa-onnx-pyannote-segmentation-3-0.tar.bz2 is announced as 6958445 bytes, expected "
       "6958444 (from {url}/k2-fsa/sherpa-onnx/releases/download/speaker-segmentation-models/"
       "sherpa-onnx-pyannote-segmentation-3-0.tar.bz2)"},
  };
  std::map<std::string, std::string> bodies;
  for (const auto& c : cases) bodies[c.file] = std::string(c.served, 'm');
  // Model sources are https: the stand-in speaks TLS with the test authority.
  test_support::HttpServer server(
      [&](const test_support::HttpRequest& req, test_support::HttpConnection& conn) {
        // Bodies are looked up by the last path segment alone, because the release folders differ
        // between models.
        const std::string name = req.path.substr(req.path.rfind('/') + 1);
        if (bodies.count(name)) test_support::serve_bytes(req, conn, bodies[name]);
        else conn.respond(404, "");
      },
      test_support::process_test_ca().server_tls());
  ::setenv("VELMORA_DIARIZATION_RELEASES_URL", server.url("").c_str(), 1);
  ::setenv("VELMORA_DIARIZATION_MODEL_DIGESTS", ("eres2netv2-zh=" + wrong_digest + ":5").c_str(), 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const fs::path models = home_ / "data" / "diarization-models";
    Json reply = call("local_batch_download_diarization_model", {{"modelId", c.id}});
    std::string error = c.error;
    // 5 is the length of "{url}".
    if (auto at = error.find("{url}"); at != std::string::npos) error.replace(at, 5, server.url(""));
    // Success leaves a marker that records the installed file's size: for the first row, 28281164
    // under the model's file name.
    if (c.error.empty()) {
      EXPECT_EQ(reply.dump(), R"({"ok":null})");
      EXPECT_EQ(fs::file_size(models / c.id / c.file), c.served);
      EXPECT_EQ(test_support::read_file(models / c.id / ".complete"),
                R"({"files":{")" + std::string(c.file) + R"(":)" + std::to_string(c.served) + "}}");
    } else {
      EXPECT_EQ(reply.dump(), (Json{{"error", error}}.dump()));
      // A refused download must not leave even an empty model folder, and the partial file is gone
      // in both outcomes.
      EXPECT_FALSE(fs::exists(models / c.id));
    }
    EXPECT_FALSE(fs::exists(models / (std::string(c.id) + ".part")));
  }
  ::unsetenv("VELMORA_DIARIZATION_RELEASES_URL");
  ::unsetenv("VELMORA_DIARIZATION_MODEL_DIGESTS");
}

// A body cut short ends the download with the client's reason and leaves
// the partial file for the next download to rewrite; a source that cannot be
// reached at all names the client's reason alone, and no partial file is made.
TEST_F(DiarizeCommand, BrokenAndUnreachableDownloads) {
  // Sends 1000 bytes of an announced 71441526 and closes. A differing announced length can be
  // refused before the body is read, so the announcement has to be acceptable for the stream
  // itself to fail.
  test_support::HttpServer server(
      [&](const test_support::HttpRequest&, test_support::HttpConnection& conn) {
        conn.write("HTTP/1.1 200 OK\r\nContent-Length: 71441526\r\n\r\n" + std::string(1000, 'm'));
        conn.close();
      },
      test_support::process_test_ca().server_tls());
  const fs::path models = home_ / "data" / "diarization-models";
  ::setenv("VELMORA_DIARIZATION_RELEASES_URL", server.url("").c_str(), 1);
  Json cut = call("local_batch_download_diarization_model", {{"modelId", "eres2netv2-zh"}});
  const std::string text = cut.value("error", "");
  // rfind with position 0 tests for a prefix: the reason after it comes from the HTTP client, so
  // its text is left open.
  EXPECT_EQ(text.rfind("Download stream error: ", 0), 0u) << cut.dump();
  EXPECT_EQ(text.find("(from "), std::string::npos) << text;
  EXPECT_EQ(fs::file_size(models / "eres2netv2-zh.part"), 1000u);
  EXPECT_FALSE(fs::exists(models / "eres2netv2-zh" / ".complete"));

  // A FIFO in the partial file's place is refused at once, never waited on.
  fs::remove(models / "eres2netv2-zh.part");
  // Opening a FIFO for writing normally blocks until a reader appears, and none ever does here. A
  // download that simply opened the path would hang until the call's time limit.
  ASSERT_EQ(::mkfifo((models / "eres2netv2-zh.part").c_str(), 0600), 0);
  Json piped = call("local_batch_download_diarization_model", {{"modelId", "eres2netv2-zh"}});
  EXPECT_NE(piped.value("error", "").find("Not a regular file"), std::string::npos) << piped.dump();
  // The FIFO must go before the lock check below, which needs the path for a file that can be
  // locked.
  fs::remove(models / "eres2netv2-zh.part");

  // Another process downloading the same model holds the partial file:
  // refused at once, nothing asked of the server.
  {
    // The request count is taken before the attempt so that an unchanged count proves that the
    // lock is tested before the server is contacted.
    const std::size_t asked = server.requests().size();
    test_support::LockHolder holder(models / "eres2netv2-zh.part");
    // Without this the refusal below would prove nothing, as the lock might not be held yet.
    ASSERT_TRUE(holder.locked());
    EXPECT_EQ(call("local_batch_download_diarization_model", {{"modelId", "eres2netv2-zh"}}),
              Json({{"error", "A download of model eres2netv2-zh is already in progress"}}));
    EXPECT_EQ(server.requests().size(), asked);
  }
  // Runs after the block has ended and the holder has been destroyed.
  fs::remove(models / "eres2netv2-zh.part");

  ::setenv("VELMORA_DIARIZATION_RELEASES_URL", ("https://127.0.0.1:" + std::to_string(test_support::unused_port())).c_str(), 1);
  Json unreachable = call("local_batch_download_diarization_model", {{"modelId", "titanet-small-en"}});
  const std::string why = unreachable.value("error", "");
  EXPECT_EQ(why.rfind("Failed to download model: ", 0), 0u) << unreachable.dump();
  // The failure text must not carry the address that was tried, unlike refusals by status, which
  // do name the URL.
  EXPECT_EQ(why.find("https://"), std::string::npos) << why;
  EXPECT_FALSE(fs::exists(models / "titanet-small-en.part"));
  ::unsetenv("VELMORA_DIARIZATION_RELEASES_URL");
}

// The small embedding model stands in for the real titanet file, so its own digest and size have
// to be configured before it can be accepted.
TEST_F(DiarizeCommand, DownloadsVerifiesAndInstallsWithProgress) {
  const std::string model = test_support::read_file(*dir_ / "models" / "embedding.onnx");
  std::vector<std::string> paths;
  std::mutex m;
  test_support::HttpServer server(
      [&](const test_support::HttpRequest& req, test_support::HttpConnection& conn) {
        {
          // The handler runs as part of the server, apart from the test body, so additions to the
          // list are locked.
          std::lock_guard lock(m);
          paths.push_back(req.path);
        }
        // Three behaviours by path: titanet is served in full with a chunk setting of 100,
        // campplus gets a bare 503, and everything else a 404 whose phrase is not the standard
        // one.
        if (req.path.find("nemo_en_titanet_small.onnx") != std::string::npos) {
          test_support::ServeOptions o;
          o.chunk = 100;
          test_support::serve_bytes(req, conn, model, o);
        } else if (req.path.find("campplus") != std::string::npos) {
          conn.write("HTTP/1.1 503\r\nContent-Length: 0\r\n\r\n");  // no reason phrase at all
        } else {
          conn.write("HTTP/1.1 404 File not found\r\nContent-Length: 0\r\n\r\n");
        }
      },
      test_support::process_test_ca().server_tls());
  // In the digest list the part after the colon is the size to expect in place of the catalogue's
  // 40257283, which this model does not have. The entry for eres2netv2-zh gives a digest alone, so
  // that form is accepted too.
  const std::string digest = *app_core::local_batch::media_file_sha256((*dir_ / "models" / "embedding.onnx").string());
  ::setenv("VELMORA_DIARIZATION_RELEASES_URL", server.url("").c_str(), 1);
  ::setenv("VELMORA_DIARIZATION_MODEL_DIGESTS",
           ("titanet-small-en=" + digest + ":" + std::to_string(model.size()) + ",eres2netv2-zh=" + digest).c_str(), 1);

  EXPECT_EQ(call("local_batch_download_diarization_model", {{"modelId", "titanet-small-en"}}).dump(), R"({"ok":null})");
  const fs::path dir = home_ / "data" / "diarization-models" / "titanet-small-en";
  EXPECT_EQ(test_support::read_file(dir / ".complete"),
            R"({"files":{"nemo_en_titanet_small.onnx":)" + std::to_string(model.size()) + "}}");
  EXPECT_EQ(test_support::read_file(dir / "nemo_en_titanet_small.onnx"), model);
  EXPECT_FALSE(fs::exists(home_ / "data" / "diarization-models" / "titanet-small-en.part"));
  // Compared letter for letter, folder spelling "recongition" included: that is the path the
  // download asks for, and changing it only here breaks the test. A single entry also rules out a
  // repeated request.
  EXPECT_EQ(paths, std::vector<std::string>{"/k2-fsa/sherpa-onnx/releases/download/speaker-recongition-models/nemo_en_titanet_small.onnx"});
  // Other events may be recorded as well, so only those of the download are kept. The last must
  // report the full size as both downloaded and total.
  std::vector<Json> progress;
  for (const auto& e : headless_->events())
    if (e.event == "local_batch:diarization-download") progress.push_back(e.payload);
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.front()["modelId"], "titanet-small-en");
  EXPECT_EQ(progress.back()["downloaded"], model.size());
  EXPECT_EQ(progress.back()["total"], model.size());
  // Installed: a second request fetches nothing.
  EXPECT_EQ(call("local_batch_download_diarization_model", {{"modelId", "titanet-small-en"}}).dump(), R"({"ok":null})");
  // Still one path after the second request: the installed model was recognised without contacting
  // the server.
  EXPECT_EQ(paths.size(), 1u);

  // A refused download names the status with its standard reason phrase,
  // whatever phrase the server sent (or none), and the URL; no partial file
  // is made.
  const std::string base = server.url("") + "/k2-fsa/sherpa-onnx/releases/download/speaker-recongition-models/";
  // Each expected text is built from the status number's standard phrase. The server says "File
  // not found" for 404, yet the error must say "Not Found".
  const struct {
    const char* id;
    std::string error;
  } refused[] = {
      {"eres2netv2-zh",
       "Download failed with status 404 Not Found for " + base + "3dspeaker_speech_eres2netv2_sv_zh-cn_16k-common.onnx"},
      {"campplus-zh-en-advanced", "Download failed with status 503 Service Unavailable for " + base +
                                      "3dspeaker_speech_campplus_sv_zh_en_16k-common_advanced.onnx"},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(call("local_batch_download_diarization_model", {{"modelId", c.id}}), Json({{"error", c.error}}));
    EXPECT_FALSE(fs::exists(home_ / "data" / "diarization-models" / (std::string(c.id) + ".part")));
  }
  ::unsetenv("VELMORA_DIARIZATION_RELEASES_URL");
  ::unsetenv("VELMORA_DIARIZATION_MODEL_DIGESTS");
}
