// The pure pieces of the editing commands: argument lists, number texts,
// filter pieces, the video-track plan, concat lists and the stream probe.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include "app_core/ffmpeg_ops/clip_helpers.h"
#include "app_core/ffmpeg_ops/editing.h"
#include "app_core/ffmpeg_ops/number_text.h"
#include "app_core/ffmpeg_ops/output_file.h"
#include "app_core/ffprobe_ops/video_spec.h"

using namespace app_core::ffmpeg_ops;
using Args = std::vector<std::string>;

// Without a tempo the list has 11 entries. With one it has 13, and the pair sits at indexes 5 and
// 6, right after the channel count.
TEST(AudioTranscodeArgs, TempoPairOnlyWhenGivenAndWrittenAsItsFloat) {
  // The space and the ampersand come through unquoted, because each path is a single list element
  // and not a piece of shell text.
  EXPECT_EQ(build_audio_transcode_args("in put.mp4", "o&ut.wav", std::nullopt),
            (Args{"-y", "-i", "in put.mp4", "-ac", "1", "-ar", "16000", "-ab", "64k", "-vn", "o&ut.wav"}));
  struct Case {
    // The value has to be written as a float: 1.1f widened to double first would print as
    // 1.100000023841858 instead of 1.1.
    float tempo;
    const char* filter;
  } cases[] = {{1.0f, "atempo=1"}, {2.0f, "atempo=2"}, {0.5f, "atempo=0.5"}, {1.1f, "atempo=1.1"},
               {0.75f, "atempo=0.75"}, {-1.25f, "atempo=-1.25"}};
  for (const auto& c : cases) {
    auto args = build_audio_transcode_args("a", "b", c.tempo);
    // ASSERT stops the test here on a wrong size, so the indexing below can't run past the end.
    ASSERT_EQ(args.size(), 13u);
    EXPECT_EQ(args[5], "-af");
    EXPECT_EQ(args[6], c.filter);
  }
}

TEST(NumberText, ShortestAndFixedForms) {
  struct Case {
    // The shortest form has just enough digits to read back as the same double, hence 17 of them
    // for 0.1 + 0.2, and it never switches to an exponent, however large or small the value.
    double v;
    const char* shortest;
  } cases[] = {{5, "5"}, {12.5, "12.5"}, {-2.5, "-2.5"}, {0, "0"}, {0.1 + 0.2, "0.30000000000000004"}, {1.1, "1.1"}, {1e21, "1000000000000000000000"}, {1e-7, "0.0000001"}, {29.97, "29.97"}};
  for (const auto& c : cases) EXPECT_EQ(shortest_text(c.v), c.shortest) << c.v;
  EXPECT_EQ(fixed_text(2.5, 6), "2.500000");
  // 0.0078125 is 2^-7, which a double holds exactly, so the seventh decimal is a true half and the
  // even digit 2 wins over 3.
  EXPECT_EQ(fixed_text(0.0078125, 6), "0.007812");  // exact tie to even
  EXPECT_EQ(fixed_text(-3, 2), "-3.00");
  EXPECT_EQ(fixed_text(10, 6), "10.000000");
}

TEST(ClipHelpers, AtempoChainKeepsEveryFactorWithinRange) {
  struct Case {
    // The factors multiply back to the rate: 5 gives 2.0 twice and leaves 1.25, while 0.1 gives
    // 0.5 three times (0.2, 0.4, 0.8) and leaves 0.8. The bounds 2 and 0.5 themselves need no
    // extra step.
    double rate;
    const char* chain;
  } cases[] = {{1, "atempo=1.000000"},
               {2, "atempo=2.000000"},
               {3, "atempo=2.0,atempo=1.500000"},
               {5, "atempo=2.0,atempo=2.0,atempo=1.250000"},
               {0.5, "atempo=0.500000"},
               {0.25, "atempo=0.5,atempo=0.500000"},
               {0.1, "atempo=0.5,atempo=0.5,atempo=0.5,atempo=0.800000"}};
  for (const auto& c : cases) EXPECT_EQ(build_atempo_chain(c.rate).value(), c.chain) << c.rate;
  // Halving or doubling never brings zero or infinity into range, and NaN fails every comparison,
  // so these rates must come back as errors and not as a chain.
  for (double bad : {0.0, -1.5, std::numeric_limits<double>::infinity(), std::nan("")}) {
    auto r = build_atempo_chain(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().rfind("Invalid playbackRate: ", 0), 0u);
  }
  EXPECT_EQ(build_atempo_chain(-1.5).error(), "Invalid playbackRate: -1.5");
}

TEST(ClipHelpers, SourcesUrlsAndAudioSuffixes) {
  EXPECT_TRUE(has_url_scheme("https://h/x.mp4"));
  EXPECT_TRUE(has_url_scheme("a+b-c.1://x"));
  EXPECT_FALSE(has_url_scheme("://h/x"));
  EXPECT_FALSE(has_url_scheme("http://"));
  // A slash can't be part of a scheme, so a local path that has "://" further along stays a local
  // path.
  EXPECT_FALSE(has_url_scheme("/tmp/a b://c"));
  EXPECT_TRUE(is_http_url("HTTPS://h/x"));
  EXPECT_FALSE(is_http_url("file:///etc/passwd"));
  EXPECT_FALSE(is_http_url("concat://a|b"));

  EXPECT_TRUE(is_audio_extension("/m/Song.MP3"));
  EXPECT_TRUE(is_audio_extension("https://h/a/b.flac?sig=1#t"));
  EXPECT_FALSE(is_audio_extension("/m/clip.mp4"));
  EXPECT_FALSE(is_audio_extension("https://h/a.mp4?x=1"));
  EXPECT_TRUE(is_audio_extension("https://h/a.mp3?x=1"));
  // Only the URL's own path counts, read as a browser reads the address.
  struct {
    // A query or fragment can hold slashes and ".mp3" without being path, a tab inside the address
    // is dropped, and "/song.mp3/.." resolves to "/", which has no extension.
    const char* src;
    bool audio;
  } urls[] = {{"https://h?u=/a.mp3&v=2", false}, {"https://h?u=/a.mp3?v=2", false}, {"https://h#/a.mp3?v", false}, {"https://h/a.m\tp3", true},
              {"https://h/song.mp3/..", false}, {"https://h/song.mp3.bak", false}, {"", false}};
  for (const auto& u : urls) EXPECT_EQ(is_audio_extension(u.src), u.audio) << u.src;

  // A local source can never be read as an option or a protocol, and each
  // kind of input gets a protocol whitelist of its own.
  // A web source is the one entry of a private list (its address never on
  // FFmpeg's command line), opened with network protocols only.
  std::filesystem::path folder;
  {
    // The list files live as long as this object, so the inner block ends its life before the
    // check that the folder is gone.
    app_core::ffmpeg::NetworkInputs lists;
    EXPECT_EQ(timeline_input_args("-x.mp4", lists).value(),
              (Args{"-protocol_whitelist", "file,pipe", "-i", "./-x.mp4"}));
    const Args web = timeline_input_args("https://h/v.mp4?token=T'1", lists).value();
    ASSERT_EQ(web.size(), 8u);
    // The outer whitelist needs "file" to open the list itself. The option inside the list leaves
    // it out, so the address it names gets network protocols only.
    EXPECT_EQ(Args(web.begin(), web.end() - 1),
              (Args{"-f", "concat", "-safe", "0", "-protocol_whitelist", "file,http,https,tcp,tls,crypto", "-i"}));
    const std::filesystem::path list = web.back();
    // Handed to FFmpeg through the folder held open, never by its name.
    EXPECT_EQ(list.parent_path().string(), "/proc/" + std::to_string(::getpid()) + "/fd/" +
                                               list.parent_path().filename().string());
    // The link under /proc exists only while the descriptor is open, so the folder's real path is
    // read now for the check after the block.
    folder = std::filesystem::read_symlink(list.parent_path());
    struct stat st {};
    ASSERT_EQ(::stat(list.c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permissions: only the owner may read or
    // write the list.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    std::ifstream in(list);
    std::stringstream text;
    text << in.rdbuf();
    // A quote can't be escaped inside single quotes, so T'1 closes the quoted text, adds an
    // escaped quote and opens it again.
    EXPECT_EQ(text.str(),
              "ffconcat version 1.0\nfile 'https://h/v.mp4?token=T'\\''1'\noption protocol_whitelist "
              "http,https,tcp,tls,crypto\n");
    // A line break would end the entry and let the rest of the address act as a directive of its
    // own, so such an address yields an error.
    EXPECT_FALSE(timeline_input_args("https://h/v.mp4\nfile '/etc/passwd'", lists));
  }
  EXPECT_FALSE(std::filesystem::exists(folder));
}

TEST(ClipHelpers, VideoTrackPlanWithGapsAndTolerance) {
  auto clip = [](double from, double dur) {
    TimelineExportItem it;
    it.src = "c";
    it.from_seconds = from;
    it.duration_seconds = dur;
    return it;
  };
  auto gaps = [](const std::vector<TimelineVideoSegment>& plan) {
    std::vector<double> out;  // -1 marks a clip
    for (const auto& s : plan) out.push_back(std::holds_alternative<VideoGap>(s) ? std::get<VideoGap>(s).seconds : -1);
    return out;
  };
  // The first clip ends at 5 and the next starts at 7, a gap of 2. That one ends at 10 of 12, so a
  // closing gap of 2 fills the rest.
  EXPECT_EQ(gaps(check_no_overlapping_video({clip(0, 5), clip(7, 3)}, 12).value()),
            (std::vector<double>{-1, 2, -1, 2}));
  EXPECT_EQ(gaps(check_no_overlapping_video({clip(3, 2)}, 5).value()), (std::vector<double>{3, -1}));
  EXPECT_EQ(gaps(check_no_overlapping_video({}, 4).value()), (std::vector<double>{4}));
  // Unsorted input is planned in time order; 0.4 ms apart is neither a gap nor an overlap.
  EXPECT_EQ(gaps(check_no_overlapping_video({clip(5.0004, 1), clip(0, 5)}, 6.0004).value()),
            (std::vector<double>{-1, -1}));
  EXPECT_TRUE(check_no_overlapping_video({clip(0, 5), clip(4.9996, 1)}, 6));
  // An overlap of 0.4 ms passes above and one of 1 ms fails here, so the tolerance lies between
  // the two.
  EXPECT_FALSE(check_no_overlapping_video({clip(0, 5), clip(4.999, 1)}, 6));
  EXPECT_FALSE(check_no_overlapping_video({clip(1, 2), clip(1, 2)}, 3));
}

TEST(ClipHelpers, SizeFilterOnlyForTwoIntegers) {
  // The picture is shrunk to fit and then centred on black: a 1920x1080 source becomes 1280x720
  // with 320 pixels of padding on each side.
  const std::string f = "scale=1920:720:force_original_aspect_ratio=decrease,pad=1920:720:(ow-iw)/2:(oh-ih)/2:black";
  EXPECT_EQ(size_filter(std::string("1920x720")), f);
  // Both parts are read as integers and written anew, so the plus sign and the leading zero don't
  // reach the filter.
  EXPECT_EQ(size_filter(std::string("+1920x0720")), f);
  for (const char* bad : {"1920X1080", "1920x", "x1080", "1920x1080x2", " 1920x1080", "99999999999x1", "++1x1"}) {
    EXPECT_FALSE(size_filter(std::string(bad))) << bad;
  }
  EXPECT_FALSE(size_filter(std::nullopt));
}

TEST(OutputFiles, NamesThatCannotLeaveTheFolder) {
  // Leading dots alone do no harm: "..x.mp4" is an ordinary name, while exactly "." or ".." is
  // refused, as is a name with a slash.
  for (const char* ok : {"out.mp4", "a b(1).mkv", "..x.mp4", "名字.mp3"}) EXPECT_TRUE(check_output_file_name(ok)) << ok;
  for (const char* bad : {"", ".", "..", "../x.mp4", "/etc/x", "a/b.mp4", "a\nb.mp4"}) {
    EXPECT_FALSE(check_output_file_name(bad)) << bad;
  }
}

TEST(OutputFiles, ConcatListQuotesAndKeepsBackslashes) {
  // Within single quotes a backslash is an ordinary character, so only the quote needs escaping.
  // Entries are joined by a line break, with none after the last.
  EXPECT_EQ(concat_list_text({"/m/it's.mp4", "/m/a\\b.mp4"}), "file '/m/it'\\''s.mp4'\nfile '/m/a\\b.mp4'");
  EXPECT_EQ(concat_list_text({}), "");
  // A relative entry is made absolute from our working folder.
  EXPECT_EQ(concat_list_text({"site/talk.mp4"}), "file '" + (std::filesystem::current_path() / "site/talk.mp4").string() + "'");
}

TEST(VideoSpecProbe, LastStreamOfEachKindAndFrameRateRules) {
  auto spec = app_core::ffprobe_ops::parse_video_spec(R"({"streams":[
    {"codec_type":"video","width":1920,"height":1080,"codec_name":"h264","r_frame_rate":"30000/1001"},
    {"codec_type":"audio","codec_name":"aac","sample_rate":"+48000"},
    {"codec_type":"data"}]})");
  ASSERT_TRUE(spec);
  EXPECT_EQ(spec->width, 1920);
  EXPECT_DOUBLE_EQ(spec->fps, 30000.0 / 1001.0);
  EXPECT_EQ(spec->audio_sample_rate, 48000);
  EXPECT_EQ(app_core::ffprobe_ops::debug_form(*spec),
            "VideoSpec { width: 1920, height: 1080, fps: 29.97002997002997, video_codec: \"h264\", "
            "audio_sample_rate: 48000, audio_codec: \"aac\" }");

  struct Case {
    // A missing or empty denominator counts as 1. "0/0" gives 0 and not NaN, and text that is no
    // plain fraction gives 0 without failing the parse.
    const char* rate;
    double fps;
  } cases[] = {{"25/1", 25}, {"30", 30}, {"30/", 30}, {"0/0", 0}, {"1/2/3", 0}, {"abc", 0}};
  for (const auto& c : cases) {
    std::string json = std::string(R"({"streams":[{"codec_type":"video","r_frame_rate":")") + c.rate + "\"}]}";
    EXPECT_DOUBLE_EQ(app_core::ffprobe_ops::parse_video_spec(json)->fps, c.fps) << c.rate;
  }
  // A cover picture after the sound is no video stream: the file stays audio only.
  auto mp3 = app_core::ffprobe_ops::parse_video_spec(R"({"streams":[
    {"codec_type":"audio","codec_name":"mp3","sample_rate":"44100","disposition":{"attached_pic":0}},
    {"codec_type":"video","codec_name":"png","width":64,"height":64,"r_frame_rate":"90000/1",
     "disposition":{"default":0,"attached_pic":1}}]})");
  ASSERT_TRUE(mp3);
  EXPECT_TRUE(mp3->audio_only()) << app_core::ffprobe_ops::debug_form(*mp3);
  // The cover's own rate of 90000/1 must not end up as the file's frame rate.
  EXPECT_EQ(mp3->fps, 0.0);
  EXPECT_EQ(app_core::ffprobe_ops::parse_video_spec(R"({"format":{}})").error(), "无法获取流信息");
  EXPECT_EQ(app_core::ffprobe_ops::parse_video_spec("nope").error().rfind("解析 ffprobe 输出失败: ", 0), 0u);
  // A sample rate too large for a 32-bit integer reads as 0, and the rest of the probe still
  // succeeds.
  EXPECT_EQ(app_core::ffprobe_ops::parse_video_spec(
                R"({"streams":[{"codec_type":"audio","sample_rate":"99999999999"}]})")
                ->audio_sample_rate,
            0);
}
