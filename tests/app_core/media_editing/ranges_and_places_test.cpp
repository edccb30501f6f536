// The ranges a segment export cuts and the places a timeline keeps, over
// the sources users bring, with the real FFmpeg: a source whose container
// states no length (a WebM written to a pipe, as a browser records it; a
// Matroska file written live), an MPEG-TS whose key frames lie ten seconds
// apart, and a clip whose sound outlasts its picture. Each result is read
// back stream by stream and frame by frame.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app_core/lib/dispatch.h"
#include "shell/headless.h"
#include "support/dispatch_call.h"
#include "support/frame_counter.h"
#include "support/generated_media.h"
#include "support/headless_dispatch.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using test_support::make_media;
using test_support::packet_span;

namespace {

class Places : public test_support::HeadlessDispatchTest {
 protected:
  Places() : HeadlessDispatchTest("velmora-places", std::chrono::seconds(300)) {}
  fs::path dir() const { return home_.path(); }
};

// `seconds` of counted frames (10 a second, a key frame every `gop`) with a
// tone, in the container `out` names or the format `format` gives, written
// to a pipe when `piped` (no length in its header, no index).
bool make_counted_source(const fs::path& out, double seconds, int gop, const std::string& format, bool piped) {
  const std::string d = std::to_string(seconds);
  const std::string picture = "nullsrc=s=" + std::to_string(test_support::kCounterWidth) + "x" +
                              std::to_string(test_support::kCounterHeight) + ":r=10:d=" + d +
                              ",format=yuv420p,geq=lum='if(mod(floor(N/pow(2,floor(X/20))),2),235,16)':cb=128:cr=128";
  const bool webm = format == "webm";
  std::string line = "ffmpeg -nostdin -v error -y -f lavfi -i \"" + picture + "\" -f lavfi -i 'sine=duration=" + d +
                     "' -c:v " + (webm ? "libvpx -deadline realtime -cpu-used 8 -b:v 300k" : "libx264 -preset ultrafast") +
                     " -g " + std::to_string(gop) + " -keyint_min " + std::to_string(gop) + " -sc_threshold 0" +
                     " -c:a " + (webm ? "libopus" : "aac") + " -f " + format;
  line += piped ? " - > '" + out.string() + "'" : " '" + out.string() + "'";
  test_support::command_output(line + " 2>&1");
  return fs::exists(out) && fs::file_size(out) > 0;
}

// The container's own length, as FFprobe states it (none: it states none).
std::optional<double> stated_length(const fs::path& file) { return test_support::media_duration(file.string()); }

}  // namespace

// A range past the end of a source that states no length ends with the
// source's own streams, one range and several; a range in the last group of
// pictures of an MPEG-TS whose key frames lie ten seconds apart holds its
// picture, frame for frame, as the source shows it.
TEST_F(Places, SegmentsEndWithTheSourcesStreamsAndHoldTheirPicture) {
  const fs::path webm = dir() / "browser.webm", mkv = dir() / "live.mkv", ts = dir() / "sparse.ts";
  ASSERT_TRUE(make_counted_source(webm, 12, 30, "webm", true));
  ASSERT_TRUE(make_counted_source(mkv, 12, 30, "matroska", true));
  ASSERT_TRUE(make_counted_source(ts, 60, 100, "mpegts", false));
  // The fixtures are what they stand for.
  ASSERT_FALSE(stated_length(webm));
  ASSERT_FALSE(stated_length(mkv));
  struct Case {
    std::string name;
    fs::path source;
    std::vector<std::pair<double, double>> ranges;
    std::vector<int> frames;  // the source's frames the result holds, in order
  };
  auto frames = [](std::vector<std::pair<int, int>> runs) {
    std::vector<int> all;
    for (auto [first, last] : runs) {
      auto run = test_support::frame_run(first, last);
      all.insert(all.end(), run.begin(), run.end());
    }
    return all;
  };
  const Case cases[] = {
      {"a streamed WebM past its end", webm, {{1, 99}}, frames({{10, 119}})},
      {"a live MKV past its end", mkv, {{1, 99}}, frames({{10, 119}})},
      {"a streamed WebM, two ranges, the last past its end", webm, {{1, 3}, {5, 99}}, frames({{10, 29}, {50, 119}})},
      {"an MPEG-TS range in its last group of pictures", ts, {{52, 55}}, frames({{520, 549}})},
      {"an MPEG-TS, two ranges between its key frames", ts, {{33, 35}, {52, 55}}, frames({{330, 349}, {520, 549}})},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json segments = Json::array();
    for (auto [from, to] : c.ranges) segments.push_back({{"start", from}, {"end", to}});
    const std::string name = "cut" + std::to_string(n++) + ".mp4";
    const Json answer = call("export_video_segments", {{"videoPath", c.source.string()}, {"segments", segments},
                                                       {"outputFileName", name}, {"outputDir", dir().string()}});
    ASSERT_TRUE(answer.contains("ok")) << answer.dump();
    const fs::path out = dir() / name;
    const double length = static_cast<double>(c.frames.size()) / 10;
    const auto picture = packet_span(out.string(), "v"), sound = packet_span(out.string(), "a");
    ASSERT_TRUE(picture) << "no picture in " << out;
    ASSERT_TRUE(sound) << "no sound in " << out;
    EXPECT_NEAR(*picture, length, 0.15);
    EXPECT_NEAR(*sound, length, 0.15);
    EXPECT_EQ(test_support::counted_frames(out), c.frames);
  }
  // A copy of that MPEG-TS cut 5 s in: its sound starts at once, its
  // picture at the next key frame, 5 s later. A range before the picture
  // and one across its start keep all their sound.
  const fs::path late = dir() / "late picture.ts";
  ASSERT_TRUE(make_media({"-ss", "5", "-i", ts.string(), "-t", "20", "-c", "copy", late.string()}));
  const Json answer = call("export_video_segments",
                           {{"videoPath", late.string()}, {"segments", {{{"start", 1}, {"end", 3}}, {{"start", 4}, {"end", 9}}}},
                            {"outputFileName", "late.mp4"}, {"outputDir", dir().string()}});
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  EXPECT_NEAR(packet_span((dir() / "late.mp4").string(), "a").value_or(0), 7.0, 0.15);
}

// A clip whose picture (4 s) is shorter than its sound (8 s), placed at 0
// for 8 s, then a blue clip of 3 s at 8: every clip keeps its place. The
// first clip's last frame is held to its end, the blue one plays from 8 s,
// and picture and sound both last the 11 s of the timeline. A clip whose
// range holds no picture at all is black for its length, and sound that
// ends before the timeline does is followed by silence to its end.
TEST_F(Places, TimelineClipsKeepTheirPlacesWhenAPictureEndsEarly) {
  const fs::path colours = dir() / "colours.mp4", short_picture = dir() / "short picture.mp4", blue = dir() / "blue.mp4";
  test_support::make_colour_video(colours);  // red, green, blue, white: a second each
  ASSERT_TRUE(make_media({"-i", colours.string(), "-f", "lavfi", "-i", "sine=duration=8", "-map", "0:v", "-map", "1:a",
                          "-c:v", "copy", "-c:a", "aac", short_picture.string()}));
  ASSERT_TRUE(make_media({"-f", "lavfi", "-i", "color=blue:s=64x48:r=10:d=3", "-f", "lavfi", "-i",
                          "sine=frequency=880:duration=3", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac",
                          blue.string()}));
  ASSERT_NEAR(packet_span(short_picture.string(), "v").value_or(0), 4.0, 0.05);
  ASSERT_NEAR(packet_span(short_picture.string(), "a").value_or(0), 8.0, 0.05);
  auto clip = [](const fs::path& src, double from, double length, double start_from) {
    return Json{{"type", "video"}, {"src", src.string()}, {"fromSeconds", from}, {"durationSeconds", length},
                {"startFromSeconds", start_from}};
  };
  struct Case {
    std::string name;
    Json items;
    double length;
    std::vector<std::pair<double, std::string>> colours;  // a moment and what it shows
  };
  const Case cases[] = {
      {"a short picture, then a clip",
       Json::array({clip(short_picture, 0, 8, 0), clip(blue, 8, 3, 0)}),
       11,
       {{0.5, "red"}, {3.5, "white"}, {5.0, "white"}, {7.8, "white"}, {8.5, "blue"}, {10.5, "blue"}}},
      {"a range past the picture's end, then a clip",
       Json::array({clip(short_picture, 0, 3, 5), clip(blue, 3, 3, 0)}),
       6,
       {{1.5, "0 0 0"}, {3.5, "blue"}, {5.5, "blue"}}},
      {"a clip, then a range with a second of sound and no picture",
       Json::array({clip(blue, 0, 3, 0), clip(short_picture, 3, 4, 7)}),
       7,
       {{1.5, "blue"}, {5.0, "0 0 0"}}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "timeline" + std::to_string(n++) + ".mp4";
    const Json answer = call("export_timeline", {{"fps", 10}, {"compositionWidth", 64}, {"compositionHeight", 48},
                                                 {"items", c.items}, {"outputFileName", name},
                                                 {"outputDir", dir().string()}});
    ASSERT_TRUE(answer.contains("ok")) << answer.dump();
    const fs::path out = dir() / name;
    EXPECT_NEAR(packet_span(out.string(), "v").value_or(0), c.length, 0.15);
    EXPECT_NEAR(packet_span(out.string(), "a").value_or(0), c.length, 0.15);
    for (const auto& [at, colour] : c.colours) {
      const fs::path still = dir() / "still.png";
      test_support::command_output("ffmpeg -nostdin -v error -y -ss " + std::to_string(at) + " -i '" + out.string() +
                                   "' -frames:v 1 '" + still.string() + "' 2>&1");
      EXPECT_EQ(test_support::picture_colour(still), colour) << "at " << at << " s";
      fs::remove(still);
    }
  }
}
