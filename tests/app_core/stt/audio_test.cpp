// Media files to 16 kHz samples with the real FFmpeg.
#include <gtest/gtest.h>

#include <thread>

#include "app_core/stt/audio.h"
#include "app_core/stt/segments.h"
#include "platform/process.h"
#include "support/generated_media.h"
#include "support/temp_dir.h"

using namespace app_core::stt;
using test_support::TempDir;
using test_support::write_file;
namespace fs = std::filesystem;

namespace {

// Puts the shared options before the caller's arguments: errors are the only log output, and an
// existing output file is overwritten without a prompt. False covers both a run that gave no
// result within the 60 s limit and an exit status other than success, so callers assert on it
// before using the file.
bool make_media(std::vector<std::string> args) {
  args.insert(args.begin(), {"ffmpeg", "-v", "error", "-y"});
  auto run = platform::run_captured(args, {}, std::chrono::seconds(60));
  return run && run->status.success();
}

// Member order matters: `places` is initialised from `t`, so `t` has to be declared first, and it
// is then also destroyed last. The context and the places name the same data folder.
struct Fixture {
  TempDir t;
  app_core::ffmpeg::ToolContext ctx;
  ModelPlaces places{t / "data", {}, t / "home"};
  Fixture() { ctx.app_data_dir = t / "data"; }
};

}  // namespace

TEST(SttAudio, PathChecks) {
  TempDir t;
  write_file(t / "a.wav", "x");
  struct Case {
    std::string path;
    std::string error;
  };
  // Blanks are trimmed before the checks and the message quotes the trimmed text, so "
  // media/talk.mp3 " is reported without its spaces. "C:talk.mp3" has a colon but no leading
  // separator and counts as relative.
  const Case cases[] = {
      {"", "媒体文件路径为空"},
      {"   ", "媒体文件路径为空"},
      {"\t\n", "媒体文件路径为空"},
      {"talk.mp3", "需要文件的绝对路径才能打开（收到: talk.mp3）"},
      {" media/talk.mp3 ", "需要文件的绝对路径才能打开（收到: media/talk.mp3）"},
      {"C:talk.mp3", "需要文件的绝对路径才能打开（收到: C:talk.mp3）"},
      {(t / "missing.mp3").string(), "找不到媒体文件: " + (t / "missing.mp3").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(validate_media_path(c.path).error(), c.error);
  }
  // On success the caller gets the trimmed path back and should go on with that one, not with its
  // own input.
  EXPECT_EQ(*validate_media_path("  " + (t / "a.wav").string() + " "), (t / "a.wav").string());
  EXPECT_EQ(*validate_media_path(t.path().string()), t.path().string());  // a folder passes here
}

// The markers are looked for anywhere in FFmpeg's output, whatever its case. Text with neither
// marker must stay an ordinary failure, or a corrupt file would be reported as one without sound.
TEST(SttAudio, NoStreamMarkersIgnoreCase) {
  EXPECT_TRUE(is_no_stream_error("Output file #0 does not contain any stream"));
  EXPECT_TRUE(is_no_stream_error("STREAM MAP '0:a' MATCHES NO STREAMS."));
  EXPECT_FALSE(is_no_stream_error("Invalid data found when processing input"));
}

TEST(SttAudio, ConvertsToMonoSixteenKilohertzAndLeavesNoFile) {
  Fixture f;
  // The name holds spaces and an "-i": if it were split into words, FFmpeg would take part of it
  // for an option. It has to travel as one argument.
  const fs::path in = f.t / "tone -i name.m4a";
  // Stereo at 44.1 kHz, so the conversion has to both mix down and resample.
  ASSERT_TRUE(make_media({"-f", "lavfi", "-i", "sine=frequency=440:duration=3:sample_rate=44100", "-ac", "2",
                          "-c:a", "aac", in.string()}));
  auto audio = convert_to_wav(f.ctx, f.places, " " + in.string() + " ", "_stt_temp_1.wav");
  ASSERT_TRUE(audio) << audio.error();
  EXPECT_EQ(audio->sample_rate, 16000);
  // 3 s at 16000 samples per second is 48000. The tolerance of 1600 samples is 0.1 s and leaves
  // room for the padding AAC adds.
  EXPECT_NEAR(static_cast<double>(audio->samples.size()), 48000.0, 1600.0);
  // The peak shows the scale of the samples: near zero would be silence, and above 1.0 would mean
  // integer values that were not divided down.
  float peak = 0;
  for (float s : audio->samples) peak = std::max(peak, std::abs(s));
  EXPECT_GT(peak, 0.05f);
  EXPECT_LE(peak, 1.0f);
  // is_empty throws on a missing folder, so this also needs the conversion to have created
  // stt-models, not just to have removed its WAV from it.
  EXPECT_TRUE(fs::is_empty(f.t / "data" / "stt-models"));
}

TEST(SttAudio, FailuresNameTheirCause) {
  Fixture f;
  const fs::path video = f.t / "video only.mp4";
  ASSERT_TRUE(make_media({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=5:duration=1", "-c:v", "mpeg4", video.string()}));
  write_file(f.t / "corrupt.mp3", "this is not media at all");
  const std::string padded = "  " + video.string() + "  ";
  // This error repeats the path exactly as the caller gave it, blanks included, unlike the
  // messages of validate_media_path.
  EXPECT_EQ(convert_to_wav(f.ctx, f.places, padded, "a.wav").error(), "NoAudioTrack: " + padded);
  auto corrupt = convert_to_wav(f.ctx, f.places, (f.t / "corrupt.mp3").string(), "b.wav");
  ASSERT_FALSE(corrupt);
  // What follows the prefix is FFmpeg's own text, so the test pins just the prefix and that no
  // line break trails it. rfind with position 0 is a starts-with test.
  EXPECT_EQ(corrupt.error().rfind("FFmpeg audio conversion failed: ", 0), 0u) << corrupt.error();
  EXPECT_NE(corrupt.error().back(), '\n');
  // A folder gets through the path check, so it is the conversion step that has to refuse it.
  auto folder = convert_to_wav(f.ctx, f.places, f.t.path().string(), "c.wav");
  EXPECT_EQ(folder.error().rfind("FFmpeg audio conversion failed: ", 0), 0u);
  // The same video has no sound either, yet the missing data folder is what gets reported: that
  // check comes before FFmpeg's verdict.
  EXPECT_EQ(convert_to_wav(f.ctx, ModelPlaces{}, video.string(), "d.wav").error().rfind("Failed to get app data dir: ", 0), 0u);
}

TEST(SttAudio, ConcurrentConversionsKeepTheirOwnAudio) {
  Fixture f;
  const fs::path one = f.t / "one.wav", three = f.t / "three.wav";
  ASSERT_TRUE(make_media({"-f", "lavfi", "-i", "sine=duration=1", one.string()}));
  ASSERT_TRUE(make_media({"-f", "lavfi", "-i", "sine=duration=3", three.string()}));
  // Each thread fills its own optional, and both are read after the joins, so no lock is needed.
  // The jobs share the context and the folder but not the WAV name; the lengths of 1 s and 3 s
  // would reveal a mix-up.
  std::optional<runtime::Result<DecodedAudio>> a, b;
  std::thread ta([&] { a = convert_to_wav(f.ctx, f.places, one.string(), "_stt_temp_10.wav"); });
  std::thread tb([&] { b = convert_to_wav(f.ctx, f.places, three.string(), "_stt_temp_11.wav"); });
  ta.join();
  tb.join();
  ASSERT_TRUE(*a);
  ASSERT_TRUE(*b);
  EXPECT_NEAR(static_cast<double>((*a)->samples.size()), 16000.0, 800.0);
  EXPECT_NEAR(static_cast<double>((*b)->samples.size()), 48000.0, 800.0);
}

TEST(SttAudio, WavReaderTakesOnlyMonoSixteenBitPcm) {
  TempDir t;
  // Builds a WAV by hand with a LIST chunk between "fmt " and "data". The samples therefore start
  // at byte 54 instead of the usual 44, and a reader that assumes a fixed header size fails.
  auto wav = [](std::uint16_t channels, std::uint16_t bits, const std::string& data) {
    // WAV numbers are little-endian: 16000 is 0x3E80 and is written by le32 as 80 3E 00 00.
    auto le16 = [](std::uint16_t v) { return std::string{char(v & 255), char(v >> 8)}; };
    auto le32 = [](std::uint32_t v) { return std::string{char(v & 255), char((v >> 8) & 255), char((v >> 16) & 255), char(v >> 24)}; };
    std::string fmt = le16(1) + le16(channels) + le32(16000) + le32(32000) + le16(2) + le16(bits);
    std::string body = "WAVE" + std::string("fmt ") + le32(16) + fmt + "LIST" + le32(2) + "ab" + "data" +
                       le32(static_cast<std::uint32_t>(data.size())) + data;
    return "RIFF" + le32(static_cast<std::uint32_t>(body.size())) + body;
  };
  // The explicit length 6 keeps the zero bytes, at which a plain C string would end. Read as
  // signed 16-bit values the pairs are -32768, 32767 and 0, and dividing by 32768 gives -1.0, just
  // under 1.0, and 0.
  write_file(t / "ok.wav", wav(1, 16, std::string("\x00\x80\xff\x7f\x00\x00", 6)));
  auto ok = read_wav_file(t / "ok.wav");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->sample_rate, 16000);
  EXPECT_EQ(ok->samples, (std::vector<float>{-1.0f, 32767.0f / 32768.0f, 0.0f}));
  // "abcd" is one whole stereo frame and "ab" two whole 8-bit samples, so the refusal has to come
  // from the header fields and not from an odd data size. "missing.wav" is deliberately not
  // written.
  write_file(t / "stereo.wav", wav(2, 16, "abcd"));
  write_file(t / "eight.wav", wav(1, 8, "ab"));
  write_file(t / "junk.wav", "RIFF");
  for (const char* bad : {"stereo.wav", "eight.wav", "junk.wav", "missing.wav"}) EXPECT_FALSE(read_wav_file(t / bad)) << bad;
}

TEST(SttAudio, SpokenSentencesWithAPauseBecomeTwoRegions) {
  // Two sentences spoken by espeak-ng with two seconds of silence between
  // them, through FFmpeg, cut by the segmentation.
  Fixture f;
  auto say = [&](const std::string& text, const fs::path& out) { return test_support::speak_to_wav(text, out.string()); };
  ASSERT_TRUE(say("The first sentence is about the weather today.", f.t / "one.wav"));
  ASSERT_TRUE(say("And the second one talks about tomorrow.", f.t / "two.wav"));
  const fs::path talk = f.t / "talk.m4a";
  // The silence is generated at 22050 Hz mono to match the spoken files, and concat joins the
  // three inputs in the order they are given.
  ASSERT_TRUE(make_media({"-i", (f.t / "one.wav").string(), "-f", "lavfi", "-i", "anullsrc=r=22050:cl=mono:d=2",
                          "-i", (f.t / "two.wav").string(), "-filter_complex", "[0:a][1:a][2:a]concat=n=3:v=0:a=1",
                          talk.string()}));
  auto audio = convert_to_wav(f.ctx, f.places, talk.string(), "_stt_temp_20.wav");
  ASSERT_TRUE(audio) << audio.error();
  auto regions = segment_speech(audio->samples.data(), audio->samples.size(), audio->sample_rate, VadParams{});
  ASSERT_EQ(regions.size(), 2u);
  auto one = read_wav_file(f.t / "one.wav");  // 22.05 kHz: its duration in seconds
  ASSERT_TRUE(one);
  // Regions are sample positions at 16 kHz, so they are divided by 16000 to compare in seconds. If
  // the first sentence lasts 2.5 s, the silence runs from 2.5 to 4.5: the first region must end
  // before 3.5, and the second must start after 3.5 and before 4.8.
  const double first_end = static_cast<double>(one->samples.size()) / one->sample_rate;
  const double gap_end = first_end + 2.0;
  EXPECT_LT(static_cast<double>(regions[0].second) / 16000, gap_end - 1.0);
  EXPECT_GT(static_cast<double>(regions[1].first) / 16000, first_end + 1.0);
  EXPECT_LT(static_cast<double>(regions[1].first) / 16000, gap_end + 0.3);
}

// An FFmpeg that ends well over a WAV cut short: the first 40 % of its data
// under a header that declares all of it, or a whole WAV of 40 % of the
// sound (said by nothing but its length). Neither is transcribed as the
// recording: the conversion fails naming what is missing, and leaves no WAV.
TEST(SttAudio, AWavCutShortIsAFailureNamingIt) {
  Fixture f;
  const fs::path talk = f.t / "talk.m4a";
  ASSERT_TRUE(make_media({"-f", "lavfi", "-i", "sine=frequency=440:duration=10", "-c:a", "aac", talk.string()}));
  // The first reshape cuts the file's bytes and leaves the header as it was: 320044 bytes become
  // 128017. The second writes a consistent 4 s WAV; it goes through "$out.cut" because FFmpeg
  // can't overwrite the file it is reading, and needs "-f wav" because that extension names no
  // format.
  struct Case {
    std::string name;
    std::string reshape;  // shell lines run on "$out" once the real FFmpeg wrote it
    std::string error_start;
  } cases[] = {
      {"its data cut under a whole header", "s=$(stat -c %s \"$out\"); truncate -s $((s * 4 / 10)) \"$out\"",
       "Failed to read converted WAV file: its data chunk holds "},
      {"a whole file of 40 % of the sound",
       "/usr/bin/ffmpeg -nostdin -v quiet -y -i \"$out\" -t 4 -f wav \"$out.cut\" && mv \"$out.cut\" \"$out\"",
       "Failed to read converted WAV file: it holds 4.00 s of sound, not the "},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path stand_in = f.t / ("ffmpeg-" + std::to_string(n));
    // The loop leaves the last argument in `out`, so the script relies on the output path coming
    // last. Queries for the version or the encoders are handed straight to FFmpeg, since they
    // write no file to reshape. The final exit 0 hides the damage from the exit status, so the WAV
    // itself has to be examined.
    write_file(stand_in, "#!/bin/bash\nfor a in \"$@\"; do out=\"$a\"; done\n"
                         "case \"$*\" in *-version*|*-encoders*) exec /usr/bin/ffmpeg \"$@\";; esac\n"
                         "/usr/bin/ffmpeg -v quiet \"$@\" || exit 1\n" + c.reshape + "\nexit 0\n");
    fs::permissions(stand_in, fs::perms::owner_all);
    f.ctx.settings.ffmpeg_path_override = stand_in.string();
    auto audio = convert_to_wav(f.ctx, f.places, talk.string(), "_stt_temp_" + std::to_string(30 + n++) + ".wav");
    ASSERT_FALSE(audio) << audio->samples.size() << " samples";
    EXPECT_TRUE(audio.error().starts_with(c.error_start)) << audio.error();
    EXPECT_TRUE(fs::is_empty(f.t / "data" / "stt-models"));
  }
}
