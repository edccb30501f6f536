// Command-line install and upload event records: every key every time,
// nested status objects, null for absent messages and notes.
#include <gtest/gtest.h>

#include "app_core/r2_upload/records.h"
#include "app_core/cli_shim_records.h"
#include "roundtrip.h"

namespace {

using namespace app_core;
using records_test::round_trip;
using records_test::RoundTripCase;

// Checks that install and upload records write all their keys, first by reading JSON text and
// writing it back, then by writing records built in code. The round trip rows run through the
// shared helper, which compares the whole output. The second test shows which values the install
// records start with and how special characters in messages are written.
TEST(UploadInstallRecords, RoundTripFromFixtureJson) {
  // The literals are raw, so each doubled backslash is a JSON escape for a single one in the path,
  // and the writer must put the escape back. A `note` or `message` missing from the input returns
  // as null.
  const RoundTripCase cases[] = {
      {"status without note", round_trip<setup::CliInstallStatus>(),
       R"({"installed":true,"command":"velm","shimPath":"C:\\Users\\a\\AppData\\Local\\Microsoft\\WindowsApps\\velm.cmd","inPath":true,"method":"windows-apps-alias","supported":true})",
       R"({"installed":true,"command":"velm","shimPath":"C:\\Users\\a\\AppData\\Local\\Microsoft\\WindowsApps\\velm.cmd","inPath":true,"method":"windows-apps-alias","supported":true,"note":null})"},
      {"failed install keeps the full nested status", round_trip<setup::CliInstallResult>(),
       R"({"success":false,"status":{"installed":false,"command":"velm","shimPath":"","inPath":false,"method":"windows-apps-alias","supported":true,"note":"LOCALAPPDATA env var not set"},"message":"LOCALAPPDATA env var not set"})",
       R"({"success":false,"status":{"installed":false,"command":"velm","shimPath":"","inPath":false,"method":"windows-apps-alias","supported":true,"note":"LOCALAPPDATA env var not set"},"message":"LOCALAPPDATA env var not set"})"},
      {"upload progress", round_trip<r2_upload::UploadProgressPayload>(),
       R"({"taskId":"t1","uploadedBytes":65536,"totalBytes":1048576})",
       R"({"taskId":"t1","uploadedBytes":65536,"totalBytes":1048576})"},
      {"upload done", round_trip<r2_upload::UploadTaskMessage>(), R"({"taskId":"t1"})",
       R"({"taskId":"t1","message":null})"},
      {"upload error", round_trip<r2_upload::UploadTaskMessage>(),
       R"({"taskId":"t1","message":"PUT rejected 403 Forbidden: <Error/>"})",
       R"({"taskId":"t1","message":"PUT rejected 403 Forbidden: <Error/>"})"},
  };
  records_test::expect_round_trips(cases);
}

// Only the message is set, so the rest shows the starting values: `supported` begins as true, the
// other flags as false. The line breaks in the message must come out as the two characters \n.
TEST(UploadInstallRecords, DefaultResultWritesEverything) {
  setup::CliInstallResult result;
  result.message = "Both install locations failed.\nLayer 1: a\nLayer 2 (mkdir): b";
  EXPECT_EQ(records::to_json(result),
            R"({"success":false,"status":{"installed":false,"command":"","shimPath":"","inPath":false,"method":"","supported":true,"note":null},"message":"Both install locations failed.\nLayer 1: a\nLayer 2 (mkdir): b"})");
  setup::CliInstallStatus status;
  status.note = "WindowsApps directory is not in PATH — restart your terminal or sign out and back in";
  EXPECT_NE(records::to_json(status).find(R"("note":"WindowsApps directory is not in PATH — restart)"),
            std::string::npos);
}

}  // namespace
