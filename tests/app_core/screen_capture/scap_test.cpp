// The native capture commands: one table of calls and their exact answers,
// through the dispatch, before and while the FFmpeg recorder records.
#include <gtest/gtest.h>

#include "capture_app.h"

using namespace capture_test;

namespace {

// Both texts are compared as whole JSON answers further down, so a single changed character fails
// every row that uses them.
const std::string kScreen = "Screen capture is not supported on this platform yet (scap compatibility issue)";
const std::string kAudio = "Audio recording via scap is only supported on macOS yet";

// Builds the complete answer for a `config` that cannot be read; `message` is just the inner
// reason. With "invalid length 3, expected a tuple of size 4" the result ends in exactly that text
// after the command name and a colon.
std::string reader_error(const std::string& command, const std::string& message) {
  return "invalid args `config` for command `" + command + "`: " + message;
}

TEST(ScapCommands, AnswerTheirFixedResultsAndReadConfigsStrictly) {
  // The lengths pin the expected texts themselves, so an accidental edit of a literal stops the
  // test here instead of showing up as a puzzling mismatch in the table.
  ASSERT_EQ(kScreen.size(), 79u);
  ASSERT_EQ(kAudio.size(), 55u);
  test_support::TempDir dir;
  CaptureApp capture(dir / "home");
  // The comparison covers the whole object: `output_path` and `target_name` have to be present as
  // null, and leaving them out would not match.
  const Json idle_screen{{"ok",
                          {{"is_recording", false},
                           {"output_path", nullptr},
                           {"duration_seconds", 0},
                           {"frame_count", 0},
                           {"target_name", nullptr}}}};
  const Json idle_audio{{"ok", {{"is_recording", false}, {"output_path", nullptr}, {"duration_seconds", 0}}}};
  // The rows show that `config` is read before the fixed refusal is given. A readable one, even
  // with an unknown field or given as the array `[7, "window"]`, gets `kScreen`, while a
  // fractional `fps` gets the reader's error. Null is accepted for `target_id` but refused for the
  // audio `output_dir`. The two status rows come last, so they also show that the start calls
  // before them left both recorders idle.
  struct Case {
    std::string command;
    Json args;
    Json answer;
  } cases[] = {
      {"scap_is_supported", Json::object(), {{"ok", false}}},
      {"scap_check_permission", Json::object(), {{"ok", false}}},
      {"scap_request_permission", Json::object(), {{"ok", false}}},
      {"scap_get_targets", Json::object(), {{"error", kScreen}}},
      {"scap_stop_recording", Json::object(), {{"error", kScreen}}},
      {"scap_stop_audio_recording", Json::object(), {{"error", kAudio}}},
      {"scap_start_recording", {{"config", Json::object()}}, {{"error", kScreen}}},
      {"scap_start_recording", {{"config", {{"not_a_field", 1}}}}, {{"error", kScreen}}},
      {"scap_start_recording", {{"config", {{"crop_area", {0, 0, 10, 10}}, {"target_id", nullptr}}}}, {{"error", kScreen}}},
      {"scap_start_recording", {{"config", Json::array({7, "window"})}}, {{"error", kScreen}}},
      {"scap_start_recording", Json::object(),
       {{"error", reader_error("scap_start_recording", "command scap_start_recording missing required key config")}}},
      {"scap_start_recording", {{"config", {{"fps", 30.5}}}},
       {{"error", reader_error("scap_start_recording", "invalid type: floating point `30.5`, expected u32")}}},
      {"scap_start_recording", {{"config", {{"fps", -1}}}},
       {{"error", reader_error("scap_start_recording", "invalid value: integer `-1`, expected u32")}}},
      {"scap_start_recording", {{"config", {{"crop_area", {1, 2, 3}}}}},
       {{"error", reader_error("scap_start_recording", "invalid length 3, expected a tuple of size 4")}}},
      {"scap_start_recording", {{"config", {{"record_microphone", "yes"}}}},
       {{"error", reader_error("scap_start_recording", "invalid type: string \"yes\", expected a boolean")}}},
      {"scap_start_recording", {{"config", "display"}},
       {{"error", reader_error("scap_start_recording", "invalid type: string \"display\", expected struct ScapRecordingConfig")}}},
      {"scap_start_audio_recording", {{"config", Json::object()}}, {{"error", kAudio}}},
      {"scap_start_audio_recording", {{"config", {{"output_dir", nullptr}}}},
       {{"error", reader_error("scap_start_audio_recording", "invalid type: null, expected a string")}}},
      {"scap_get_status", Json::object(), idle_screen},
      {"scap_get_audio_status", Json::object(), idle_audio},
  };
  // Many rows share a command name, so the arguments are printed too to tell which one failed.
  for (const auto& c : cases) EXPECT_EQ(capture.call(c.command, c.args), c.answer) << c.command << " " << c.args.dump();
}

}  // namespace
