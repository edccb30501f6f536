// Every `velm` verb and mode against every kind of refusal of the service,
// through the real executable and a stand-in service on 127.0.0.1: an
// error status, a 2xx answer whose JSON says `"success": false` (with an
// empty subtitle list too), and, where the verb reads JSON, an empty or
// broken answer. None of them may end with exit 0, and where the service
// gave a message the user sees it.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/foreign_listener.h"
#include "support/generated_media.h"
#include "support/service_standin.h"
#include "support/temp_dir.h"
#include "support/velm_runner.h"

namespace {

namespace fs = std::filesystem;
using test_support::ScriptedAnswer;
using test_support::ServiceStandIn;
using Env = std::vector<std::pair<std::string, std::string>>;

const test_support::HeaderList kJson = {{"Content-Type", "application/json"}};
// The bodies in `kRefusals` spell this text out again, so a change here has to be made in each row
// marked `has_message` too, or the search in stderr fails.
constexpr const char* kMessage = "Insufficient minutes";

struct Refusal {
  const char* name;
  int status;
  std::string body;
  // True where the body carries `kMessage`. It turns on the stderr check and, together with status
  // 200, the count of status requests.
  bool has_message;
  // Only a refusal where JSON is expected: `velm call` shows any text.
  bool json_only = false;
};

// Each row meets each road. Beside `success: false`, some rows carry fields that could pass for a
// usable result: an empty subtitle list, a task id, or a completed status with an empty summary.
// The flag has to win over them.
const Refusal kRefusals[] = {
    {"success false with an empty subtitle list", 200,
     R"({"success": false, "message": "Insufficient minutes", "detail": {"subtitlesArray": []}})", true},
    {"success false", 200, R"({"success": false, "message": "Insufficient minutes"})", true},
    {"success false naming a task", 200, R"({"success": false, "message": "Insufficient minutes", "taskId": "t2"})",
     true},
    {"success false with a summary", 200,
     R"({"success": false, "message": "Insufficient minutes", "summary": "", "status": "completed"})", true},
    {"an error status", 500, R"({"message": "Insufficient minutes"})", true},
    {"a rate limit", 429, R"({"message": "Insufficient minutes"})", true},
    {"an empty answer", 200, "", false, true},
    {"a broken answer", 200, R"({"success": tru)", false, true},
};

const char* const kManifest = R"({"baseUrl":"BASE","commands":[
  {"command":["library","list"],"procedure":"library.list","method":"GET","path":"/library/list"},
  {"command":["note","add"],"procedure":"note.add","method":"POST","path":"/note"}]})";

// One verb or mode: the words, and where its refusal comes from (`refused`)
// with the answers it needs before that (`before`).
struct Road {
  const char* name;
  // Never empty, since the first word is read as the verb. The word `WAV` stands for the generated
  // audio file, whose path is known only after `SetUp`.
  std::vector<std::string> words;
  std::string refused;  // the path of the request that is refused
  // Left empty when the refused request is the first one the verb needs; the loop tests for that
  // before calling it.
  std::function<void(ServiceStandIn&)> before = {};
  bool local_file = false;
};

class VelmRefusals : public ::testing::Test {
 protected:
  void SetUp() override {
    wav_ = media_.path() / "talk.wav";
    // A fatal failure here keeps the test body from running, so the local-file roads never start
    // without their one-second tone.
    ASSERT_TRUE(test_support::make_media(
        {"-f", "lavfi", "-i", "sine=frequency=440:duration=1:sample_rate=16000", wav_.string()}));
  }
  // Static, so the lambdas below can call it without capturing the fixture. The content type is
  // JSON for every answer, even where the body is empty or cut short.
  static ScriptedAnswer answer(std::string path, std::string body, int status = 200, std::string method = "GET") {
    return {.method = std::move(method), .path = std::move(path), .status = status, .headers = kJson,
            .body = std::move(body)};
  }
  test_support::VelmRunner velm_{VELMORA_EXE};
  test_support::TempDir media_{"velm-refusals"};
  fs::path wav_;
};

TEST_F(VelmRefusals, NoRefusalEndsWithExitZeroOnAnyRoad) {
  const std::string link = "https://v.test/talk";
  auto manifest = [](ServiceStandIn& s) {
    std::string text = kManifest;
    text.replace(text.find("BASE"), 4, s.origin());
    s.add(answer("/api/cli-manifest.json", text));
  };
  auto task_created = [](ServiceStandIn& s) { s.add(answer("/api/v1/createSummaryTask", R"({"taskId":"t1"})")); };
  auto uploaded = [](ServiceStandIn& s) {
    nlohmann::json payload = {{"uploadUrl", s.url("/bucket/a.mp3")}, {"fileUrl", "https://files.test/a.mp3"},
                              {"filePath", "u/a.mp3"}};
    s.add(answer("/api/trpc/file.getUploadUrl", nlohmann::json{{"result", {{"data", payload}}}}.dump()));
    s.add({.method = "PUT", .path = "/bucket/a.mp3", .status = 200});
  };
  const Road roads[] = {
      {"summary", {"summarize", link}, "/api/v1/summarize"},
      {"summary as JSON", {"summarize", link, "--json"}, "/api/v1/summarize"},
      {"chapters", {"summarize", link, "--chapter"}, "/api/v1/summarizeByChapter"},
      {"chapters as JSON", {"summarize", link, "--chapter", "--json"}, "/api/v1/summarizeByChapter"},
      {"subtitles", {"summarize", link, "--subtitle"}, "/api/v1/getSubtitle"},
      {"subtitles as JSON", {"summarize", link, "--subtitle", "--json"}, "/api/v1/getSubtitle"},
      {"a task's creation", {"summarize", link, "--async"}, "/api/v1/createSummaryTask"},
      {"a task's creation as JSON", {"summarize", link, "--async", "--json"}, "/api/v1/createSummaryTask"},
      {"a task's status", {"summarize", link, "--async"}, "/api/v1/getSummaryTaskStatus", task_created},
      {"a task's status as JSON", {"summarize", link, "--async", "--json"}, "/api/v1/getSummaryTaskStatus",
       task_created},
      {"a local file's upload address", {"summarize", "WAV"}, "/api/trpc/file.getUploadUrl", {}, true},
      {"a local file's subtitles", {"summarize", "WAV", "--subtitle"}, "/api/v1/getSubtitle", uploaded, true},
      {"a procedure", {"call", "library.list"}, "/api/library/list", manifest},
      {"a procedure as JSON", {"call", "note.add", "--text", "x", "--json"}, "/api/note", manifest},
      {"a verb of the manifest", {"library", "list"}, "/api/library/list", manifest},
      {"the command list", {"commands"}, "/api/cli-manifest.json"},
  };
  // 16 roads times 8 refusals, less the 2 JSON-only refusals on the 3 `call` and `library` roads,
  // makes 122 launches.
  for (const Road& road : roads) {
    for (const Refusal& refusal : kRefusals) {
      const bool reads_json = road.words.front() != "call" && road.words.front() != "library";
      if (refusal.json_only && !reads_json) continue;
      SCOPED_TRACE(std::string(road.name) + ", " + refusal.name);
      ServiceStandIn service;
      if (road.before) road.before(service);
      // `note.add` is the one procedure the manifest declares as POST; the other refused requests
      // are GET, task creation included.
      const std::string method = road.refused == "/api/note" ? "POST" : "GET";
      service.add(answer(road.refused, refusal.body, refusal.status, method));
      std::vector<std::string> words = road.words;
      for (auto& w : words)
        if (w == "WAV") w = wav_.string();
      auto r = velm_.run(words,
                         {{"VELM_API_URL", service.url("/api")},
                          {"VELM_API_TOKEN", "tok-123"},
                          {"VELMORA_CLI_POLL_INTERVAL_MS", "1"},
                          {"VELMORA_CLI_POLL_LIMIT", "3"}},
                         std::chrono::seconds(120));
      // Exactly 1 is wanted, so a run that ends with some other nonzero code fails as well.
      EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
      if (refusal.has_message) {
        EXPECT_NE(r.err.find(kMessage), std::string::npos) << r.err;
      }
      // Exit code 1 alone proves little: a failed upload or manifest fetch would give it too. The
      // log must show that the run got as far as the request under test.
      bool asked = false;
      for (const auto& entry : service.log()) asked = asked || entry["path"] == road.refused;
      EXPECT_TRUE(asked) << "the refusal came from the road's own request";
      // A 200 with `success: false` is final even when it also says `"status": "completed"`, so
      // exactly one status request may appear. The 500 and 429 rows and those without a message
      // are not held to this count.
      if (road.refused == "/api/v1/getSummaryTaskStatus" && refusal.status == 200 && refusal.has_message) {
        std::size_t polls = 0;
        for (const auto& entry : service.log()) polls += entry["path"] == road.refused;
        EXPECT_EQ(polls, 1u) << "a refused task is not asked about again";
      }
    }
  }
  // The runner is shared by all launches, so a temporary file left by any of them fails here,
  // though without naming the road.
  EXPECT_TRUE(fs::is_empty(velm_.tmp()));
}

}  // namespace

// A plain-http service address is accepted on loopback only, where any local
// user may listen while the user's own service is not running: the token and
// the link go to no listener of another user's, and its answer is not shown.
TEST(VelmLoopbackService, AnotherUsersListenerOnTheServicePortGetsNothing) {
  // A well-formed success: if the program accepted this answer, `FORGED` could turn up as the
  // summary on stdout.
  const std::string forged = R"({"success":true,"summary":"FORGED"})";
  test_support::ForeignListener nobody(AF_INET, 0,
                                       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                           std::to_string(forged.size()) + "\r\n\r\n" + forged);
  // Where the listener cannot be set up, the test is skipped with the reason rather than failed.
  if (!nobody.listening()) GTEST_SKIP() << nobody.failure();
  test_support::VelmRunner velm(VELMORA_EXE);
  // The link's query and the token are the private parts of this launch; neither may reach the
  // listener.
  auto r = velm.run({"summarize", "https://www.youtube.com/watch?v=abcdefghijk&si=PRIVATE"},
                    {{"VELM_API_URL", "http://127.0.0.1:" + std::to_string(nobody.port()) + "/api"},
                     {"VELM_API_TOKEN", "tok-123"}},
                    std::chrono::seconds(30));
  EXPECT_FALSE(r.timed_out);
  EXPECT_NE(r.exit_code, 0);
  EXPECT_EQ(r.out.find("FORGED"), std::string::npos) << r.out;
  // The message has to name the address and whose service it is not, so a plain connection failure
  // does not satisfy the test.
  EXPECT_NE(r.err.find("127.0.0.1:" + std::to_string(nobody.port()) + " is not this user's"), std::string::npos)
      << r.err;
  // Read after the program has ended, and compared with the empty string: even a request line
  // without the token would fail.
  EXPECT_EQ(nobody.stop(), "") << "nothing reached the other user";
}
