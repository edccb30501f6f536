// Command-argument reading: the rejection texts the interface receives.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "sample_records.h"

namespace {

using records::Json;
using namespace sample;

// Parses `args`, reads the argument `key` as T and folds the outcome into one string, "ok" or the
// rejection text, so tables can compare reads of different types as plain strings. T must be named
// by the caller because no parameter mentions it. `args` has to be well-formed JSON: a malformed
// text throws from the parse and never reaches the reading rules.
template <class T>
std::string arg_error(std::string_view command, std::string_view args, std::string_view key,
                      records::IntName names = records::IntName::Natural) {
  const Json value = Json::parse(args);
  auto r = records::Args(command, value).get<T>(key, names);
  return r ? "ok" : r.error();
}

// The expected texts are compared whole, since callers receive them verbatim. A rejection is a
// fixed prefix naming argument and command, followed by the reason the value reader gave.
TEST(CommandArgs, RejectionTexts) {
  // Holds finished strings, not inputs, because T differs from row to row and is settled when the
  // row calls arg_error.
  struct Case {
    std::string actual;
    std::string expected;
  };
  // An absent argument and an absent member inside an argument have different reasons: "missing
  // required key config" against "missing field `isAudio`". For "plugin:llm|llm_cancel" the text
  // says only `llm_cancel`, so the part up to the bar is dropped. IntName::Usize changes the name
  // printed for a uint64_t from u64 to usize. Since the values are parsed beforehand, no reason
  // ends with a line and column.
  const std::vector<Case> cases = {
      {arg_error<BurnSubtitlesOptions>("burn_subtitles", R"({"options": {"isVertical": true}})", "options"),
       "invalid args `options` for command `burn_subtitles`: missing field `isAudio`"},
      {arg_error<SlideDetectionConfig>("detect_slide_transitions", R"({})", "config"),
       "invalid args `config` for command `detect_slide_transitions`: command detect_slide_transitions "
       "missing required key config"},
      {arg_error<BurnSubtitlesOptions>("burn_subtitles", R"({"options": "fast"})", "options"),
       "invalid args `options` for command `burn_subtitles`: invalid type: string \"fast\", expected struct "
       "BurnSubtitlesOptions"},
      {arg_error<BurnSubtitlesOptions>("burn_subtitles", R"({"options": null})", "options"),
       "invalid args `options` for command `burn_subtitles`: invalid type: null, expected struct "
       "BurnSubtitlesOptions"},
      {arg_error<std::vector<TimelineExportItem>>("export_timeline", R"({"items": {"type": "video"}})", "items"),
       "invalid args `items` for command `export_timeline`: invalid type: map, expected a sequence"},
      {arg_error<std::vector<TimelineExportItem>>(
           "export_timeline", R"({"items": [{"type": "image", "src": "a", "fromSeconds": 0}]})", "items"),
       "invalid args `items` for command `export_timeline`: unknown variant `image`, expected `video` or `audio`"},
      {arg_error<std::vector<TimelineExportItem>>("export_timeline",
                                                  R"({"items": [["video", "a", 0, null, 5]]})", "items"),
       "invalid args `items` for command `export_timeline`: invalid length 5, expected fewer elements in array"},
      {arg_error<LlmCancelArgs>("plugin:llm|llm_cancel", R"({"args": {}})", "args"),
       "invalid args `args` for command `llm_cancel`: missing field `requestId`"},
      {arg_error<uint64_t>("stt_x", R"({"numSpeakers": -1})", "numSpeakers", records::IntName::Usize),
       "invalid args `numSpeakers` for command `stt_x`: invalid value: integer `-1`, expected usize"},
      {arg_error<uint32_t>("set_fps", R"({"fps": "30"})", "fps"),
       "invalid args `fps` for command `set_fps`: invalid type: string \"30\", expected u32"},
      {arg_error<std::optional<std::string>>("ocr_image", R"({"region": 5})", "region"),
       "invalid args `region` for command `ocr_image`: invalid type: integer `5`, expected a string"},
      {arg_error<std::vector<std::array<float, 2>>>("local_batch_diarize", R"({"segments": [[1, 2], [3]]})",
                                                    "segments"),
       "invalid args `segments` for command `local_batch_diarize`: invalid length 1, expected a tuple of size 2"},
      {arg_error<std::vector<std::array<float, 2>>>("local_batch_diarize", R"({"segments": [{"a": 1}]})",
                                                    "segments"),
       "invalid args `segments` for command `local_batch_diarize`: invalid type: map, expected a tuple of size 2"},
      // arguments of a call whose value is not an object are all missing
      {arg_error<std::string>("open_path", R"([1, 2])", "path"),
       "invalid args `path` for command `open_path`: command open_path missing required key path"},
      // keys are matched exactly
      {arg_error<std::string>("open_path", R"({"Path": "/x"})", "path"),
       "invalid args `path` for command `open_path`: command open_path missing required key path"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE("case " + std::to_string(i));
    EXPECT_EQ(cases[i].actual, cases[i].expected);
  }
}

// The arguments object is a level of its own: an argument's value nests one
// level less than a value on its own, for ordered and plain values alike.
TEST(CommandArgs, ArgumentsObjectCountsTowardsTheNestingLimit) {
  // Builds n nested arrays, the innermost empty: arrays(3) is "[[[]]]".
  const auto arrays = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  const std::string refused = "invalid args `record` for command `local_history_put`: recursion limit exceeded";
  struct Case {
    std::string args;
    std::string expected;
  };
  // A read accepts 127 levels in total and the arguments object takes the first. So 126 arrays fit
  // (1 + 126 = 127) and 127 do not. With an inner object the budget shrinks once more: 1 + 1 + 125
  // = 127 is read, 1 + 1 + 126 = 128 is refused.
  const std::vector<Case> cases = {
      {R"({"record":)" + arrays(126) + "}", "ok"},
      {R"({"record":)" + arrays(127) + "}", refused},
      {R"({"record":{"a":)" + arrays(125) + "}}", "ok"},
      {R"({"record":{"a":)" + arrays(126) + "}}", refused},
  };
  for (const auto& c : cases) {
    // Twenty characters show whether the value starts as an array or an object without printing
    // hundreds of brackets.
    SCOPED_TRACE(c.args.substr(0, 20));
    EXPECT_EQ(arg_error<records::JsonValue>("local_history_put", c.args, "record"), c.expected);
    // The same text goes through the library's default JSON type as well, because that type takes
    // its own path into Args and must spend the arguments object's level too.
    const nlohmann::json plain = nlohmann::json::parse(c.args);
    auto r = records::Args("local_history_put", plain).get<records::JsonValue>("record");
    EXPECT_EQ(r ? "ok" : r.error(), c.expected);
  }
}

// Absence can arrive as a null, as a missing key read by get_optional, or as a missing key read by
// get with an optional type. All three succeed with an empty value instead of a rejection.
TEST(CommandArgs, OptionalArgumentsAndValues) {
  const Json call = Json::parse(
      R"({"videoPath": "/v.mp4", "modelId": null, "options": {"isAudio": true}, "unused": [1, {"x": 2}]})");
  records::Args args("burn_subtitles", call);
  EXPECT_EQ(args.command(), "burn_subtitles");
  EXPECT_EQ(*args.get<std::string>("videoPath"), "/v.mp4");
  // Two layers are involved: the outer result says whether the read succeeded, and the arrow
  // reaches the inner optional, which is empty here.
  EXPECT_FALSE(args.get_optional<std::string>("modelId")->has_value());
  EXPECT_FALSE(args.get_optional<std::string>("missing")->has_value());
  EXPECT_FALSE(args.get<std::optional<BurnSubtitlesOptions>>("nothing")->has_value());
  auto options = args.get<BurnSubtitlesOptions>("options");
  // Stops the test on failure, because the lines below dereference the result.
  ASSERT_TRUE(options) << options.error();
  EXPECT_TRUE(options->is_audio);
  // The call leaves this member out, so the value comes from its default.
  EXPECT_FALSE(options->overwrite);
}

// With a bytes payload there is no JSON to look in, so even get_optional fails. Reporting "absent"
// instead would hide that the argument could not be looked up at all.
TEST(CommandArgs, BytesPayloadFailsEveryArgument) {
  auto args = records::Args::bytes_payload("plugin:fs|read_file_bytes");
  EXPECT_TRUE(args.has_bytes_payload());
  const std::string expected =
      "invalid args `path` for command `read_file_bytes`: command read_file_bytes expected a value for key "
      "path but the IPC call used a bytes payload";
  EXPECT_EQ(args.get<std::string>("path").error(), expected);
  EXPECT_EQ(args.get_optional<std::string>("path").error(), expected);
}

// Records and arguments are read here from the library's default JSON type, then from a value
// assembled in code, whose integers can be stored differently from parsed ones.
TEST(CommandArgs, OrderedAndPlainJsonValuesReadAlike) {
  const nlohmann::json plain = nlohmann::json::parse(R"({"name": "a", "embedding": [1, 2]})");
  auto speaker = records::from_json<KnownSpeaker>(plain);
  ASSERT_TRUE(speaker);
  EXPECT_EQ(speaker->embedding.size(), 2u);
  // The first speaker is complete; the second is in array form with one element of two, so the
  // whole list fails on "invalid length 1".
  const nlohmann::json call = nlohmann::json::parse(R"({"known": [{"name": "a", "embedding": [1]}, ["b"]]})");
  records::Args args("local_batch_match_speakers", call);
  EXPECT_FALSE(args.has_bytes_payload());
  EXPECT_EQ(args.get<std::vector<KnownSpeaker>>("known").error(),
            "invalid args `known` for command `local_batch_match_speakers`: invalid length 1, expected struct "
            "KnownSpeaker with 2 elements");
  EXPECT_EQ(args.get<double>("threshold").error(),
            "invalid args `threshold` for command `local_batch_match_speakers`: command local_batch_match_speakers "
            "missing required key threshold");
  // values built by code (signed integers that are not negative) read as unsigned
  Json built = Json::object();
  // Parsing the text 25 stores an unsigned number, while assigning an int64_t stores a signed one.
  // The unsigned field must accept both as long as the value is not negative.
  built["fps"] = static_cast<int64_t>(25);
  EXPECT_EQ(records::from_json<RecordingConfig>(built)->fps, 25u);
}

}  // namespace
