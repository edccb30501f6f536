// Relative names that FFmpeg's argument rules could misread, handed to the
// FFprobe commands of the real program (the invoke harness as a child
// process, in the folder that holds them): each command reports on the file
// it was named, never on a neighbour whose name is the same without the
// quotes. Before, `check_audio_stream` on "q.wav" reported on q.wav.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "support/generated_media.h"
#include "support/invoke_session.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

TEST(QuotedNames, EveryFfprobeCommandReadsTheFileItWasNamed) {
  test_support::TempDir dir("velmora-quoted-names");
  const fs::path work = dir / "work";
  fs::create_directories(work);
  // "q.wav" holds a picture of 1 s and no sound; q.wav beside it, 3 s of sound.
  ASSERT_TRUE(test_support::make_media({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=1", "-c:v",
                                        "libx264", "-preset", "ultrafast", "-f", "mp4", (work / "\"q.wav\"").string()}));
  ASSERT_TRUE(test_support::make_media({"-f", "lavfi", "-i", "sine=frequency=440:duration=3", (work / "q.wav").string()}));
  ASSERT_TRUE(test_support::make_media({"-f", "lavfi", "-i", "sine=frequency=440:duration=2", (work / "-a.wav").string()}));
  ASSERT_TRUE(test_support::make_media({"-f", "lavfi", "-i", "sine=frequency=440:duration=2", (work / "s:b.wav").string()}));
  const struct {
    const char* command;
    const char* name;
    std::optional<bool> audio;     // check_audio_stream's answer
    std::optional<double> seconds;  // get_media_duration's answer
  } cases[] = {
      {"check_audio_stream", "\"q.wav\"", false, std::nullopt},
      {"check_audio_stream", "q.wav", true, std::nullopt},
      {"check_audio_stream", "-a.wav", true, std::nullopt},
      {"check_audio_stream", "s:b.wav", true, std::nullopt},
      {"get_media_duration", "\"q.wav\"", std::nullopt, 1.0},
      {"get_media_duration", "q.wav", std::nullopt, 3.0},
      {"get_media_duration", "-a.wav", std::nullopt, 2.0},
  };
  test_support::InvokeOptions options;
  options.working_dir = work;
  test_support::InvokeSession invoke(VELMORA_INVOKE_PROGRAM, dir / "home", options);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.name);
    const Json reply = invoke.call(c.command, {{"filePath", c.name}});
    ASSERT_TRUE(reply.contains("ok")) << reply.dump();
    if (c.audio) {
      EXPECT_EQ(reply["ok"], *c.audio);
    }
    if (c.seconds) {
      EXPECT_NEAR(reply["ok"].get<double>(), *c.seconds, 0.1);
    }
  }
  EXPECT_EQ(invoke.finish(), 0) << invoke.stderr_text();
}

}  // namespace
