#include "app_core/cli_bridge/records.h"

#include <cmath>
#include <limits>

#include "record_cases.h"

namespace {

using namespace app_core::cli_bridge;
using records_a::RecordCase;
using records_a::reread_text;
using records_a::reread_value;

constexpr const char* kEmptyResultTail =
    R"("summary":null,"subtitles":null,"json_body":null,"error":null,"needs_auth":null})";

class CliBridgeRecords : public ::testing::TestWithParam<RecordCase> {};

TEST_P(CliBridgeRecords, ReadsAndWritesBack) { records_a::expect_case(GetParam()); }

INSTANTIATE_TEST_SUITE_P(
    Table, CliBridgeRecords,
    ::testing::Values(
        // The bridge file.
        RecordCase{"file", reread_text<CliBridgeFile>,
                   " {\"token\":\"9b2f\",\"port\":50123,\"pid\":7}\n",
                   R"({"port":50123,"token":"9b2f"})"},
        RecordCase{"file as array", reread_text<CliBridgeFile>, R"([65535,"t"])",
                   R"({"port":65535,"token":"t"})"},
        RecordCase{"file port too big", reread_text<CliBridgeFile>,
                   R"({"port":65536,"token":"t"})",
                   "ERR: invalid value: integer `65536`, expected u16"},
        RecordCase{"file port negative", reread_text<CliBridgeFile>,
                   R"({"port":-1,"token":"t"})", "ERR: invalid value: integer `-1`, expected u16"},
        RecordCase{"file port fraction", reread_text<CliBridgeFile>,
                   R"({"port":80.5,"token":"t"})",
                   "ERR: invalid type: floating point `80.5`, expected u16"},
        RecordCase{"file text after value", reread_text<CliBridgeFile>,
                   R"({"port":1,"token":"t"} x)", "ERR: trailing characters"},
        RecordCase{"file overlong array", reread_text<CliBridgeFile>, R"([1,"t",2])",
                   "ERR: trailing characters"},
        RecordCase{"file trailing comma", reread_text<CliBridgeFile>, R"([1,"t",])",
                   "ERR: trailing comma"},
        RecordCase{"file not a record", reread_text<CliBridgeFile>, R"("port")",
                   "ERR: invalid type: string \"port\", expected struct CliBridgeFile"},

        // Requests: all six keys are required, unknown keys are skipped.
        RecordCase{"request", reread_text<CliJobRequest>,
                   R"({"chapter":true,"x":[1,{"y":2}],"token":"t","id":"i","url":"https://youtu.be/a","subtitle":false,"json_output":false})",
                   R"({"token":"t","id":"i","url":"https://youtu.be/a","subtitle":false,"json_output":false,"chapter":true})"},
        RecordCase{"request without json_output", reread_text<CliJobRequest>,
                   R"({"token":"t","id":"i","url":"u","subtitle":false,"chapter":false})",
                   "ERR: missing field `json_output`"},
        RecordCase{"request boolean as string", reread_text<CliJobRequest>,
                   R"({"token":"t","id":"i","url":"u","subtitle":"yes","json_output":false,"chapter":false})",
                   "ERR: invalid type: string \"yes\", expected a boolean"},
        RecordCase{"request short array", reread_text<CliJobRequest>, R"(["t","i","u",true,false])",
                   "ERR: invalid length 5, expected struct CliJobRequest with 6 elements"},

        // Results: only id and ok are required; every key is written.
        RecordCase{"result two-element array", reread_text<CliJobResult>, R"(["job-1",true])",
                   R"({"id":"job-1","ok":true,"summary":null,"subtitles":null,"json_body":null,"error":null,"needs_auth":null})"},
        RecordCase{"result one-element array", reread_text<CliJobResult>, R"(["job-1"])",
                   "ERR: invalid length 1, expected struct CliJobResult with 7 elements"},
        RecordCase{"result empty subtitles stay present", reread_text<CliJobResult>,
                   R"({"id":"a","ok":true,"subtitles":[]})",
                   R"({"id":"a","ok":true,"summary":null,"subtitles":[],"json_body":null,"error":null,"needs_auth":null})"},
        RecordCase{"result json_body kept as given", reread_text<CliJobResult>,
                   R"({"id":"a","ok":true,"json_body":{"z":1,"a":[true,null,{"m":"n"}],"b":2.5}})",
                   R"({"id":"a","ok":true,"summary":null,"subtitles":null,"json_body":{"z":1,"a":[true,null,{"m":"n"}],"b":2.5},"error":null,"needs_auth":null})"},
        RecordCase{"result json_body null is absent", reread_text<CliJobResult>,
                   R"({"id":"a","ok":false,"json_body":null,"error":"boom","needs_auth":true})",
                   R"({"id":"a","ok":false,"summary":null,"subtitles":null,"json_body":null,"error":"boom","needs_auth":true})"},
        RecordCase{"result with cues", reread_text<CliJobResult>,
                   R"({"id":"a","ok":true,"summary":"s","subtitles":[{"text":"x","start":1},["y",null,2.5]]})",
                   R"({"id":"a","ok":true,"summary":"s","subtitles":[{"text":"x","start_time":null,"end":null,"start":1.0,"duration":null},{"text":"y","start_time":null,"end":2.5,"start":null,"duration":null}],"json_body":null,"error":null,"needs_auth":null})"},
        RecordCase{"result cue without text", reread_text<CliJobResult>,
                   R"({"id":"a","ok":true,"subtitles":[{"start":1}]})",
                   "ERR: missing field `text`"},

        // Cues.
        RecordCase{"cue camelCase start", reread_text<CliJobSubtitle>,
                   R"({"text":"hi","startTime":3})",
                   R"({"text":"hi","start_time":3.0,"end":null,"start":null,"duration":null})"},
        RecordCase{"cue start only", reread_text<CliJobSubtitle>,
                   R"({"text":"hi","start":0.1,"duration":2})",
                   R"({"text":"hi","start_time":null,"end":null,"start":0.1,"duration":2.0})"},
        RecordCase{"cue both spellings", reread_text<CliJobSubtitle>,
                   R"({"text":"hi","start_time":1,"startTime":1})",
                   "ERR: duplicate field `start_time`"},
        RecordCase{"cue one-string array", reread_text<CliJobSubtitle>, R"(["hi"])",
                   R"({"text":"hi","start_time":null,"end":null,"start":null,"duration":null})"},
        RecordCase{"cue empty array", reread_text<CliJobSubtitle>, "[]",
                   "ERR: invalid length 0, expected struct CliJobSubtitle with 5 elements"},
        RecordCase{"cue six elements (text)", reread_text<CliJobSubtitle>,
                   R"(["a",1,2,3,4,5])", "ERR: trailing characters"},
        RecordCase{"cue six elements (value)", reread_value<CliJobSubtitle>,
                   R"(["a",1,2,3,4,5])", "ERR: invalid length 6, expected fewer elements in array"},
        RecordCase{"cue number as string", reread_value<CliJobSubtitle>,
                   R"({"text":"a","end":"2"})", "ERR: invalid type: string \"2\", expected f64"},
        RecordCase{"cue escaping", reread_text<CliJobSubtitle>,
                   "{\"text\":\"say \\\"hi\\\" \\\\ next\\nline \xc3\xa9/\\u0001\"}",
                   "{\"text\":\"say \\\"hi\\\" \\\\ next\\nline \xc3\xa9/\\u0001\",\"start_time\":null,"
                   "\"end\":null,\"start\":null,\"duration\":null}"}));

TEST(CliBridgeRecords, TwoElementResultWritesAllSevenKeys) {
  auto result = parse_cli_job_result(R"(["job-1",true])");
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(serialize_cli_job_result(*result),
            std::string(R"({"id":"job-1","ok":true,)") + kEmptyResultTail);
}

// A result line nests at most 127 levels, its own brace counted: 126 arrays
// in `json_body` are read, 127 or more are refused at the bracket that opens
// the 128th level.
TEST(CliBridgeRecords, ResultLineNestingLimit) {
  const auto line = [](int arrays) {
    return "{\"id\":\"a\",\"ok\":true,\"json_body\":" + std::string(arrays, '[') + std::string(arrays, ']') + "}";
  };
  struct Case {
    int arrays;
    std::string expected;
  };
  for (const Case& c : {Case{126, "ok"}, Case{127, "recursion limit exceeded at line 1 column 159"},
                        Case{128, "recursion limit exceeded at line 1 column 159"}}) {
    SCOPED_TRACE(c.arrays);
    auto read = parse_cli_job_result(line(c.arrays));
    EXPECT_EQ(read ? "ok" : read.error(), c.expected);
  }
}

TEST(CliBridgeRecords, NonFiniteCueTimeIsWrittenAsNullAndReadsBackAbsent) {
  CliJobSubtitle cue;
  cue.text = "x";
  cue.start_time = std::numeric_limits<double>::infinity();
  cue.end = std::nan("");
  cue.duration = 1.25;
  const std::string text = serialize_cli_job_subtitle(cue);
  EXPECT_EQ(text, R"({"text":"x","start_time":null,"end":null,"start":null,"duration":1.25})");
  auto back = parse_cli_job_subtitle(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_FALSE(back->start_time);
  EXPECT_FALSE(back->end);
}

TEST(CliBridgeRecords, BridgeFileAndRequestLinesAreCompact) {
  EXPECT_EQ(serialize_cli_bridge_file({50123, "0f0e-token"}), R"({"port":50123,"token":"0f0e-token"})");
  CliJobRequest request{"tok", "id-1", "https://www.bilibili.com/video/BV1", true, false, true};
  const std::string line = serialize_cli_job_request(request);
  EXPECT_EQ(line,
            R"({"token":"tok","id":"id-1","url":"https://www.bilibili.com/video/BV1","subtitle":true,"json_output":false,"chapter":true})");
  auto back = parse_cli_job_request(line + "\n");
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->url, request.url);
  EXPECT_TRUE(back->chapter);
}

TEST(CliBridgeRecords, EventPayloadCarriesTheRequestWithoutItsToken) {
  CliJobRequest request{"secret-token", "id-9", "https://youtu.be/x", false, true, false};
  EXPECT_EQ(records::to_json(summarize_job_payload(request)),
            R"({"id":"id-9","url":"https://youtu.be/x","subtitle":false,"json_output":true,"chapter":false})");
}

TEST(CliBridgeRecords, RefusalsUseExactlyThreeKeys) {
  auto bad = parse_cli_job_request(R"({"token":"t","id":"i","url":"u","subtitle":true,"chapter":true})");
  ASSERT_FALSE(bad);
  const std::string answer = invalid_request_answer(bad.error());
  EXPECT_EQ(answer, std::string(R"({"id":"","ok":false,"error":"invalid job request: )") +
                        bad.error() + "\"}");
  EXPECT_THAT(answer, ::testing::HasSubstr("missing field `json_output` at line 1 column "));
  // The window's answer reads back as a result with the other keys absent.
  auto read = parse_cli_job_result(answer);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->id, "");
  EXPECT_FALSE(read->needs_auth);

  EXPECT_EQ(bridge_refusal_answer("id-1", kTokenMismatch),
            R"({"id":"id-1","ok":false,"error":"cli-bridge token mismatch"})");
  // An empty line is refused like any other unreadable request.
  auto empty = parse_cli_job_request("");
  ASSERT_FALSE(empty);
  EXPECT_THAT(invalid_request_answer(empty.error()), ::testing::StartsWith(R"({"id":"","ok":false)"));
}

TEST(CliBridgeRecords, RefusalOfRawBytesStaysReadable) {
  // A request line that is not UTF-8: the reader's error may quote the raw
  // bytes, and the answer must still be one line the tool can read (or the
  // "{}" placeholder it skips).
  auto bad = parse_cli_job_request("{\"token\":\"\xff\xfe\",\"id\":1}");
  ASSERT_FALSE(bad);
  for (const std::string& error : {bad.error(), std::string("invalid type: string \"\xff\"")}) {
    const std::string answer = invalid_request_answer(error);
    EXPECT_EQ(answer.find('\n'), std::string::npos);
    if (answer == kUnwritableAnswer) continue;
    auto read = parse_cli_job_result(answer);
    ASSERT_TRUE(read) << read.error();
    EXPECT_FALSE(read->ok);
    EXPECT_THAT(read->error.value_or(""), ::testing::StartsWith("invalid job request: "));
  }
}

TEST(CliBridgeRecords, WindowFailureResults) {
  EXPECT_EQ(serialize_cli_job_result(failed_job_result("id-2", kTimeoutError)),
            std::string(R"({"id":"id-2","ok":false,"summary":null,"subtitles":null,"json_body":null,"error":"timeout waiting for GUI task queue","needs_auth":null})"));
  EXPECT_NE(std::string(kTimeoutError).find(kTimeoutMarker), std::string::npos);
  EXPECT_EQ(failed_job_result("id-3", kDroppedError).error, "GUI dropped the job channel");
}

struct CompleteJobCase {
  const char* args;
  const char* expected;  // the compact result, or the command's error
};

TEST(CliBridgeRecords, CompleteJobArguments) {
  const std::string absent_tail =
      R"("summary":null,"subtitles":null,"json_body":null,"error":null,"needs_auth":null})";
  const CompleteJobCase cases[] = {
      {R"({"id":"a","ok":true,"extra":1})", nullptr},
      {R"({"id":"a","ok":true,"subtitles":null,"jsonBody":null,"summary":null})", nullptr},
      {R"({"id":"a","ok":true,"summary":"s","subtitles":[],"jsonBody":{"b":[1,2],"a":"x"},"needsAuth":false})",
       R"({"id":"a","ok":true,"summary":"s","subtitles":[],"json_body":{"b":[1,2],"a":"x"},"error":null,"needs_auth":false})"},
      {R"({"id":"a","ok":false,"subtitles":[{"text":"a","startTime":1.5},["b",null,null,2]],"error":"e","needsAuth":true})",
       R"({"id":"a","ok":false,"summary":null,"subtitles":[{"text":"a","start_time":1.5,"end":null,"start":null,"duration":null},{"text":"b","start_time":null,"end":null,"start":2.0,"duration":null}],"json_body":null,"error":"e","needs_auth":true})"},
      // Both spellings of the two-word keys; equal values in both are one value.
      {R"({"id":"a","ok":true,"json_body":1,"needs_auth":true})",
       R"({"id":"a","ok":true,"summary":null,"subtitles":null,"json_body":1,"error":null,"needs_auth":true})"},
      {R"({"id":"a","ok":true,"json_body":{"x":1},"jsonBody":{"x":1},"needs_auth":null,"needsAuth":false})",
       R"({"id":"a","ok":true,"summary":null,"subtitles":null,"json_body":{"x":1},"error":null,"needs_auth":false})"},
      {R"({"id":"a","ok":true,"json_body":1,"jsonBody":2})",
       "invalid args `json_body` for command `cli_complete_job`: `json_body` and `jsonBody` are both given, "
       "with different values"},
      {R"({"id":"a","ok":true,"needs_auth":true,"needsAuth":false})",
       "invalid args `needs_auth` for command `cli_complete_job`: `needs_auth` and `needsAuth` are both given, "
       "with different values"},
      {R"({"ok":true})",
       "invalid args `id` for command `cli_complete_job`: command cli_complete_job missing required key id"},
      {R"({"id":"a","ok":"yes","subtitles":"bad"})",
       "invalid args `ok` for command `cli_complete_job`: invalid type: string \"yes\", expected a boolean"},
      {R"({"id":"a","ok":true,"subtitles":"a"})",
       "invalid args `subtitles` for command `cli_complete_job`: invalid type: string \"a\", "
       "expected a sequence"},
      // An item that is not a cue rejects the whole call.
      {R"({"id":"a","ok":true,"subtitles":[{"text":"kept"},{"start":1}]})",
       "invalid args `subtitles` for command `cli_complete_job`: missing field `text`"},
      {R"({"id":"a","ok":true,"subtitles":[]})",
       R"({"id":"a","ok":true,"summary":null,"subtitles":[],"json_body":null,"error":null,"needs_auth":null})"},
      {R"({"id":"a","ok":true,"needsAuth":1})",
       "invalid args `needsAuth` for command `cli_complete_job`: invalid type: integer `1`, "
       "expected a boolean"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const records::Json json = records::Json::parse(c.args);
    auto got = complete_job_result_from_args(records::Args("cli_complete_job", json));
    const std::string expected =
        c.expected ? c.expected : std::string(R"({"id":"a","ok":true,)") + absent_tail;
    EXPECT_EQ(got ? serialize_cli_job_result(*got) : got.error(), expected);
  }
  // A call with a byte body fails at its first argument.
  auto bytes = complete_job_result_from_args(records::Args::bytes_payload("cli_complete_job"));
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error(),
            "invalid args `id` for command `cli_complete_job`: command cli_complete_job expected a "
            "value for key id but the IPC call used a bytes payload");
}

}  // namespace
