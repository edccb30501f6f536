// `velm summarize`, `velm call`, `velm commands` and the service's own verbs
// through the real executable, against a stand-in service on 127.0.0.1:
// what each run sends (paths, queries, headers, bodies) and what it prints
// and returns. Local files are real media made with FFmpeg.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/eventually.h"
#include "support/generated_media.h"
#include "support/http_server.h"
#include "support/service_standin.h"
#include "support/small_tmpfs.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"
#include "support/velm_runner.h"

namespace {

namespace fs = std::filesystem;
using test_support::ScriptedAnswer;
using test_support::ServiceStandIn;
using test_support::VelmRun;
using test_support::VelmRunner;
using Env = std::vector<std::pair<std::string, std::string>>;

// The header list is shared by the answers from json_answer. Answers that are deliberately not
// JSON are written out as ScriptedAnswer without it.
const test_support::HeaderList kJson = {{"Content-Type", "application/json"}};

// times says how many requests the answer serves before the next one for the same path takes over:
// a "processing" answer with 2 covers two polls. The default of -1 is not used up, which the case
// that never finishes needs for its four polls.
ScriptedAnswer json_answer(std::string method, std::string path, std::string body, int status = 200, int times = -1) {
  return {.method = std::move(method), .path = std::move(path), .status = status, .headers = kJson,
          .body = std::move(body), .times = times};
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A file that cannot be opened gives an empty string, not an error. The waits for the pid file
// rely on this, since they ask again and again for a file that does not exist yet.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Everything left in a folder (the run's TMPDIR).
std::vector<std::string> entries_of(const fs::path& dir) {
  std::vector<std::string> out;
  // With the error code, a folder that does not exist gives an empty list instead of an exception.
  // The walk is recursive and lists a folder before its contents, so one folder with one file in
  // it counts as two entries.
  std::error_code ec;
  for (auto& e : fs::recursive_directory_iterator(dir, ec)) out.push_back(e.path().string());
  return out;
}

class VelmCloud : public ::testing::Test {
 protected:
  // The extra pairs come after the defaults, and for a repeated name the later one counts: the
  // task case that sets 200 ms overrides the 5 ms from here. The short default keeps the polling
  // tests quick.
  VelmRun run(const std::vector<std::string>& words, const ServiceStandIn& service, Env extra = {}) {
    Env env = {{"VELM_API_URL", service.url("/api")},
               {"VELM_API_TOKEN", "tok-123"},
               {"VELMORA_CLI_POLL_INTERVAL_MS", "5"}};
    for (auto& e : extra) env.push_back(std::move(e));
    return velm_.run(words, env, std::chrono::seconds(120));
  }
  VelmRunner velm_{VELMORA_EXE};
};

// ---------------------------------------------------------------- links

TEST_F(VelmCloud, SummarizeFlowsChooseOneRequestAndPrintItsAnswer) {
  // The link holds characters that would break a query if they were sent as they are. A blank
  // becomes %20, the é becomes its two UTF-8 bytes %C3%A9, and "&" and "#" are escaped so that the
  // link stays one parameter. "~", "_", "." and "-" stay.
  const std::string link = "https://v.test/a b?c=\u00e9&d#e~_.-";
  const std::string encoded = "url=https%3A%2F%2Fv.test%2Fa%20b%3Fc%3D%C3%A9%26d%23e~_.-";
  struct Case {
    const char* label;
    std::vector<std::string> switches;
    std::vector<ScriptedAnswer> script;
    std::string path;  // the one request expected
    int code;
    std::string out;
    std::string err;
  };
  // Only the first entry has a text that is a string. The number 5 and the missing member each
  // become an empty line, so three entries print as "one" followed by two blank lines.
  const std::string subtitles = R"({"billingNote":"1 min","detail":{"subtitlesArray":[{"text":"one"},{"text":5},{}]}})";
  // The switches have a fixed rank, whatever their order on the command line: --subtitle beats
  // --chapter, and --chapter beats --async. An answer with "success" set to false fails the run
  // even with status 200, while an empty subtitle list is a success that prints nothing.
  const Case cases[] = {
      {"plain", {}, {json_answer("GET", "/api/v1/summarize", R"({"summary":"S"})")}, "/api/v1/summarize", 0, "S\n",
       "Summarizing...\n"},
      {"chapter wins over async", {"--chapter", "--async"},
       {json_answer("GET", "/api/v1/summarizeByChapter", R"({"summary":"C"})")}, "/api/v1/summarizeByChapter", 0,
       "C\n", "Summarizing by chapter...\n"},
      {"subtitles win over everything", {"--async", "--chapter", "--subtitle"},
       {json_answer("GET", "/api/v1/getSubtitle", subtitles)}, "/api/v1/getSubtitle", 0, "one\n\n\n",
       "Fetching subtitles...\n[Billing] 1 min\n"},
      {"subtitles as JSON keep the member order", {"--subtitle", "--json"},
       {json_answer("GET", "/api/v1/getSubtitle", R"({"z":1,"billingNote":"n","a":[]})")}, "/api/v1/getSubtitle", 0,
       "{\n  \"z\": 1,\n  \"billingNote\": \"n\",\n  \"a\": []\n}\n", "Fetching subtitles...\n[Billing] n\n"},
      {"no subtitles is no failure", {"--subtitle"},
       {json_answer("GET", "/api/v1/getSubtitle", R"({"detail":{"subtitlesArray":[]}})")}, "/api/v1/getSubtitle", 0,
       "", "Fetching subtitles...\n"},
      {"an answer without subtitles", {"--subtitle"},
       {json_answer("GET", "/api/v1/getSubtitle", R"({"detail":{"subtitlesArray":{}}})")}, "/api/v1/getSubtitle", 1,
       "", "Fetching subtitles...\nNo subtitles found in response.\n"},
      {"subtitle error status", {"--subtitle"},
       {json_answer("GET", "/api/v1/getSubtitle", R"({"message":"quota"})", 429)}, "/api/v1/getSubtitle", 1, "",
       "Fetching subtitles...\nError: quota\nTip: Rate limited. Please wait a moment and try again.\n"},
      {"subtitle answer not JSON", {"--subtitle"}, {json_answer("GET", "/api/v1/getSubtitle", "<html>")},
       "/api/v1/getSubtitle", 1, "", "Fetching subtitles...\nFailed to parse response: "},
      {"plain failure answered 200", {"--json"},
       {json_answer("GET", "/api/v1/summarize", R"({"success":false,"message":"no"})")}, "/api/v1/summarize", 1,
       "{\n  \"success\": false,\n  \"message\": \"no\"\n}\n", "Summarizing...\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A new service for every case keeps the log to this one run, so the checks below can use
    // fixed positions in it.
    ServiceStandIn service;
    for (const auto& a : c.script) service.add(a);
    std::vector<std::string> words = {"summarize", link};
    words.insert(words.end(), c.switches.begin(), c.switches.end());
    VelmRun r = run(words, service);
    EXPECT_EQ(r.exit_code, c.code);
    EXPECT_EQ(r.out, c.out);
    // Standard error is compared as a prefix, since some cases end in text from the JSON parser or
    // in a longer tip. Standard output is compared in full, because that is what scripts read.
    EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
    auto log = service.log();
    // Exactly one request is expected, so a wrong flow cannot hide behind a right one that was
    // sent as well. Stopping here also protects the indexing below.
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0]["method"], "GET");
    EXPECT_EQ(log[0]["path"], c.path);
    EXPECT_EQ(log[0]["query"], encoded);
    EXPECT_EQ(log[0]["body"], "");
    EXPECT_EQ(ServiceStandIn::header(log[0], "x-api-token"), "tok-123");
    EXPECT_EQ(ServiceStandIn::header(log[0], "x-client-type"), "velm-cli");
    // The output is captured here and not shown on a terminal, so the service must not be asked
    // for a special format.
    EXPECT_EQ(ServiceStandIn::header(log[0], "x-output-format"), std::nullopt);
  }
}

// Each case scripts the answers to the status polls, which are used up in the order they were
// added. The checks then cover what was printed, the exit code and the exact number of polls.
TEST_F(VelmCloud, TaskIsPolledUntilItEnds) {
  const std::string long_body = [] {
    std::string s;
    for (int i = 0; i < 75; ++i) s += "\u00e9";  // 150 bytes; byte 100 ends a character
    return "x" + s;                              // now byte 100 falls inside one
  }();
  // The error text is cut to at most 100 bytes without splitting a character. The "x" and 49
  // letters of two bytes make 1 + 98 = 99, and a fiftieth letter would end at byte 101, so the cut
  // falls after 99.
  std::string head_of_long = "x";
  for (int i = 0; i < 49; ++i) head_of_long += "\u00e9";  // 99 bytes: never half a character
  struct Case {
    const char* label;
    std::vector<ScriptedAnswer> polls;
    Env env;
    std::vector<std::string> switches;
    int code;
    std::string out;
    std::vector<std::string> err_parts;  // in order
    // This counts the polls alone. The request that creates the task comes on top and is added in
    // the check of the log.
    std::size_t status_requests;
  };
  // A failed poll uses up a turn as well: after the 503 and the unreadable body, the third answer
  // is shown as (3/120). A summary that is not empty ends the task even while its status is
  // "queued". "Completed" with a capital is not the end, so that case runs into its limit: 4 polls
  // of 200 ms give the 0.8 seconds in the message.
  const Case cases[] = {
      {"done after a few polls",
       {json_answer("GET", "/api/v1/getSummaryTaskStatus", R"({"status":"processing"})", 200, 2),
        json_answer("GET", "/api/v1/getSummaryTaskStatus", R"({"status":"completed","summary":"","n":1})")},
       {}, {}, 0, "\n",
       {"Creating summary task... task created: t&1#x\n", "\rStatus: processing (1/120)",
        "\rStatus: processing (2/120)", "\rStatus: completed (3/120)\n"},
       3},
      {"done, as JSON", {json_answer("GET", "/api/v1/getSummaryTaskStatus", R"({"status":"completed","b":[1]})")},
       {}, {"--json"}, 0, "{\n  \"status\": \"completed\",\n  \"b\": [\n    1\n  ]\n}\n",
       {"\rStatus: completed (1/120)\n"}, 1},
      {"a summary ends the task whatever its status",
       {json_answer("GET", "/api/v1/getSummaryTaskStatus", R"({"status":"queued","summary":"S"})")}, {}, {}, 0, "S\n",
       {"\n(Summary already cached)\n"}, 1},
      {"failed", {json_answer("GET", "/api/v1/getSummaryTaskStatus", R"({"status":"failed","message":"bad"})")}, {},
       {}, 1, "", {"\rStatus: failed (1/120)", "\nTask failed: bad\n"}, 1},
      {"failed without a message", {json_answer("GET", "/api/v1/getSummaryTaskStatus", R"({"status":"failed"})")},
       {}, {}, 1, "", {"\nTask failed: Unknown error\n"}, 1},
      {"completed but unsuccessful",
       {json_answer("GET", "/api/v1/getSummaryTaskStatus", R"({"status":"completed","success":false,"message":"m"})")},
       {}, {}, 1, "", {"\rStatus: completed (1/120)\n", "Error: m\n"}, 1},
      {"completed but unsuccessful, as JSON",
       {json_answer("GET", "/api/v1/getSummaryTaskStatus", R"({"status":"completed","success":false})")}, {},
       {"--json"}, 1, "{\n  \"status\": \"completed\",\n  \"success\": false\n}\n", {}, 1},
      {"poll errors are retried",
       {json_answer("GET", "/api/v1/getSummaryTaskStatus", long_body, 503, 1),
        json_answer("GET", "/api/v1/getSummaryTaskStatus", "not json", 200, 1),
        json_answer("GET", "/api/v1/getSummaryTaskStatus", R"({"status":5})", 200, 1),
        json_answer("GET", "/api/v1/getSummaryTaskStatus", "", 402, 1),
        json_answer("GET", "/api/v1/getSummaryTaskStatus", R"({"status":"completed","summary":"S"})")},
       {}, {}, 0, "S\n",
       {"\rPoll error (HTTP 503 Service Unavailable): " + head_of_long + " \u2014 retrying...\n",
        "\rParse error: ", " \u2014 retrying...\n", "\rDebug - no 'status' field in response:\n{\"status\":5}\n",
        "\rStatus: unknown (3/120)", "\rPoll error (HTTP 402 Payment Required):  \u2014 retrying...\n",
        "\n(Summary already cached)\n"},
       5},
      {"never finishes (letter case counts)",
       {json_answer("GET", "/api/v1/getSummaryTaskStatus", R"({"status":"Completed"})")},
       {{"VELMORA_CLI_POLL_LIMIT", "4"}, {"VELMORA_CLI_POLL_INTERVAL_MS", "200"}}, {}, 1, "",
       {"\rStatus: Completed (1/4)", "\rStatus: Completed (4/4)", "\nTimeout: task did not complete within 0.8 seconds\n"},
       4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The task id holds "&" and "#", so it has to be escaped when it returns in the polls: t&1#x
    // must arrive as t%261%23x. Sent raw, the query would break off inside the id.
    ServiceStandIn service({json_answer("GET", "/api/v1/createSummaryTask", R"({"taskId":"t&1#x"})")});
    for (const auto& a : c.polls) service.add(a);
    std::vector<std::string> words = {"summarize", "https://v.test/long", "--async"};
    words.insert(words.end(), c.switches.begin(), c.switches.end());
    VelmRun r = run(words, service, c.env);
    EXPECT_EQ(r.exit_code, c.code);
    EXPECT_EQ(r.out, c.out);
    // The expected parts are searched one after another, each from the end of the one before, so
    // their order counts while the progress text between them is free.
    std::size_t at = 0;
    for (const auto& part : c.err_parts) {
      auto found = r.err.find(part, at);
      // The test has to stop when a part is missing, because the next position is computed from
      // this one and npos would wrap around.
      ASSERT_NE(found, std::string::npos) << "missing in order: " << part << "\n" << r.err;
      at = found + part.size();
    }
    EXPECT_FALSE(contains(r.err, "360"));
    auto log = service.log();
    // The exact length shows that polling ends with the deciding answer: a poll too many would
    // fail here even if the output were right.
    ASSERT_EQ(log.size(), 1 + c.status_requests);
    EXPECT_EQ(log[0]["path"], "/api/v1/createSummaryTask");
    EXPECT_EQ(log[0]["query"], "url=https%3A%2F%2Fv.test%2Flong");
    for (std::size_t i = 1; i < log.size(); ++i) {
      EXPECT_EQ(log[i]["path"], "/api/v1/getSummaryTaskStatus");
      EXPECT_EQ(log[i]["query"], "taskId=t%261%23x");
      EXPECT_EQ(ServiceStandIn::header(log[i], "x-api-token"), "tok-123");
    }
  }
}

// When no task comes into being, nothing may be polled, and the output stays empty. A numeric
// taskId counts as missing, and the whole answer is quoted to show what the service sent.
TEST_F(VelmCloud, TaskCreationFailures) {
  struct Case {
    const char* label;
    ScriptedAnswer creation;
    std::string err;
  };
  const Case cases[] = {
      {"no task id", json_answer("GET", "/api/v1/createSummaryTask", R"({"taskId":7,"x":"y"})"),
       "Creating summary task...\nNo taskId in response: {\"taskId\":7,\"x\":\"y\"}\n"},
      {"signed out", json_answer("GET", "/api/v1/createSummaryTask", R"({"message":"who?"})", 401),
       "Creating summary task...\nError: who?\nTip: Run `velm auth check`"},
      {"payment", json_answer("GET", "/api/v1/createSummaryTask", "{}", 402), "Creating summary task...\n[HTTP/402"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ServiceStandIn service({c.creation});
    VelmRun r = run({"summarize", "https://v.test/a", "--async"}, service);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
    // The creation request is the only one: velm neither repeats it nor goes on to ask for a
    // status.
    EXPECT_EQ(service.log().size(), 1u);
  }
}

// ---------------------------------------------------------------- local files

class VelmLocalFile : public VelmCloud {
 protected:
  void SetUp() override {
    // An unkind name: a leading "-", blanks and both quotes.
    wav_ = media_.path() / "-talk \"one\" 'two'.wav";
    // The source is stereo at 44.1 kHz and three seconds long. The upload is later checked to be
    // mono at 16 kHz with the same length, so a file passed on without conversion would be
    // noticed.
    ASSERT_TRUE(test_support::make_media(
        {"-f", "lavfi", "-i", "sine=frequency=440:duration=3:sample_rate=44100", "-ac", "2", wav_.string()}));
  }
  // The upload address answer, pointing back at `service`.
  static ScriptedAnswer upload_address(const ServiceStandIn& service, bool nested = true) {
    // The address points back at the service that hands it out, so the service must exist, with
    // its port known, before this answer can be built. That is why callers add it afterwards
    // instead of passing it to the constructor.
    nlohmann::json payload = {{"uploadUrl", service.url("/bucket/a.mp3?sig=s3cret")},
                              {"fileUrl", "https://files.test/a b.mp3"},
                              {"filePath", "u/a.mp3"}};
    // velm has to accept the payload both under result.data.json and directly under result.data,
    // and this flag chooses between the two forms.
    nlohmann::json data = nested ? nlohmann::json{{"json", payload}} : payload;
    return json_answer("GET", "/api/trpc/file.getUploadUrl", nlohmann::json{{"result", {{"data", data}}}}.dump());
  }
  // The test's own media lie apart from velm_.tmp(). Whatever appears in the latter during a test
  // was therefore put there for the run.
  test_support::TempDir media_{"velm-media"};
  fs::path wav_;
};

// The run makes three steps over the network: it asks for an upload address, sends the MP3 there,
// and has the returned fileUrl summarised. Two rounds cover both forms of the address answer, the
// second with a redirected upload.
TEST_F(VelmLocalFile, ConvertedUploadedAndSummarisedByItsAddress) {
  for (bool nested : {true, false}) {
    SCOPED_TRACE(nested ? "result.data.json" : "result.data");
    ServiceStandIn service;
    service.add(upload_address(service, nested));
    if (nested) {
      service.add({.method = "PUT", .path = "/bucket/a.mp3", .status = 200});
    } else {  // the storage sends the upload on
      // A 307 tells the client to repeat the same method and body at the new address. The MP3 thus
      // has to be sent a second time from its beginning, which the comparison of the two bodies
      // checks.
      service.add({.method = "PUT", .path = "/bucket/a.mp3", .status = 307,
                   .headers = {{"Location", service.url("/bucket/moved.mp3?sig=s3cret")}}});
      service.add({.method = "PUT", .path = "/bucket/moved.mp3", .status = 200});
    }
    service.add(json_answer("GET", "/api/v1/summarize", R"({"summary":"Local S"})"));
    VelmRun r = run({"summarize", wav_.string()}, service);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "Local S\n");
    // Each step overwrites the line; the summary flow then names its own.
    EXPECT_EQ(r.err,
              "Transcoding to mp3...\rRequesting upload URL...\rUploading...\rSummarizing...\n");

    auto log = service.log();
    // In the round with the redirect the log holds address, PUT, PUT and summary. Taking out the
    // first PUT leaves address, upload and summary as in the other round, so the checks below fit
    // both.
    if (!nested) {  // both PUTs carried the whole file
      ASSERT_EQ(log.size(), 4u);
      EXPECT_EQ(log[2]["path"], "/bucket/moved.mp3");
      EXPECT_EQ(log[2]["body"], log[1]["body"]);
      log.erase(log.begin() + 1);
    }
    ASSERT_EQ(log.size(), 3u);
    // The address request: one tRPC query naming our MP3.
    EXPECT_EQ(log[0]["path"], "/api/trpc/file.getUploadUrl");
    // Decoded, the query is
    // input={"json":{"fileName":"velmora-cli-….mp3","contentType":"audio/mpeg"}}. The middle of
    // the name is not known to the test, so the beginning and the end are compared.
    const std::string query = log[0]["query"];
    EXPECT_EQ(query.rfind("input=%7B%22json%22%3A%7B%22fileName%22%3A%22velmora-cli-", 0), 0u) << query;
    EXPECT_TRUE(query.ends_with(".mp3%22%2C%22contentType%22%3A%22audio%2Fmpeg%22%7D%7D")) << query;
    EXPECT_EQ(ServiceStandIn::header(log[0], "x-api-token"), "tok-123");
    // The upload: a mono 16 kHz MP3, no credentials.
    EXPECT_EQ(log[1]["method"], "PUT");
    EXPECT_EQ(log[1]["query"], "sig=s3cret");
    EXPECT_EQ(ServiceStandIn::header(log[1], "Content-Type"), "audio/mpeg");
    // The signed address is all the storage needs. The user's token belongs to the service and
    // must not travel with the file.
    EXPECT_EQ(ServiceStandIn::header(log[1], "x-api-token"), std::nullopt);
    // The received bytes are written out and probed, so the format is judged from what arrived and
    // not from what velm claims in its header.
    const fs::path received = media_.path() / "received.mp3";
    test_support::write_file(received, log[1]["body"].get<std::string>());
    auto doc = test_support::probe(received.string());
    ASSERT_TRUE(doc.is_object());
    ASSERT_EQ(doc["streams"].size(), 1u);
    EXPECT_EQ(doc["streams"][0]["codec_name"], "mp3");
    EXPECT_EQ(doc["streams"][0]["channels"], 1);
    EXPECT_EQ(doc["streams"][0]["sample_rate"], "16000");
    // An MP3 consists of whole frames and carries padding from the encoder, so its length comes
    // close to the three seconds without matching them exactly.
    EXPECT_NEAR(std::atof(doc["format"]["duration"].get<std::string>().c_str()), 3.0, 0.2);
    // The summary of the file's address.
    EXPECT_EQ(log[2]["path"], "/api/v1/summarize");
    // The address that is summarised is fileUrl from the answer, not the signed uploadUrl. Its
    // blank is escaped like one in a link typed by the user.
    EXPECT_EQ(log[2]["query"], "url=https%3A%2F%2Ffiles.test%2Fa%20b.mp3");
    EXPECT_EQ(entries_of(velm_.tmp()), std::vector<std::string>{});
  }
}

// A signed upload address is a credential: when the storage sends the upload
// on to another host, that host gets the file and its type, but no Referer
// and nothing else of the signed address.
// A run killed outright (SIGKILL) while its MP3 is uploading cannot remove
// it; the next local-file run does, and never the folder of a run still
// going.
TEST_F(VelmLocalFile, TheNextRunClearsTheAudioAKilledRunLeft) {
  ServiceStandIn service;
  service.add(upload_address(service));
  // The upload is never answered within the test's time, which holds a run at the point where its
  // MP3 is finished and still needed.
  service.add({.method = "PUT", .path = "/bucket/a.mp3", .stall = std::chrono::seconds(120)});
  const Env env = {{"VELM_API_URL", service.url("/api")}, {"VELM_API_TOKEN", "tok-123"}};
  auto audio_folders = [&] {
    std::vector<fs::path> found;
    for (const auto& e : fs::directory_iterator(velm_.tmp()))
      if (e.path().filename().string().rfind("velmora-cli-", 0) == 0) found.push_back(e.path());
    return found;
  };
  // The comparison adds 1 for each PUT in the log. A PUT proves that the conversion is over, so it
  // marks the moment better than the folder would, which exists earlier.
  auto uploads = [&] {
    std::size_t n = 0;
    for (const auto& e : service.log()) n += e["method"] == "PUT";
    return n;
  };
  auto killed = velm_.spawn({"summarize", wav_.string()}, env);
  ASSERT_TRUE(killed) << killed.error();
  ASSERT_TRUE(test_support::eventually([&] { return uploads() == 1; }, std::chrono::seconds(60)));
  ASSERT_EQ(::kill(killed->pid(), SIGKILL), 0);
  ASSERT_TRUE(killed->wait_for(std::chrono::seconds(30)));
  ASSERT_EQ(audio_folders().size(), 1u) << "SIGKILL leaves the MP3";
  // The path is kept before the next run starts, since that run is expected to delete the folder
  // and only the remembered name can show it.
  const fs::path left = audio_folders()[0];

  auto running = velm_.spawn({"summarize", wav_.string()}, env);
  ASSERT_TRUE(running) << running.error();
  ASSERT_TRUE(test_support::eventually([&] { return uploads() == 2; }, std::chrono::seconds(60)));
  // The second run has reached its upload by now, so its clearing must have happened on the way.
  // The single folder counted next is therefore its own.
  EXPECT_FALSE(fs::exists(left)) << "the killed run's MP3 stayed";
  ASSERT_EQ(audio_folders().size(), 1u);
  const fs::path own = audio_folders()[0];

  // A third run while the second still uploads leaves the second's folder.
  ServiceStandIn refusing;
  auto third = velm_.run({"summarize", wav_.string()},
                         {{"VELM_API_URL", refusing.url("/api")}, {"VELM_API_TOKEN", "tok-123"}});
  EXPECT_EQ(third.exit_code, 1) << third.err;
  EXPECT_TRUE(fs::exists(own)) << "a running upload's MP3 was removed";

  // SIGTERM can be caught, unlike the SIGKILL above, so this run has to remove its own folder
  // before it ends.
  ASSERT_EQ(::kill(running->pid(), SIGTERM), 0);
  ASSERT_TRUE(running->wait_for(std::chrono::seconds(30)));
  // The text after << is evaluated only when the check fails, which is when the list has an entry.
  // front() is thus not called on an empty list.
  EXPECT_TRUE(entries_of(velm_.tmp()).empty()) << entries_of(velm_.tmp()).front();
}

TEST_F(VelmLocalFile, ARedirectedUploadTellsTheOtherHostNothingOfTheSignedAddress) {
  ServiceStandIn other;
  ServiceStandIn service;
  const std::string signed_url = service.url("/upload/talk.mp3?X-Amz-Signature=s3cr3tsig&X-Amz-Credential=AKIAEXAMPLE");
  service.add(json_answer("GET", "/api/trpc/file.getUploadUrl",
                          nlohmann::json{{"result", {{"data", {{"json", {{"uploadUrl", signed_url},
                                                                         {"fileUrl", "https://files.test/t.mp3"},
                                                                         {"filePath", "u/t.mp3"}}}}}}}}
                              .dump()));
  const std::string other_port = std::to_string(other.port());
  // The redirect leads to another host name. A 307 keeps the PUT and its body, so the file itself
  // has to go along while the first address must not.
  service.add({.method = "PUT", .path = "/upload/talk.mp3", .status = 307,
               .headers = {{"Location", "http://other.test:" + other_port + "/elsewhere/put"}}});
  other.add({.method = "PUT", .path = "/elsewhere/put", .status = 200});
  service.add(json_answer("GET", "/api/v1/summarize", R"({"summary":"S"})"));
  VelmRun r = run({"summarize", wav_.string()}, service,
                  {{"VELMORA_CONNECT_TO", "other.test:" + other_port + ":127.0.0.1:" + other_port}});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  ASSERT_EQ(other.log().size(), 1u);
  const nlohmann::json moved = other.log()[0];
  EXPECT_EQ(ServiceStandIn::header(moved, "referer"), std::nullopt) << moved.dump();
  EXPECT_EQ(ServiceStandIn::header(moved, "content-type"), "audio/mpeg");
  // The values of all headers are searched, not just the usual ones, for the signature, the
  // credential and the path of the first address. The header's name does not matter for a leak.
  for (const auto& pair : moved["headers"])
    for (const char* secret : {"s3cr3tsig", "AKIAEXAMPLE", "/upload/talk.mp3"})
      EXPECT_EQ(pair[1].get<std::string>().find(secret), std::string::npos) << moved.dump();
  // A non-empty body shows that the upload really went on: without it, a redirect followed with no
  // content would satisfy the header checks.
  EXPECT_FALSE(moved["body"].get<std::string>().empty());
}

TEST_F(VelmLocalFile, AConversionKilledByTheFileSizeLimitSaysSo) {
  // A minute of sound makes an MP3 far past 100 blocks: FFmpeg is killed by
  // SIGXFSZ midway and never says why itself.
  const fs::path minute = media_.path() / "minute.wav";
  ASSERT_TRUE(test_support::make_media(
      {"-f", "lavfi", "-i", "sine=frequency=440:duration=60:sample_rate=44100", "-ac", "2", minute.string()}));
  ServiceStandIn service;
  // The limit is inherited by the processes velm starts, so it hits FFmpeg as the one that writes
  // the large file. velm itself lives on and has to name the signal that ended its child.
  VelmRun r = velm_.run_with_file_size_limit({"summarize", minute.string()}, 100,
                                             {{"VELM_API_URL", service.url("/api")}, {"VELM_API_TOKEN", "tok-123"}},
                                             std::chrono::seconds(120));
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_NE(r.err.find("\nFFmpeg transcode failed: ended by signal SIGXFSZ (File too large)"), std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("ffmpeg version"), std::string::npos) << r.err;  // no banner
  // The conversion comes before any request, so its failure must leave the service untouched,
  // without even a question for an upload address.
  EXPECT_TRUE(service.log().empty());
  EXPECT_TRUE(fs::is_empty(velm_.tmp()));
}

// A temporary folder with a few kilobytes left: FFmpeg cannot write its
// MP3's last bytes and still exits 0. The cause is named, nothing is
// uploaded, and nothing of the conversion stays.
TEST_F(VelmLocalFile, AFullTemporaryFolderIsNamedAndNothingIsUploaded) {
  const fs::path talk = media_.path() / "talk.wav";
  ASSERT_TRUE(test_support::make_media({"-f", "lavfi", "-i", "sine=frequency=440:duration=20", talk.string()}));
  // The disk is mounted over the run's temporary folder itself, so the MP3 is written onto it. The
  // source lies elsewhere and can still be read in full.
  test_support::SmallTmpfs disk(velm_.tmp(), 2 << 20);
  if (!disk.mounted()) GTEST_SKIP() << disk.refusal();
  // With 12 KiB left the conversion can begin, but twenty seconds of sound need more. The output
  // therefore breaks off partway instead of failing when it is created.
  disk.leave_free(12 * 1024);
  ServiceStandIn service;
  service.add(upload_address(service));
  VelmRun r = run({"summarize", talk.string()}, service);
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_NE(r.err.find("\nFFmpeg transcode failed: FFmpeg could not write its output: No space left on device ("),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(service.log().empty());
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(velm_.tmp())) left.push_back(e.path().filename().string());
  // The one name left is the file that takes up the disk's space. The folder is thus not expected
  // to be empty, and a forgotten conversion folder would appear as a second entry.
  EXPECT_EQ(left, std::vector<std::string>{".filler"});
}

// With descriptors to spare for nothing, the pipes to FFmpeg cannot be
// made: that is said, not that FFmpeg is missing.
TEST_F(VelmLocalFile, AnFfmpegThatCannotBeStartedIsNotReportedMissing) {
  // How many descriptors velm holds by the time it looks for FFmpeg
  // depends on how it was started; some limit of these meets the search.
  ServiceStandIn service;
  // Any one limit may fail before or after the search for FFmpeg. This flag makes sure that at
  // least one of them met it, since the loop would otherwise pass without testing the message.
  bool search_met = false;
  for (unsigned limit = 6; limit <= 14; ++limit) {
    SCOPED_TRACE("ulimit -n " + std::to_string(limit));
    VelmRun r = velm_.run_with_open_file_limit({"summarize", wav_.string()}, limit,
                                               {{"VELM_API_URL", service.url("/api")}, {"VELM_API_TOKEN", "tok-123"}});
    EXPECT_EQ(r.exit_code, 1) << r.err;
    // At every limit the run has to fail, but none of them may blame a missing FFmpeg: a user
    // would then install a program that is already there.
    EXPECT_EQ(r.err.find("FFmpeg not found"), std::string::npos) << r.err;
    if (r.err.find("Could not start FFmpeg (") != std::string::npos) {
      search_met = true;
      EXPECT_NE(r.err.find("Too many open files"), std::string::npos) << r.err;
    }
  }
  EXPECT_TRUE(search_met);
  EXPECT_TRUE(service.log().empty());
}

TEST_F(VelmLocalFile, EveryRoadLeavesNoAudioBehind) {
  const fs::path folder = media_.path() / "a folder";
  fs::create_directories(folder);
  // Opening a pipe without a writer blocks, and /dev/zero has no end. velm must refuse both by
  // their type before reading, and the check for a timeout below would catch it if it did not.
  const fs::path fifo = media_.path() / "pipe.mp3";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path empty = media_.path() / "empty.mp3";
  test_support::write_file(empty, "");
  const fs::path text = media_.path() / "notes.mp4";
  test_support::write_file(text, "these are not moving pictures\n");
  const fs::path device = "/dev/zero";
  const fs::path picture = media_.path() / "page.png";
  const fs::path silent = media_.path() / "silent.mp4";
  test_support::command_output("ffmpeg -nostdin -v error -f lavfi -i color=c=white:s=64x48 -frames:v 1 '" +
                               picture.string() + "' && ffmpeg -nostdin -v error -f lavfi -i color=c=navy:s=64x48:d=1 "
                               "-c:v libx264 -pix_fmt yuv420p '" + silent.string() + "'");
  // The command's outcome is not looked at, so the two files themselves are checked: without them,
  // those cases would test a missing path instead of a file without sound.
  ASSERT_TRUE(fs::exists(picture) && fs::exists(silent));
  const fs::path odd_tmp = media_.path() / "tmp-\xff";  // a temporary folder whose name is no UTF-8
  fs::create_directories(odd_tmp);

  // The names stand for what the service answers, from nothing at all to a failing summary. They
  // are turned into scripted answers by the switch inside the loop, since an upload address can be
  // built only once the service exists.
  enum Script { None, BadAddress401, TrpcNull, NoFilePath, Upload403, Upload500, Summary500 };
  struct Case {
    const char* label;
    fs::path input;
    Script script;
    Env env;
    std::string err;  // present in standard error
    // The number shows how far the run got: 0 when the input or the conversion fails, 1 when the
    // upload address does, 2 when the upload does, and 3 when the summary does.
    std::size_t requests;
  };
  // An expected text that starts with a line break comes after the progress line, which has to be
  // ended first. Inputs refused before the conversion, such as a folder or a FIFO, have no
  // progress line and so no break.
  const Case cases[] = {
      {"missing", media_.path() / "missing.mp4", None, {}, "Local file does not exist: ", 0},
      {"a folder", folder, None, {}, "Local path is a folder, not a media file: " + folder.string() + "\n", 0},
      {"a FIFO", fifo, None, {}, "Not a regular file: " + fifo.string() + "\n", 0},
      {"a device", device, None, {}, "Not a regular file: /dev/zero\n", 0},
      {"a picture", picture, None, {}, "\nThe file has no sound to summarize: " + picture.string() + "\n", 0},
      {"a video without sound", silent, None, {}, "\nThe file has no sound to summarize: " + silent.string() + "\n", 0},
      {"empty", empty, None, {}, "\nFFmpeg transcode failed: ", 0},
      {"not media", text, None, {}, "\nFFmpeg transcode failed: ", 0},
      {"a temporary folder that is no UTF-8", wav_, None, {{"TMPDIR", odd_tmp.string()}},
       "\nInvalid output file path: " + odd_tmp.string() + "/velmora-cli-", 0},
      {"no FFmpeg", wav_, None, {{"VELM_FFMPEG_PATH", "/nonexistent/ffmpeg"}},
       "\nFFmpeg not executable at VELM_FFMPEG_PATH: /nonexistent/ffmpeg\n", 0},
      {"address refused", wav_, BadAddress401, {}, "\nFailed to request upload URL (HTTP 401 Unauthorized): nope\n", 1},
      {"tRPC error null", wav_, TrpcNull, {}, "\ntRPC error: null\n", 1},
      {"no file path", wav_, NoFilePath, {}, "\nMissing filePath in tRPC response\n", 1},
      {"upload forbidden", wav_, Upload403, {},
       "\nOSS upload failed: Upload failed with status: 403 Forbidden - denied\n", 2},
      {"upload broken", wav_, Upload500, {}, "\nOSS upload failed: Upload failed with status: 500 Internal Server Error",
       2},
      {"summary fails", wav_, Summary500, {}, "\nError: later\n", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ServiceStandIn service;
    switch (c.script) {
      case None: break;
      case BadAddress401: service.add(json_answer("GET", "/api/trpc/file.getUploadUrl", "nope", 401)); break;
      // The member "error" is present with the value null, next to a complete result. Its presence
      // alone counts as a failure, and the value is printed as it is.
      case TrpcNull:
        service.add(json_answer("GET", "/api/trpc/file.getUploadUrl",
                                R"({"error":null,"result":{"data":{"uploadUrl":"u","fileUrl":"f","filePath":"p"}}})"));
        break;
      // The filePath here is a number. It is reported as missing, so a member of the wrong kind is
      // not converted to text.
      case NoFilePath:
        service.add(json_answer("GET", "/api/trpc/file.getUploadUrl",
                                R"({"result":{"data":{"json":{"uploadUrl":"u","fileUrl":"f","filePath":3}}}})"));
        break;
      case Upload403:
      case Upload500:
      case Summary500:
        // The three scripts share the address answer and differ in the status of the PUT. The
        // summary's 500 is registered for all of them but is reached in one, because a refused
        // upload ends the run first.
        service.add(upload_address(service));
        service.add({.method = "PUT", .path = "/bucket/a.mp3", .status = c.script == Upload403 ? 403 : c.script == Upload500 ? 500 : 200,
                     .body = c.script == Upload403 ? "denied" : ""});
        service.add(json_answer("GET", "/api/v1/summarize", R"({"message":"later"})", 500));
        break;
    }
    VelmRun r = run({"summarize", c.input.string()}, service, c.env);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(contains(r.err, c.err)) << r.err;
    EXPECT_EQ(service.log().size(), c.requests);
    // Both folders are looked at in every case, although one case alone sets TMPDIR to the odd
    // name. This is the check the test is named for: no way of failing may leave a file.
    EXPECT_EQ(entries_of(velm_.tmp()), std::vector<std::string>{});
    EXPECT_EQ(entries_of(odd_tmp), std::vector<std::string>{});
  }
}

// Ctrl+C while the converted audio waits for its upload address: the run
// ends at once and its private folder goes with it.
TEST_F(VelmLocalFile, InterruptedRunLeavesNoAudioBehind) {
  // The request for the address is held for a minute. It arrives after the conversion, so once it
  // is in the log the MP3 exists and the run is waiting.
  ServiceStandIn service({{.method = "GET", .path = "/api/trpc/file.getUploadUrl", .stall = std::chrono::seconds(60)}});
  auto child = velm_.spawn({"summarize", wav_.string()},
                           {{"VELM_API_URL", service.url("/api")}, {"VELM_API_TOKEN", "tok-123"}});
  ASSERT_TRUE(child) << child.error();
  ASSERT_TRUE(test_support::eventually([&] { return !service.log().empty(); }, std::chrono::seconds(60)));
  auto left = entries_of(velm_.tmp());
  ASSERT_EQ(left.size(), 2u);  // the folder and the MP3 in it
  struct stat folder {};
  // The first entry is the folder, because the walk lists a folder before what it holds. Its mode
  // has to be 0700, since the user's sound lies in it and TMPDIR may be shared.
  ASSERT_EQ(::stat(left[0].c_str(), &folder), 0);
  EXPECT_EQ(folder.st_mode & 0777, 0700u);
  ASSERT_EQ(::kill(child->pid(), SIGINT), 0);
  auto status = child->wait_for(std::chrono::seconds(30));
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal, SIGINT);
  EXPECT_EQ(entries_of(velm_.tmp()), std::vector<std::string>{});
}

// An FFmpeg that creates its output, notes its pid and then hangs.
class VelmStuckFfmpeg : public VelmLocalFile {
 protected:
  // The base fixture runs first and makes the sound file with the real FFmpeg. The fake is used
  // only by runs that name it in VELM_FFMPEG_PATH.
  void SetUp() override {
    VelmLocalFile::SetUp();
    fake_ = media_.path() / "ffmpeg";
    test_support::write_file(fake_,
                             "#!/bin/sh\n"
                             "if [ \"$1\" = -version ]; then echo 'ffmpeg version stuck'; exit 0; fi\n"
                             "for last; do :; done\n"
                             ": > \"$last\"\n"
                             "echo $$ > '" + pid_file().string() + "'\n"
                             "exec sleep 120\n");
    fs::permissions(fake_, fs::perms::owner_all);
  }
  fs::path pid_file() const { return media_.path() / "ffmpeg.pid"; }
  bool process_gone() const {
    const std::string text = read_file(pid_file());
    const int pid = std::atoi(text.c_str());
    // Signal 0 delivers nothing and just asks whether the process exists. The test for a positive
    // number matters: an empty pid file gives 0, and kill would then address the test's own
    // process group. An ended process counts as present until it is reaped, so callers ask
    // repeatedly.
    return pid > 0 && ::kill(pid, 0) != 0;
  }
  fs::path fake_;
};

TEST_F(VelmStuckFfmpeg, ATimedOutConversionIsStoppedAndLeavesNothing) {
  ServiceStandIn service;
  // The limit of one second meets a conversion that would sleep for two minutes. The run has to
  // end by itself, with the limit in its message, and take the hanging process down with it.
  VelmRun r = run({"summarize", wav_.string()}, service,
                  {{"VELM_FFMPEG_PATH", fake_.string()}, {"VELMORA_FFMPEG_TOTAL_TIMEOUT_SECS", "1"}});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Transcoding to mp3...\nFFmpeg transcode failed: no progress within 1 s\n");
  EXPECT_TRUE(service.log().empty());
  EXPECT_EQ(entries_of(velm_.tmp()), std::vector<std::string>{});
  EXPECT_TRUE(test_support::eventually([&] { return process_gone(); }, std::chrono::seconds(30)));
}

TEST_F(VelmStuckFfmpeg, CtrlCStopsTheConversionAndLeavesNothing) {
  ServiceStandIn service;
  auto child = velm_.spawn({"summarize", wav_.string()}, {{"VELM_API_URL", service.url("/api")},
                                                          {"VELM_API_TOKEN", "tok-123"},
                                                          {"VELM_FFMPEG_PATH", fake_.string()}});
  ASSERT_TRUE(child) << child.error();
  // The pid file is the last thing the script writes before it hangs. After this wait the output
  // file is there too, which gives the two entries expected next: the folder and the MP3.
  ASSERT_TRUE(test_support::eventually([&] { return !read_file(pid_file()).empty(); }, std::chrono::seconds(60)));
  EXPECT_EQ(entries_of(velm_.tmp()).size(), 2u);
  // The signal goes to velm alone and not to its group. If FFmpeg is gone afterwards, velm has
  // stopped it, because the terminal's way of reaching both was not used.
  ASSERT_EQ(::kill(child->pid(), SIGINT), 0);
  auto status = child->wait_for(std::chrono::seconds(30));
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal, SIGINT);
  EXPECT_EQ(entries_of(velm_.tmp()), std::vector<std::string>{});
  EXPECT_TRUE(test_support::eventually([&] { return process_gone(); }, std::chrono::seconds(30)));
  EXPECT_TRUE(service.log().empty());
}

// Ctrl+C (to the process or its group) or SIGTERM at every step of the
// local-file road: the run ends by its signal, leaves nothing, and from the
// signal on the service receives nothing (no upload, no summary, no poll).
// A signal ignored when velm started (`nohup`, a script's `&`) stays
// ignored in every step.
TEST_F(VelmStuckFfmpeg, InterruptedStepsSendNothingMore) {
  const ScriptedAnswer stall{.stall = std::chrono::seconds(120)};
  // This makes an answer that holds a request to the given method and path for two minutes. Each
  // step ends its script with one, so the run stands still exactly there.
  auto stalled = [&](std::string method, std::string path) {
    ScriptedAnswer a = stall;
    a.method = std::move(method);
    a.path = std::move(path);
    return a;
  };
  struct Step {
    const char* name;
    bool stuck_ffmpeg;
    std::vector<std::string> flags;
    std::function<void(ServiceStandIn&)> script;
    std::size_t requests_before;  // received when the step is reached (0: FFmpeg runs)
  };
  // The counts include the stalled request itself. For the task polls that is the address, the
  // upload, the creation, three "processing" answers and the fourth, stalled poll: 1 + 1 + 1 + 3 +
  // 1 = 7. The conversion has 0 and is recognised by the pid file instead.
  const std::vector<Step> steps = {
      {"conversion", true, {}, [](ServiceStandIn&) {}, 0},
      {"upload address", false, {}, [&](ServiceStandIn& s) { s.add(stalled("GET", "/api/trpc/file.getUploadUrl")); }, 1},
      {"upload", false, {},
       [&](ServiceStandIn& s) {
         s.add(upload_address(s));
         s.add(stalled("PUT", "/bucket/a.mp3"));
       },
       2},
      {"summary", false, {},
       [&](ServiceStandIn& s) {
         s.add(upload_address(s));
         s.add({.method = "PUT", .path = "/bucket/a.mp3", .status = 200});
         s.add(stalled("GET", "/api/v1/summarize"));
       },
       3},
      {"task polls", false, {"--async"},
       [&](ServiceStandIn& s) {
         s.add(upload_address(s));
         s.add({.method = "PUT", .path = "/bucket/a.mp3", .status = 200});
         s.add(json_answer("GET", "/api/v1/createSummaryTask", R"({"taskId":"t1"})"));
         s.add(json_answer("GET", "/api/v1/getSummaryTaskStatus", R"({"status":"processing"})", 200, 3));
         s.add(stalled("GET", "/api/v1/getSummaryTaskStatus"));
       },
       7},
  };
  for (const Step& step : steps) {
    for (const auto& signal : test_support::velm_interruptions()) {
      SCOPED_TRACE(std::string(step.name) + ", " + signal.name);
      // The pid file of an earlier round would make the wait below succeed at once, before this
      // round's FFmpeg has started. Removing a file that is not there is no error.
      fs::remove(pid_file());
      ServiceStandIn service;
      step.script(service);
      Env env = {{"VELM_API_URL", service.url("/api")}, {"VELM_API_TOKEN", "tok-123"},
                 {"VELMORA_CLI_POLL_INTERVAL_MS", "1"}};
      if (step.stuck_ffmpeg) env.emplace_back("VELM_FFMPEG_PATH", fake_.string());
      std::vector<std::string> words = {"summarize", wav_.string()};
      words.insert(words.end(), step.flags.begin(), step.flags.end());
      auto started = velm_.spawn_started(signal.start, words, env);
      ASSERT_TRUE(started) << started.error();
      auto* child = &started->process;
      const bool reached = test_support::eventually(
          [&] {
            // A step counts as reached when its last request has arrived. For the conversion no
            // request exists, so the fake FFmpeg's pid file takes that part.
            return step.requests_before == 0 ? !read_file(pid_file()).empty()
                                             : service.log().size() >= step.requests_before;
          },
          std::chrono::seconds(60));
      ASSERT_TRUE(reached) << child->stderr_text();
      // The count is taken while the run is held and before the signal is sent. Whatever the log
      // gains after this is something velm sent although it had been told to stop.
      const std::size_t before = service.log().size();
      // A value in signal.then marks a start with the signal ignored. The process must still
      // ignore it here, deep in the run, so no step may have installed a handler of its own for
      // it.
      EXPECT_EQ(started->ignores(signal.number), signal.then != 0) << "ignored at this step as at the start";
      // A negative number makes kill address the whole process group, as Ctrl+C in a terminal
      // does, while a positive one reaches velm alone.
      ASSERT_EQ(::kill(signal.group ? -started->pid : started->pid, signal.number), 0);
      // An ignored signal changes nothing: the one after it ends the run.
      if (signal.then != 0) {
        ASSERT_EQ(::kill(started->pid, signal.then), 0);
      }
      auto status = child->wait_for(std::chrono::seconds(30));
      ASSERT_TRUE(status);
      EXPECT_EQ(test_support::VelmRunner::Started::ending_signal(*status), signal.ends_by());
      EXPECT_EQ(entries_of(velm_.tmp()), std::vector<std::string>{});
      // The list is compared with an empty one instead of counting it, so a failure prints the
      // requests that should not have been sent.
      EXPECT_EQ(service.requests_after(before), std::vector<nlohmann::json>{});
    }
  }
}

// ---------------------------------------------------------------- manifest

const char* const kManifest = R"({"baseUrl":"BASE","commands":[
  {"command":["me"],"procedure":"user.me","method":"GET","path":"/user/me","summary":"Account\nsecond line","mcpName":"get_me"},
  {"command":["library","list"],"procedure":"library.list","method":"get","path":"/library/list?v=2","description":"Saved videos"},
  {"command":["library"],"procedure":"library.root","method":"GET","path":"/library"},
  {"command":["a-twenty-five-bytes-name!"],"procedure":"long.one","method":"post","path":"/long","summary":"SUMMARY81"},
  {"command":["eighty"],"procedure":"x.eighty","method":"PUT","path":"/eighty","summary":"SUMMARY80"},
  {"command":["secret"],"procedure":"s.hidden","method":"DELETE","path":"/s","hidden":true,"summary":"no"},
  {"command":["rm"],"procedure":"item.remove","method":"dElEtE","path":"/item"},
  {"command":["patch"],"procedure":"item.patch","method":"patch","path":"/item","summary":"  Patch an item \r\nmore"},
  {"command":["trace"],"procedure":"x.trace","method":"trace","path":"/t"},
  {"command":[],"procedure":"user.me","method":"GET","path":"/second/user/me"},
  {"command":["me"],"procedure":"user.me2","method":"GET","path":"/user/me2"}]})";

std::string manifest_text(const std::string& base) {
  std::string text = kManifest;
  // put replaces the first occurrence, so each placeholder must stand in the text exactly once. A
  // key that is not found would make replace throw, so a renamed placeholder cannot go unnoticed.
  // The two summaries of 81 and 80 letters lie on either side of the listing's width.
  auto put = [&](const std::string& key, const std::string& value) {
    text.replace(text.find(key), key.size(), value);
  };
  put("BASE", base);
  put("SUMMARY81", std::string(81, 's'));
  put("SUMMARY80", std::string(80, 'e'));
  return text;
}

// The fixture serves kManifest under a base address that the test chooses, and can make the cached
// copy look older. Tests that count requests have to separate the manifest's from the calls, since
// both go to the same service.
class VelmManifest : public VelmCloud {
 protected:
  void serve_manifest(ServiceStandIn& service, const std::string& base) {
    service.add(json_answer("GET", "/api/cli-manifest.json", manifest_text(base)));
  }
  std::size_t manifest_requests(const ServiceStandIn& service) {
    std::size_t n = 0;
    for (const auto& e : service.log()) n += e["path"] == "/api/cli-manifest.json";
    return n;
  }
  // The cache's age is read from the time of its file, so moving that time stands in for waiting.
  // A negative duration puts it into the future. The cache must already exist, or the ASSERT
  // fails.
  void age_cache(std::chrono::seconds by) {
    const auto when = std::chrono::system_clock::now() - by;
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
    struct utimbuf t {secs, secs};
    ASSERT_EQ(::utime(velm_.manifest_cache_path().c_str(), &t), 0);
  }
};

TEST_F(VelmManifest, ListedFromTheServiceThenFromTheCache) {
  ServiceStandIn service;
  serve_manifest(service, "https://svc.test/");
  // The widest name is 25 bytes: every name column is 25 wide.
  auto line = [](const std::string& name, const std::string& text) {
    // The name is padded to 25 columns and followed by two blanks, so "me" gets 23 + 2 blanks
    // before its text. Names without a text keep the padding, which makes trailing blanks part of
    // the expected output.
    return "  velm " + name + std::string(25 - name.size(), ' ') + "  " + text + "\n";
  };
  // The listing is sorted by name and leaves out the hidden entry. Of a summary the first line is
  // shown, without its "\r" but with its own blanks. 81 letters become 77 and "...", which makes
  // 80, while 80 letters stay whole. The MCP line is indented by 2 + 25 + 4 = 31 blanks, and the
  // two entries "me" keep the manifest's order.
  const std::string expected = "Available commands (manifest from " + service.url("/api") + "/cli-manifest.json):\n\n" +
                               line("", "") + line("a-twenty-five-bytes-name!", std::string(77, 's') + "...") +
                               line("eighty", std::string(80, 'e')) + line("library", "") +
                               line("library list", "Saved videos") + line("me", "Account") +
                               std::string(2 + 25 + 4, ' ') + "[MCP: get_me]\n" + line("me", "") +
                               line("patch", "  Patch an item ") + line("rm", "") + line("trace", "") +
                               "\n"
                               "Run `velm call <procedure> [--key value ...]` to invoke any of them.\n"
                               "Procedure names are dotted: e.g. `velm call library.list --limit 10`\n";
  // Further words are ignored, "--help" among them: the third round lists too.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round == 0 ? "fetched" : round == 1 ? "cached" : "cached, with --help");
    VelmRun r = run(round < 2 ? std::vector<std::string>{"commands"} : std::vector<std::string>{"commands", "--help"}, service);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, expected);
    EXPECT_EQ(r.err, "");
    // The count stays at 1 over all rounds, so the second and third listings came from the cache,
    // and their text must equal the fetched one exactly.
    EXPECT_EQ(manifest_requests(service), 1u);
    // The manifest is asked for without a token or a client mark, although the run has a token in
    // its environment.
    EXPECT_EQ(ServiceStandIn::header(service.log().at(0), "x-api-token"), std::nullopt);
    EXPECT_EQ(ServiceStandIn::header(service.log().at(0), "x-client-type"), std::nullopt);
  }
}

TEST_F(VelmManifest, CacheAgeStaleFallbackAndGarbage) {
  ServiceStandIn service;
  serve_manifest(service, service.origin());
  ASSERT_EQ(run({"commands"}, service).exit_code, 0);
  // The cached bytes are kept to compare them after every case. No failed fetch may overwrite the
  // copy, since the later cases still need it.
  const std::string good = read_file(velm_.manifest_cache_path());
  ASSERT_FALSE(good.empty());

  struct Case {
    const char* label;
    std::chrono::seconds age;  // negative: dated in the future
    std::optional<ScriptedAnswer> answer;  // nothing: the cache serves alone
    int code;
    std::string err;
  };
  // 86,340 seconds are a minute short of a day and need no request, while 86,400 are already too
  // old. A date in the future counts as outdated too. An error status falls back to the old copy
  // with a warning, but a 200 that holds no usable manifest is an error without that fallback.
  const Case cases[] = {
      {"23 h 59 min old: no request", std::chrono::seconds(86'340), std::nullopt, 0, ""},
      {"a day old, service down: stale copy", std::chrono::seconds(86'400),
       json_answer("GET", "/api/cli-manifest.json", "down", 503),
       0, "Warning: manifest fetch failed (HTTP 503 Service Unavailable); using stale cache.\n"},
      {"future date, portal page answered 200", std::chrono::seconds(-3600),
       ScriptedAnswer{.method = "GET", .path = "/api/cli-manifest.json", .status = 200, .body = "<html>login</html>"},
       1, "Failed to parse manifest: "},
      {"wrong kinds answered 200", std::chrono::seconds(90'000),
       json_answer("GET", "/api/cli-manifest.json", R"({"baseUrl":1,"commands":{}})"), 1,
       "Failed to parse manifest: "},
      {"old, then service down again: the good copy still serves", std::chrono::seconds(200'000),
       json_answer("GET", "/api/cli-manifest.json", "down", 500), 0,
       "Warning: manifest fetch failed (HTTP 500 Internal Server Error); using stale cache.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ServiceStandIn now;
    if (c.answer) now.add(*c.answer);
    // The cache belongs to the first service's address: rewrite its note
    // to name this one.
    test_support::write_file(velm_.manifest_cache_path().string() + ".source", now.url("/api") + "/cli-manifest.json");
    // The age is set in every round and applies to the cache file alone, not to the note beside
    // it. Without this, a case would inherit the age from the one before.
    age_cache(c.age);
    VelmRun r = run({"commands"}, now);
    EXPECT_EQ(r.exit_code, c.code);
    EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
    EXPECT_EQ(now.log().size(), c.answer ? 1u : 0u);
    // Even a 200 with a wrong body must leave the cache as it was. The last case depends on this:
    // it uses the stale copy after two unusable answers.
    EXPECT_EQ(read_file(velm_.manifest_cache_path()), good);
  }
}

TEST_F(VelmManifest, OneServiceCacheNeverServesAnother) {
  ServiceStandIn first, second;
  serve_manifest(first, first.origin());
  second.add(json_answer("GET", "/api/cli-manifest.json",
                         R"({"baseUrl":"x","commands":[{"command":["only-here"],"procedure":"p.q","method":"GET","path":"/q"}]})"));
  // All the runs here share one velm and so one cache file. The fresh copy from this run would
  // satisfy the next one if velm looked at its age and not at the address it came from.
  ASSERT_EQ(run({"commands"}, first).exit_code, 0);
  VelmRun r = run({"commands"}, second);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(contains(r.out, "velm only-here")) << r.out;
  EXPECT_FALSE(contains(r.out, "library list")) << r.out;
  EXPECT_EQ(manifest_requests(second), 1u);
  // A service without a manifest, with the other's cache present: its own error.
  ServiceStandIn third;
  r = run({"commands"}, third);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err.rfind("Manifest fetch failed (HTTP 404 Not Found): ", 0), 0u) << r.err;
}

TEST_F(VelmManifest, ProceduresAreCalledWithTheirArguments) {
  struct Case {
    const char* label;
    std::vector<std::string> words;
    int code;
    std::string method;  // empty: no call is sent
    std::string path, query, body;
    std::string out;
    std::string err;  // prefix, after the progress text
  };
  // For GET and DELETE the pairs go into the query, and a repeated key stays twice. For the other
  // methods they form a JSON object: values that parse as JSON keep their kind, "{oops" stays
  // text, and a quoted "10" stays a string. A repeated key takes its last value at its first
  // place, so limit is 11 and still comes first.
  const Case cases[] = {
      {"GET pairs as a query", {"call", "library.list", "--limit", "10", "--q", "a b/c=\u00e9", "--q", "2"}, 0, "GET",
       "/api/library/list", "v=2?limit=10&q=a%20b%2Fc%3D%C3%A9&q=2", "", "{\"ok\":true}\n",
       "Calling GET /library/list?v=2...\n"},
      {"POST pairs as JSON", {"call", "long.one", "--limit", "10", "--tags", "[1,2]", "--name", "x", "--flag", "true",
        "--s", "\"10\"", "--raw", "{oops", "--limit", "11"}, 0, "POST", "/api/long", "",
       R"({"limit":11,"tags":[1,2],"name":"x","flag":true,"s":"10","raw":"{oops"})", "{\"ok\":true}\n",
       "Calling POST /long...\n"},
      {"PUT without pairs", {"call", "x.eighty"}, 0, "PUT", "/api/eighty", "", "{}", "{\"ok\":true}\n",
       "Calling PUT /eighty...\n"},
      {"DELETE in mixed case keeps its pairs", {"call", "item.remove", "--id", "a&b"}, 0, "DELETE", "/api/item",
       "id=a%26b", "", "{\"ok\":true}\n", "Calling DELETE /item...\n"},
      {"PATCH", {"call", "item.patch", "--n", "1"}, 0, "PATCH", "/api/item", "", R"({"n":1})", "{\"ok\":true}\n",
       "Calling PATCH /item...\n"},
      {"hidden procedures are callable", {"call", "s.hidden"}, 0, "DELETE", "/api/s", "", "", "{\"ok\":true}\n",
       "Calling DELETE /s...\n"},
      {"duplicates: the first entry", {"call", "user.me", "--json"}, 0, "GET", "/api/user/me", "", "",
       "{\n  \"ok\": true\n}\n", "Calling GET /user/me...\n"},
      {"unsupported method", {"call", "x.trace"}, 1, "", "", "", "", "",
       "Calling TRACE /t...\nUnsupported HTTP method: TRACE\n"},
      {"unknown procedure", {"call", "User.me"}, 1, "", "", "", "", "",
       "Unknown procedure: User.me\nRun `velm commands` to list available procedures.\n"},
      {"a server verb: the longest words win", {"library", "list", "--limit", "10"}, 0, "GET", "/api/library/list",
       "v=2?limit=10", "", "{\"ok\":true}\n", "Calling GET /library/list?v=2...\n"},
      // Local work has no verb: the answer names the harness it runs through.
      {"a server verb that matches nothing", {"transcribe", "clip.mp4"}, 1, "", "", "", "", "",
       "Unknown command: transcribe\nRun `velm commands` to list available commands, or `velm --help`.\n"
       "`velm` runs the service's verbs only. Local work (transcription, text recognition, editing,\n"
       "notes) runs through the invoke harness, build/tools/invoke/invoke: one JSON request per line,\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ServiceStandIn service;
    serve_manifest(service, service.origin() + "/");
    // Every path answers to every method, so a call sent with the wrong one still gets its "ok".
    // The mistake then shows up in the log checks, where the expected method and path stand beside
    // the real ones.
    for (const char* m : {"GET", "POST", "PUT", "DELETE", "PATCH"})
      for (const char* p : {"/api/library/list", "/api/long", "/api/eighty", "/api/item", "/api/s", "/api/user/me"})
        service.add(json_answer(m, p, R"({"ok":true})"));
    // Without a cache each case has to fetch the manifest first, which fixes the log: the manifest
    // at position 0 and the call, if there is one, at position 1.
    fs::remove(velm_.manifest_cache_path());
    VelmRun r = run(c.words, service);
    EXPECT_EQ(r.exit_code, c.code) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
    auto log = service.log();
    ASSERT_GE(log.size(), 1u);
    EXPECT_EQ(log[0]["path"], "/api/cli-manifest.json");
    // An unknown procedure, an unsupported method and an unknown verb are all settled from the
    // manifest. Nothing is sent for them beyond its own request.
    if (c.method.empty()) {
      EXPECT_EQ(log.size(), 1u);
      continue;
    }
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[1]["method"], c.method);
    // The stand-in splits at the first "?": a path holding one shows in the query.
    EXPECT_EQ(log[1]["path"], c.path);
    EXPECT_EQ(log[1]["query"], c.query);
    EXPECT_EQ(log[1]["body"], c.body);
    EXPECT_EQ(ServiceStandIn::header(log[1], "x-api-token"), "tok-123");
    EXPECT_EQ(ServiceStandIn::header(log[1], "x-output-format"), std::nullopt);  // standard output is a pipe
    // The type goes along only when there is a body. PUT without pairs sends "{}" and therefore
    // carries it, while GET and DELETE have none.
    EXPECT_EQ(ServiceStandIn::header(log[1], "Content-Type"),
              c.body.empty() ? std::nullopt : std::optional<std::string>("application/json"));
  }
}

TEST_F(VelmManifest, CallAnswers) {
  struct Case {
    const char* label;
    ScriptedAnswer answer;
    bool json;
    int code;
    std::string out;
    std::string err;
  };
  // The body is printed as it came, with a line break added: "# Me\n" ends in two breaks, and an
  // empty answer prints one. With --json a body that is not JSON is still printed plainly and is
  // no failure. For an error status the message member is shown, or else the body itself, and
  // standard output stays empty.
  const Case cases[] = {
      {"text answer as it is", {.method = "GET", .path = "/api/user/me", .body = "# Me\n"}, false, 0, "# Me\n\n",
       "Calling GET /user/me...\n"},
      {"not JSON with --json", {.method = "GET", .path = "/api/user/me", .body = "plain"}, true, 0, "plain\n",
       "Calling GET /user/me...\n"},
      {"forbidden", json_answer("GET", "/api/user/me", R"({"message":"no access"})", 403), false, 1, "",
       "Calling GET /user/me...\nError: no access\nTip: You don't have permission"},
      {"server error without a message", json_answer("GET", "/api/user/me", "boom", 500), false, 1, "",
       "Calling GET /user/me...\nError: boom\n"},
      {"payment", json_answer("GET", "/api/user/me", "{}", 402), false, 1, "", "Calling GET /user/me...\n[HTTP/402"},
      {"an empty answer", {.method = "GET", .path = "/api/user/me", .body = ""}, false, 0, "\n",
       "Calling GET /user/me...\n"},
      {"not found, no JSON", {.method = "GET", .path = "/api/user/me", .status = 404, .body = "<html>gone</html>"}, false,
       1, "", "Calling GET /user/me...\nError: <html>gone</html>\n"},
      {"unauthorised", json_answer("GET", "/api/user/me", R"({"message":"who"})", 401), false, 1, "",
       "Calling GET /user/me...\nError: who\nTip: Run `velm auth check`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ServiceStandIn service;
    serve_manifest(service, service.origin());
    service.add(c.answer);
    std::vector<std::string> words = {"call", "user.me"};
    if (c.json) words.push_back("--json");
    VelmRun r = run(words, service);
    EXPECT_EQ(r.exit_code, c.code);
    EXPECT_EQ(r.out, c.out);
    // The tips and the payment text go on after the part given in the case, so only the beginning
    // is compared.
    EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
  }
}

// On a terminal the answer is asked for as Markdown, unless --json was given.
TEST_F(VelmManifest, MarkdownOnlyForATerminal) {
  for (bool json : {false, true}) {
    SCOPED_TRACE(json ? "--json" : "terminal");
    ServiceStandIn service;
    serve_manifest(service, service.origin());
    service.add({.method = "GET", .path = "/api/user/me", .body = "# Me"});
    std::vector<std::string> words = {"call", "user.me"};
    if (json) words.push_back("--json");
    // The run gets a terminal as its output, which the other tests here do not give it. The header
    // checked below depends on that alone, as both rounds use the same procedure.
    VelmRun r = velm_.run_in_terminal(words, {{"VELM_API_URL", service.url("/api")}, {"VELM_API_TOKEN", "tok-123"}});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "# Me")) << r.out;
    auto log = service.log();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(ServiceStandIn::header(log[1], "x-output-format"),
              json ? std::nullopt : std::optional<std::string>("markdown"));
  }
}

// A manifest (fetched, or a cache edited by hand) that names another host
// lends its paths only: nothing, credentials least of all, goes there.
TEST_F(VelmManifest, ForeignBaseUrlReceivesNothing) {
  ServiceStandIn ours, theirs;
  // The first service hands out a manifest whose baseUrl names the second one. Were velm to build
  // its calls from that address, the log of theirs would not stay empty.
  serve_manifest(ours, theirs.url("/api"));
  ours.add(json_answer("GET", "/api/library/list", R"({"ok":1})"));
  VelmRun r = run({"call", "library.list", "--k", "v"}, ours);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "{\"ok\":1}\n");
  EXPECT_TRUE(contains(r.err, "Warning: the manifest names " + theirs.url("/api"))) << r.err;
  // Again from the cache, which names the other host too.
  r = run({"library", "list"}, ours);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::string cache = read_file(velm_.manifest_cache_path());
  // The foreign address is stored in the cache unchanged. The later runs therefore meet it again
  // and must set it aside each time, not just when the manifest is fetched.
  ASSERT_NE(cache.find(theirs.url("/api")), std::string::npos);
  r = run({"call", "user.me"}, ours);
  EXPECT_EQ(r.exit_code, 1);  // ours has no /user/me: 404, sent to ours
  EXPECT_TRUE(theirs.log().empty());
  std::size_t calls = 0;
  // The manifest's own requests are left out. The three calls are library.list by its procedure
  // name, the same by its verb, and user.me, which fails but was still sent to ours.
  for (const auto& e : ours.log()) calls += e["path"] != "/api/cli-manifest.json";
  EXPECT_EQ(calls, 3u);
}

// A redirect to another host: what arrives there is what velm sent first,
// less its credentials; no Referer tells the other host the first address
// (a share key, the user's link, a file's name in the query).
TEST_F(VelmManifest, ARedirectToAnotherHostCarriesOnlyVelmsHeaders) {
  test_support::TempDir media("velm-media");
  const fs::path wav = media.path() / "private name.wav";
  ASSERT_TRUE(test_support::make_media({"-f", "lavfi", "-i", "sine=frequency=440:duration=1", wav.string()}));
  struct Case {
    const char* label;
    std::vector<std::string> words;
    std::string method, path;  // the request the service redirects
  };
  // The cases cover the different requests that carry the token: procedure calls, a summary, the
  // upload address and the token check. Each puts something private into its query or body, or
  // uses the token itself.
  const Case cases[] = {
      {"a procedure call", {"call", "library.list", "--shareKey", "s3cr3t"}, "GET", "/api/library/list"},
      {"a POST procedure call", {"call", "long.one", "--shareKey", "s3cr3t"}, "POST", "/api/long"},
      {"a summary of a link", {"summarize", "https://v.test/private?id=s3cr3t"}, "GET", "/api/v1/summarize"},
      {"the upload address", {"summarize", wav.string()}, "GET", "/api/trpc/file.getUploadUrl"},
      {"the token check", {"auth", "check"}, "GET", "/api/v1/summarize"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ServiceStandIn other;
    ServiceStandIn service;
    serve_manifest(service, service.url("/api"));
    service.add({.method = c.method, .path = c.path, .status = 307,
                 .headers = {{"Location", other.url(c.path + "?moved=1")}}});
    (void)run(c.words, service);
    std::optional<nlohmann::json> first;
    // The log also holds the manifest and perhaps other requests, so the redirected one is found
    // by its path. It serves as the model for what may arrive at the other end.
    for (const auto& e : service.log())
      if (e["path"] == c.path) first = e;
    ASSERT_TRUE(first);
    ASSERT_EQ(other.log().size(), 1u);
    const nlohmann::json moved = other.log()[0];
    EXPECT_EQ(moved["method"], c.method);
    // The header names are lower-cased, because their case has no meaning in HTTP, and kept in
    // their order. With credentials set to false the token's header is dropped from the list.
    auto names = [](const nlohmann::json& entry, bool credentials) {
      std::vector<std::string> out;
      for (const auto& pair : entry["headers"]) {
        std::string name = pair[0].get<std::string>();
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char ch) { return std::tolower(ch); });
        if (credentials || name != "x-api-token") out.push_back(name);
      }
      return out;
    };
    // The arriving request is listed in full and the first one without its token. They are equal
    // only if the token is gone and nothing was added or lost, so a new header such as Referer
    // would fail here as well.
    EXPECT_EQ(names(moved, true), names(*first, false)) << moved.dump();
    EXPECT_EQ(ServiceStandIn::header(moved, "referer"), std::nullopt) << moved.dump();
    EXPECT_EQ(moved["body"], (*first)["body"]);
  }
}

// A service that answers https and http on one port and sends a request on
// from https to http on the same host and port: the plain request carries no
// token and no Referer, only velm's client mark.
TEST_F(VelmManifest, NoTokenGoesInTheClearAfterHttpsToHttp) {
  test_support::TestCa ca{{"velmora.app"}};
  // The last argument lets the server take plain requests on its TLS port. The handler redirects
  // what came over TLS to http on the same host and port and answers what came in plain with 401,
  // so the runs end in a failure.
  test_support::HttpServer service(
      [](const test_support::HttpRequest& req, test_support::HttpConnection& c) {
        if (req.tls) c.respond(302, "", {{"Location", "http://velmora.app:443/api/v1/plain"}});
        else c.respond(401, R"({"error":"no token"})", {{"Content-Type", "application/json"}});
      },
      ca.server_tls(), true);
  // The host name and port 443 are mapped to the local server, and the test's own authority is
  // given as the trusted one. velm thus checks the certificate as it would for the real name.
  const Env env = {{"VELM_API_URL", "https://velmora.app/api"},
                   {"VELM_API_TOKEN", "tok-s3cr3t-123"},
                   {"VELMORA_CA_BUNDLE", ca.ca_pem().string()},
                   {"VELMORA_CONNECT_TO", "velmora.app:443:127.0.0.1:" + std::to_string(service.port())}};
  const std::vector<std::vector<std::string>> roads = {{"summarize", "https://example.com/v"}, {"auth", "check"}};
  for (const auto& words : roads) {
    SCOPED_TRACE(words[0]);
    // The server's list grows over both runs, so the requests of this one are those from here on.
    const std::size_t before = service.requests().size();
    VelmRun r = velm_.run(words, env, std::chrono::seconds(120));
    EXPECT_NE(r.exit_code, 0) << r.out << r.err;
    const auto all = service.requests();
    const std::vector<test_support::HttpRequest> seen(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    // A plain request must have arrived: if velm had refused the redirect, the loop below would
    // have had nothing to check and would pass.
    ASSERT_TRUE(std::any_of(seen.begin(), seen.end(), [](const auto& q) { return q.path == "/api/v1/plain"; }))
        << r.err;
    for (const auto& q : seen) {
      if (q.tls) {
        // Over TLS the token has to be there. This shows that its absence in the plain request is
        // a decision made at the redirect and not a token that was never sent.
        EXPECT_EQ(q.header("x-api-token"), "tok-s3cr3t-123") << q.path;
        continue;
      }
      EXPECT_EQ(q.path, "/api/v1/plain");
      EXPECT_FALSE(q.header("referer"));
      EXPECT_EQ(q.header("x-client-type"), "velm-cli");
      // A piece of the token is searched in every header of the plain request, so it is found
      // under any name and even as part of a longer value.
      for (const auto& [name, value] : q.headers)
        EXPECT_EQ(value.find("s3cr3t"), std::string::npos) << name << ": " << value;
    }
  }
}

TEST_F(VelmManifest, LargeManifestIsListed) {
  // 10 MB of entries.
  std::string text = R"({"baseUrl":"x","commands":[)";
  const std::string pad(9'000, 'd');
  // 1,100 entries with 9,000 letters each come to about 10 MB. The comma goes before every entry
  // but the first, so the list ends without one and stays valid JSON.
  for (int i = 0; i < 1'100; ++i) {
    if (i) text += ",";
    text += R"({"command":["c)" + std::to_string(i) + R"("],"procedure":"p.)" + std::to_string(i) +
            R"(","method":"GET","path":"/p","description":")" + pad + R"("})";
  }
  text += "]}";
  ServiceStandIn service({json_answer("GET", "/api/cli-manifest.json", text)});
  VelmRun r = run({"commands"}, service);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The widest names, c1000 to c1099, have five characters. c999 is padded with one blank and
  // followed by two, so the two blanks expected here are always found, and they keep the name from
  // matching a longer one.
  EXPECT_TRUE(contains(r.out, "  velm c999  ")) << r.out.substr(0, 200);
  // The description of 9,000 letters is cut to 77 and three dots like any other, so a large
  // manifest does not produce a large listing.
  EXPECT_TRUE(contains(r.out, std::string(77, 'd') + "...\n"));
}

}  // namespace
