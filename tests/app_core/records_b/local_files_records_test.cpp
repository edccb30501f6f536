// Local files and notes records: JSON forms (both treatments of optional
// keys, any-JSON values, the note status), and the rules beside them.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>

#include "app_core/file_fingerprint/records.h"
#include "app_core/file_ops/records.h"
#include "app_core/obsidian/records.h"
#include "roundtrip.h"

namespace {

using namespace app_core;
using namespace app_core::file_ops;
using records_test::round_trip;
using records_test::RoundTripCase;

// Output follows the record's own field order, not the input's: agentType moves behind sessions in
// the project row. Free-form values such as metadata keep their key order, z before a. Absent
// optional keys differ by record: extension, srt_path and a screenshot's error are written as
// null, while metadata, usage and toolCalls are left out. An empty toolCalls list still counts as
// present. Dates are carried as plain text, so "yesterday" passes unchanged, and a status may
// arrive as {"written":null} but leaves as "written".
TEST(LocalFilesRecords, RoundTripFromFixtureJson) {
  const RoundTripCase cases[] = {
      {"fingerprint", round_trip<file_fingerprint::FileFingerprint>(),
       R"({"hash":"ab","sizeBytes":0,"mtimeMs":0,"detectedMime":"application/octet-stream","headHex":"e3b0c442"})",
       R"({"hash":"ab","sizeBytes":0,"mtimeMs":0,"detectedMime":"application/octet-stream","headHex":"e3b0c442"})"},
      {"video file", round_trip<VideoFileInfo>(),
       R"({"path":"/v/movie.mp4","name":"movie.mp4","thumbnail":"data:image/jpeg;base64,/9j/"})",
       R"({"path":"/v/movie.mp4","name":"movie.mp4","thumbnail":"data:image/jpeg;base64,/9j/"})"},
      {"screenshot success writes error null", round_trip<ScreenshotResult>(),
       R"({"timestamp":3,"file_path":"/s/screenshot_3.0s.jpg","filename":"screenshot_3.0s.jpg","success":true})",
       R"({"timestamp":3.0,"file_path":"/s/screenshot_3.0s.jpg","filename":"screenshot_3.0s.jpg","success":true,"error":null})"},
      {"folder", round_trip<FolderInfo>(),
       R"({"path":"/c","is_custom":false,"default_path":"/c"})",
       R"({"path":"/c","is_custom":false,"default_path":"/c"})"},
      {"empty migration", round_trip<CacheMigrationResult>(),
       R"({"success":true,"migrated_size":0,"migrated_folders":[]})",
       R"({"success":true,"migrated_size":0,"migrated_folders":[],"error":null})"},
      {"directory entry of a folder", round_trip<DirectoryEntry>(),
       R"({"name":"A","path":"/x/A","isDir":true,"size":0,"modifiedAt":"2024-05-07T16:04:21+00:00"})",
       R"({"name":"A","path":"/x/A","isDir":true,"size":0,"extension":null,"modifiedAt":"2024-05-07T16:04:21+00:00"})"},
      {"scan result never writes error", round_trip<AgentScanResult>(),
       R"({"agentType":"kimi-cli","meta":{"type":"kimi-cli","displayName":"Kimi Code","icon":"🌙","configDir":".kimi-code","sessionsDir":"sessions","areaName":"Kimi Code","agentId":"__local_kimi-cli__"},"installed":false,"projects":[],"error":null})",
       R"({"agentType":"kimi-cli","meta":{"type":"kimi-cli","displayName":"Kimi Code","icon":"🌙","configDir":".kimi-code","sessionsDir":"sessions","areaName":"Kimi Code","agentId":"__local_kimi-cli__"},"installed":false,"projects":[]})"},
      {"project with an opencode session", round_trip<AgentProjectSessions>(),
       R"({"dirName":"d","projectPath":"/p","displayName":"p","agentType":"opencode-cli","sessions":[
           {"id":"s","title":"Untitled Session","path":"/s.json","projectPath":"/p","projectName":"p","messageCount":0,
            "createdAt":"2024-05-07T16:04:21.123+00:00","modifiedAt":"yesterday","agentType":"opencode-cli","metadata":{"projectHash":"h","z":1,"a":2}}]})",
       R"({"dirName":"d","projectPath":"/p","displayName":"p","sessions":[{"id":"s","title":"Untitled Session","path":"/s.json","projectPath":"/p","projectName":"p","messageCount":0,"createdAt":"2024-05-07T16:04:21.123+00:00","modifiedAt":"yesterday","agentType":"opencode-cli","metadata":{"projectHash":"h","z":1,"a":2}}],"agentType":"opencode-cli"})"},
      {"session without metadata", round_trip<AgentSessionInfo>(),
       R"({"id":"s","title":"t","path":"p","projectPath":"pp","projectName":"n","messageCount":3,"createdAt":"c","modifiedAt":"m","agentType":"codex-cli"})",
       R"({"id":"s","title":"t","path":"p","projectPath":"pp","projectName":"n","messageCount":3,"createdAt":"c","modifiedAt":"m","agentType":"codex-cli"})"},
      {"plain message has five keys", round_trip<AgentMessage>(),
       R"({"id":"user-0","role":"user","content":"hi","type":"text","timestamp":""})",
       R"({"id":"user-0","role":"user","content":"hi","type":"text","timestamp":""})"},
      {"full message", round_trip<AgentMessage>(),
       R"({"id":"model-1","role":"model","content":"a\n\nb","type":"text","timestamp":"t","model":"m","stopReason":"end_turn",
           "usage":{"inputTokens":10,"outputTokens":20},
           "toolCalls":[{"id":"tool-0","name":"Bash","input":{"cmd":"ls","args":[1,2.5]},"result":"ok","isError":false},
                        {"id":"c3","name":"X"}],
           "images":[{"mediaType":"image/png","data":"iVBOR"}]})",
       R"({"id":"model-1","role":"model","content":"a\n\nb","type":"text","timestamp":"t","model":"m","stopReason":"end_turn","usage":{"inputTokens":10,"outputTokens":20},"toolCalls":[{"id":"tool-0","name":"Bash","input":{"cmd":"ls","args":[1,2.5]},"result":"ok","isError":false},{"id":"c3","name":"X"}],"images":[{"mediaType":"image/png","data":"iVBOR"}]})"},
      {"empty tool call list is kept", round_trip<AgentMessage>(),
       R"({"id":"model-1","role":"model","content":"","type":"text","timestamp":"","toolCalls":[]})",
       R"({"id":"model-1","role":"model","content":"","type":"text","timestamp":"","toolCalls":[]})"},
      {"local note without srt", round_trip<obsidian::LocalNoteResult>(),
       R"({"md_path":"/n/a.md","status":"skipped"})",
       R"({"md_path":"/n/a.md","srt_path":null,"status":"skipped"})"},
      {"obsidian note", round_trip<obsidian::ObsidianNoteResult>(),
       R"({"path":"/vault/a.md","status":{"written":null}})",
       R"({"path":"/vault/a.md","status":"written"})"},
  };
  records_test::expect_round_trips(cases);
}

TEST(LocalFilesRecords, OptionalKeyTreatments) {
  // A tool call whose input is present but JSON null keeps the key; an
  // absent input leaves it out.
  AgentToolCall call{"tool-0", "Bash", records::JsonValue(), std::nullopt, true};
  EXPECT_EQ(records::to_json(call), R"({"id":"tool-0","name":"Bash","input":null,"isError":true})");
  call.input.reset();
  EXPECT_EQ(records::to_json(call), R"({"id":"tool-0","name":"Bash","isError":true})");
  // The input may be any JSON, not just an object, and the elements of a mixed array keep their
  // types: 1 stays an integer and is not written as 1.0.
  call.input = records::Json::array({1, "two"});
  EXPECT_EQ(records::to_json(call), R"({"id":"tool-0","name":"Bash","input":[1,"two"],"isError":true})");

  // The file name is derived from the same time as the timestamp field, so 2.5 appears in both. A
  // failed result still carries its path and name beside the error text.
  ScreenshotResult failed{2.5, "/s/x.jpg", screenshot_file_name(2.5), false,
                          "Screenshot file not found after generation"};
  EXPECT_EQ(records::to_json(failed),
            R"({"timestamp":2.5,"file_path":"/s/x.jpg","filename":"screenshot_2.5s.jpg","success":false,"error":"Screenshot file not found after generation"})");

  // NaN has no JSON form and is written as null instead of breaking the document. The empty error
  // is also written as null here, unlike the tool call's empty result above, whose key vanishes.
  ScreenshotResult nan_position{std::nan(""), "", "", false, std::nullopt};
  EXPECT_EQ(records::to_json(nan_position),
            R"({"timestamp":null,"file_path":"","filename":"","success":false,"error":null})");

  // The status is written as a lowercase word, and lists of enum values or records need no wrapper
  // record of their own.
  EXPECT_EQ(records::to_json(std::vector<obsidian::NoteWriteStatus>{
                obsidian::NoteWriteStatus::Written, obsidian::NoteWriteStatus::Skipped}),
            R"(["written","skipped"])");
  EXPECT_EQ(records::to_json(std::vector<DirectoryEntry>{}), "[]");
}

TEST(LocalFilesRecords, AgentTypesTable) {
  const auto rows = agent_types();
  // This must stop the test on a mismatch, because the loop below uses the row index to read the
  // expected table, and an extra row would read past its end.
  ASSERT_EQ(rows.size(), 7u);
  // Columns are type, display name, icon, config folder and sessions folder. Rows are matched by
  // position, so a new or moved agent must be changed in the same place here. The cursor icon is
  // two code points, the picture and a variation selector, and both must be kept.
  const char* expected[][5] = {
      {"claude-cli", "Claude Code", "\U0001F916", ".claude", "projects"},
      {"gemini-cli", "Gemini CLI", "\u2728", ".gemini", "tmp"},
      {"codex-cli", "Codex CLI", "\U0001F52E", ".codex", "sessions"},
      {"opencode-cli", "OpenCode", "\U0001F4BB", ".local/share/opencode", "storage/session"},
      {"cursor-cli", "Cursor Agent", "\U0001F5B1\uFE0F", ".cursor", "projects"},
      {"grok-cli", "Grok CLI", "\U0001F680", ".grok", "sessions"},
      {"kimi-cli", "Kimi Code", "\U0001F319", ".kimi-code", "sessions"},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].type);
    EXPECT_EQ(rows[i].type, expected[i][0]);
    EXPECT_EQ(rows[i].display_name, expected[i][1]);
    EXPECT_EQ(rows[i].icon, expected[i][2]);
    EXPECT_EQ(rows[i].config_dir, expected[i][3]);
    EXPECT_EQ(rows[i].sessions_dir, expected[i][4]);
    // The last two columns are not in the table because they follow from the others: the area name
    // equals the display name, and the id wraps the type, so "kimi-cli" gives
    // "__local_kimi-cli__".
    EXPECT_EQ(rows[i].area_name, rows[i].display_name);
    EXPECT_EQ(rows[i].agent_id, std::string("__local_") + expected[i][0] + "__");
  }
  EXPECT_EQ(records::to_json(rows[0]),
            R"({"type":"claude-cli","displayName":"Claude Code","icon":"🤖","configDir":".claude","sessionsDir":"projects","areaName":"Claude Code","agentId":"__local_claude-cli__"})");
}

TEST(LocalFilesRecords, TitlesIdsAndScreenshotNames) {
  const std::string hundred(100, 'a');
  // Each of these characters takes three bytes, so 60 of them are 180 bytes but well under the
  // limit, and 101 of them are 303 bytes but just one character over it. Counting bytes would cut
  // the first and could split a character.
  std::string chinese;
  for (int i = 0; i < 60; ++i) chinese += "字";
  std::string chinese101;
  for (int i = 0; i < 101; ++i) chinese101 += "字";
  // The limit is 100 characters before the dots, so a shortened title is 103 long. Exactly 100
  // stays whole. Two blanks and 100 letters make 102 characters, of which the blanks and 98
  // letters remain.
  struct Case {
    std::string in, out;
  } titles[] = {
      {"", ""},
      {hundred, hundred},
      {hundred + "b", hundred + "..."},
      {"  " + hundred, "  " + std::string(98, 'a') + "..."},  // leading blanks stay
      {chinese, chinese},                                       // 180 bytes, 60 characters
      {chinese101, chinese101.substr(0, 300) + "..."},
  };
  for (const auto& c : titles) EXPECT_EQ(truncate_title(c.in), c.out) << c.in;

  // The id is the role, a dash and the index, with no padding, so ids sort by number only if the
  // number is read out again.
  EXPECT_EQ(agent_message_id("user", 0), "user-0");
  EXPECT_EQ(agent_message_id("model", 17), "model-17");

  // Seconds are rounded to one decimal, not cut: 59.96 becomes 60.0, where cutting would give
  // 59.9. The decimal is written for whole seconds too, and times above a minute stay in seconds.
  // Two shots less than a tenth apart can therefore get the same name, such as 1.0 and 1.04.
  struct Shot {
    double seconds;
    const char* name;
  } shots[] = {{12.5, "screenshot_12.5s.jpg"}, {3, "screenshot_3.0s.jpg"},
               {0, "screenshot_0.0s.jpg"},    {59.96, "screenshot_60.0s.jpg"},
               {1.04, "screenshot_1.0s.jpg"}, {3600.123, "screenshot_3600.1s.jpg"}};
  for (const auto& s : shots) EXPECT_EQ(screenshot_file_name(s.seconds), s.name);
}

TEST(LocalFilesRecords, Rfc3339Texts) {
  // Seconds count from 1970 and may be negative, while nanos always count forward from that
  // second: -1 with 500000000 is half a second before the epoch, 23:59:59.500. The fraction takes
  // 0, 3, 6 or 9 digits, the shortest that loses nothing, so 1000 ns needs six and 100 ns needs
  // nine. Years above 9999 get a plus sign. A year 0000 exists, so the step from 0001 back to
  // -0001 is 731 days, a leap year and a common one.
  struct Case {
    std::int64_t seconds;
    std::uint32_t nanos;
    const char* text;
  } cases[] = {
      {0, 0, "1970-01-01T00:00:00+00:00"},
      {1715097861, 123000000, "2024-05-07T16:04:21.123+00:00"},
      {1715097861, 123456000, "2024-05-07T16:04:21.123456+00:00"},
      {1715097861, 123456789, "2024-05-07T16:04:21.123456789+00:00"},
      {1715097861, 100, "2024-05-07T16:04:21.000000100+00:00"},
      {1715097861, 1000, "2024-05-07T16:04:21.000001+00:00"},
      {-1, 500000000, "1969-12-31T23:59:59.500+00:00"},
      {951782400, 0, "2000-02-29T00:00:00+00:00"},
      {253402300799, 0, "9999-12-31T23:59:59+00:00"},
      {253402300800, 0, "+10000-01-01T00:00:00+00:00"},
      {-62135596800, 0, "0001-01-01T00:00:00+00:00"},
      {-62198755200, 0, "-0001-01-01T00:00:00+00:00"},
      {3833744173323, 7, "+123456-07-08T01:02:03.000000007+00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_rfc3339_utc(c.seconds, c.nanos), c.text);

  using namespace std::chrono;
  // These go through the clock's own time type. The nanosecond case compiles only where
  // system_clock counts nanoseconds, as chrono refuses an implicit conversion that would lose
  // precision.
  EXPECT_EQ(format_rfc3339_utc(system_clock::time_point(milliseconds(1715097861123))),
            "2024-05-07T16:04:21.123+00:00");
  // One nanosecond before the epoch has to be rounded down to second -1 with 999999999 nanos.
  // Plain division rounds toward zero and would give second 0 with a negative fraction.
  EXPECT_EQ(format_rfc3339_utc(system_clock::time_point(nanoseconds(-1))),
            "1969-12-31T23:59:59.999999999+00:00");

  // The millisecond form drops the fraction when it is zero and rounds down below zero: -1 ms is
  // second -1 plus 999 ms.
  EXPECT_EQ(format_rfc3339_utc_ms(1715097861123), "2024-05-07T16:04:21.123+00:00");
  EXPECT_EQ(format_rfc3339_utc_ms(1715097861000), "2024-05-07T16:04:21+00:00");
  EXPECT_EQ(format_rfc3339_utc_ms(-1), "1969-12-31T23:59:59.999+00:00");
  // The largest and smallest counts lie roughly 292 million years from 1970. They yield no text at
  // all instead of a wrapped or clamped date, so callers must handle an empty result.
  EXPECT_EQ(format_rfc3339_utc_ms(std::numeric_limits<std::int64_t>::max()), std::nullopt);
  EXPECT_EQ(format_rfc3339_utc_ms(std::numeric_limits<std::int64_t>::min()), std::nullopt);
}

}  // namespace
