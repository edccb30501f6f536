// The `items` argument of export_timeline as the interface sends it: object
// and array forms, the kind spellings and the error texts.
#include <gtest/gtest.h>

#include "app_core/ffmpeg_ops/records.h"
#include "roundtrip.h"

namespace {

using app_core::ffmpeg_ops::TimelineExportItem;
using records_test::read_arg;

// Passes `items` arguments through read_arg and compares the result with the written list or the
// rejection text. An item may be an object or an array of 8 places, and both forms must give the
// same record. An object may omit the three optional keys, but an array must hold all eight
// places, with null for an unset one. The type is accepted as a string or as a map with a single
// key whose value is null.
TEST(TimelineItemsArgument, ReadsAndRejects) {
  // read_arg adds "error: " itself and the reader supplies the rest, so a row that reads by
  // mistake cannot match.
  const std::string prefix = "error: invalid args `items` for command `export_timeline`: ";
  // Has no braces, so a row can close the object at once or append more keys first.
  const std::string five_keys =
      R"("type":"video","src":"/m/a.mp4","fromSeconds":0,"durationSeconds":5,"startFromSeconds":1)";
  // Shared by the first three rows: optional keys missing, optional keys null, and the array form.
  // Whole numbers gain ".0" on the way out.
  const std::string plain =
      R"([{"type":"video","src":"/m/a.mp4","fromSeconds":0.0,"durationSeconds":5.0,"startFromSeconds":1.0,"playbackRate":null,"decibelAdjustment":null,"includeAudio":null}])";
  struct Case {
    // Rows are joined with + at run time, so they must own their text; a pointer into such a
    // temporary would dangle.
    std::string args;
    std::string expected;
  } cases[] = {
      {R"({"items":[{)" + five_keys + "}]}", plain},
      {R"({"items":[{)" + five_keys +
           R"(,"playbackRate":null,"decibelAdjustment":null,"includeAudio":null,"other":{"x":1}}]})",
       plain},
      {R"({"items":[["video","/m/a.mp4",0,5,1,null,null,null]]})", plain},
      {R"({"items":[{"type":{"audio":null},"src":"","fromSeconds":-1,"durationSeconds":2.5,"startFromSeconds":0,"playbackRate":2,"decibelAdjustment":-6.5,"includeAudio":false,"Src":5}]})",
       R"([{"type":"audio","src":"","fromSeconds":-1.0,"durationSeconds":2.5,"startFromSeconds":0.0,"playbackRate":2.0,"decibelAdjustment":-6.5,"includeAudio":false}])"},
      {R"({"items":[["video","/m/a.mp4",0,5,1,null,null]]})",
       prefix + "invalid length 7, expected struct TimelineExportItem with 8 elements"},
      {R"({"items":[["video","/m/a.mp4",0,5,1,null,null,null,null]]})",
       prefix + "invalid length 9, expected fewer elements in array"},
      {R"({"items":[{"type":"Video","src":"a","fromSeconds":0,"durationSeconds":1,"startFromSeconds":0}]})",
       prefix + "unknown variant `Video`, expected `video` or `audio`"},
      {R"({"items":[{"type":{"audio":1},"src":"a","fromSeconds":0,"durationSeconds":1,"startFromSeconds":0}]})",
       prefix + "invalid type: integer `1`, expected unit"},
      {R"({"items":[{"type":{},"src":"a","fromSeconds":0,"durationSeconds":1,"startFromSeconds":0}]})",
       prefix + "invalid value: map, expected map with a single key"},
      {R"({"items":[{"type":3,"src":"a","fromSeconds":0,"durationSeconds":1,"startFromSeconds":0}]})",
       prefix + "invalid type: integer `3`, expected string or map"},
      {R"({"items":[{"type":"audio","src":null,"fromSeconds":0,"durationSeconds":1,"startFromSeconds":0}]})",
       prefix + "invalid type: null, expected a string"},
      {R"({"items":[{"type":"audio","src":"a","fromSeconds":"0","durationSeconds":1,"startFromSeconds":0}]})",
       prefix + "invalid type: string \"0\", expected f64"},
      {R"({"items":[{"type":"audio","src":"a","fromSeconds":0,"startFromSeconds":0}]})",
       prefix + "missing field `durationSeconds`"},
      {R"({"items":{"type":"audio"}})", prefix + "invalid type: map, expected a sequence"},
      {R"({"items":["x"]})", prefix + "invalid type: string \"x\", expected struct TimelineExportItem"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    // Keys match by exact case: the row with `Src` set to 5 still reads, because that key is
    // ignored as unknown.
    EXPECT_EQ(read_arg<std::vector<TimelineExportItem>>("export_timeline", "items", c.args),
              c.expected);
  }
}

}  // namespace
