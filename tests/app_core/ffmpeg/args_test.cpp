// Argument lists: the Linux rules, the Windows forms as pure functions, the
// log forms and the progress-line readers.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <optional>

#include "app_core/ffmpeg/args.h"
#include "app_core/ffmpeg/run.h"
#include "app_core/ffmpeg/text.h"
#include "text/utf8.h"

using namespace app_core::ffmpeg;
using Args = std::vector<std::string>;
namespace fs = std::filesystem;

// These checks compare the exact text that pure argument functions return, so no FFmpeg process is
// started and none of the named files has to exist. Path helpers turn a file name into an
// argument, normalisation then takes quotes off it, and several tests run the two in that order
// because the result only makes sense as a pair. The Windows rules are called through their own
// namespace beside the Linux ones. The later tests cover the other direction: text that is logged,
// and text read back from FFmpeg's output.
TEST(ArgsTest, StripSurroundingQuotesTakesOnePairOnly) {
  // A pair means a quote at both ends of a text of at least two characters. A lone `"` therefore
  // stays, and `""x""` loses only its outer pair and becomes `"x"`.
  struct Case { std::string in, out; } cases[] = {
      {"\"a b\"", "a b"}, {"\"\"", ""}, {"\"", "\""}, {"\"a\"b\"", "a\"b"},
      {"\"abc", "\"abc"}, {"abc\"", "abc\""}, {"\"\"x\"\"", "\"x\""}, {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(strip_surrounding_quotes(c.in), c.out) << c.in;
}

TEST(ArgsTest, LinuxNormalisationOnlyRemovesQuotePairs) {
  // The slashes in the fractions, the address and the output path must come through unchanged. The
  // single quote character at the end checks that an argument which is no pair is neither emptied
  // nor dropped.
  Args in{"-i", "\"/media/my clip.mp4\"", "-vf", "\"scale=1280:-2,fps=30000/1001\"",
          "-r", "30000/1001", "https://host/a/b.m3u8", "/out/dir/x.mp4", "\""};
  Args want{"-i", "/media/my clip.mp4", "-vf", "scale=1280:-2,fps=30000/1001",
            "-r", "30000/1001", "https://host/a/b.m3u8", "/out/dir/x.mp4", "\""};
  EXPECT_EQ(normalize_ffmpeg_args(in), want);
  EXPECT_EQ(adapt_ffmpeg_args(in), want);
  EXPECT_EQ(retry_args(in), want);
  EXPECT_TRUE(normalize_ffmpeg_args({}).empty());
}

TEST(ArgsTest, LinuxPathFormRoundTripsThroughNormalisation) {
  // Whatever the path holds, format + normalise gives FFmpeg a path that
  // names the same file and is never read as an option or a protocol.
  struct Case { std::string path, arg; } cases[] = {
      {"/tmp/a b/c (1)&.mp4", "/tmp/a b/c (1)&.mp4"},
      {"\"quoted\".mp4", "./\"quoted\".mp4"},
      {"\"both\"", "\"both\""},
      {"-rf.mp4", "./-rf.mp4"},
      {"http:clip.mp4", "./http:clip.mp4"},
      {"clip.mp4", "clip.mp4"},
      {"", ""}};
  for (const auto& c : cases) {
    // The name `"both"` has to come out with its own quotes, although normalisation removes one
    // pair. The formatted form must therefore carry an extra pair for it to take. `"quoted".mp4`
    // does not end in a quote, so it loses nothing.
    auto arg = normalize_ffmpeg_args({format_path_for_ffmpeg(c.path)});
    EXPECT_EQ(arg.at(0), c.arg) << c.path;
  }
  // A leading slash already rules out an option or a protocol, so the dash and the colon further
  // on need no `./` in front.
  EXPECT_EQ(local_input_arg("/abs/-x:y"), "/abs/-x:y");
}

// Both path helpers name the caller's file to FFmpeg and FFprobe through
// every kind of run: the runners that take one pair of surrounding quotes off
// each argument, and the plain runs that pass it as it is. Before, a relative
// name in quotes ("q.wav") lost them to the runners through `local_input_arg`.
TEST(ArgsTest, BothPathHelpersNameTheSameFileThroughEveryRunner) {
  // The comparison is on normalised path text, which makes `./-rf.mp4` equal to `-rf.mp4` without
  // touching the disk. Comparing the raw strings would reject the protective prefix.
  auto same = [](const std::string& arg, const std::string& path) {
    return fs::path(arg).lexically_normal() == fs::path(path).lexically_normal();
  };
  for (const std::string path : {"\"q.wav\"", "\"q\" x.wav", "\"a:b\"", "-rf.mp4", "http:clip.mp4", "clip.mp4",
                                 "/abs/\"x\"", "\"\"", "dir/\"x\""}) {
    SCOPED_TRACE(path);
    const std::string local = local_input_arg(path);
    EXPECT_TRUE(same(local, path)) << local;
    // The same argument is checked as it is and again after one pair of quotes is taken off,
    // because it may go through either kind of run.
    EXPECT_TRUE(same(normalize_ffmpeg_args({local}).at(0), path)) << local;
    EXPECT_NE(local.front(), '-');
    EXPECT_TRUE(same(normalize_ffmpeg_args({format_path_for_ffmpeg(path)}).at(0), path)) << format_path_for_ffmpeg(path);
  }
}

TEST(ArgsTest, WindowsPathForm) {
  // Blanks, `&` and parentheses bring quotes, while a tab or a comma does not. A path that arrives
  // quoted leaves with one pair, not two.
  struct Case { std::string in, out; } cases[] = {
      {"C:/Users/me/clip.mp4", "C:\\Users\\me\\clip.mp4"},
      {"C:/My Videos/clip.mp4", "\"C:\\My Videos\\clip.mp4\""},
      {"\"C:/My Videos/clip.mp4\"", "\"C:\\My Videos\\clip.mp4\""},
      {"C:/a&b/c.mp4", "\"C:\\a&b\\c.mp4\""},
      {"C:/a(1)/c.mp4", "\"C:\\a(1)\\c.mp4\""},
      {"C:/a\tb,c.mp4", "C:\\a\tb,c.mp4"},
      {"", ""}, {"\"\"", ""}, {"\"", "\""}};
  for (const auto& c : cases) EXPECT_EQ(windows::format_path_for_ffmpeg(c.in), c.out) << c.in;
}

TEST(ArgsTest, WindowsNormalisationLeavesFiltersUrlsAndFractionsAlone) {
  // Filter options are matched by exact text before quotes come off: `-VF` and `"-vf"` are not
  // recognised, so the slashes in their values turn into backslashes. `-filter:v:0` is recognised
  // with its stream suffix. `-lavfi` stands where the value of `-af` belongs, yet it still
  // protects the `c/d` after it.
  Args in{"-i", "\"C:/in dir/a.mp4\"", "-vf", "\"subtitles=C:/s/a.srt\"", "-r", "30000/1001",
          "-i", "https://cdn.example/v/a.m3u8", "-VF", "x/y", "-filter:v:0", "crop=1/2",
          "\"-vf\"", "a/b", "-af", "-lavfi", "c/d", "C:/out/b.mp4"};
  Args want{"-i", "C:\\in dir\\a.mp4", "-vf", "subtitles=C:/s/a.srt", "-r", "30000/1001",
            "-i", "https://cdn.example/v/a.m3u8", "-VF", "x\\y", "-filter:v:0", "crop=1/2",
            "-vf", "a\\b", "-af", "-lavfi", "c/d", "C:\\out\\b.mp4"};
  EXPECT_EQ(windows::normalize_ffmpeg_args(in), want);
}

TEST(ArgsTest, WindowsAdaptKeepsQuotedSlashesAndProtectsFilterValues) {
  // Unlike normalisation, this form only unquotes an argument that came in quotes and keeps its
  // forward slashes. The unquoted `C:/x/y.mp4` is converted.
  Args in{"\"C:/a b/c.mp4\"", "C:/x/y.mp4", "-vf", "fps=30000/1001,scale=1/2", "-i", "rtmp://h/a"};
  Args want{"C:/a b/c.mp4", "C:\\x\\y.mp4", "-vf", "fps=30000/1001,scale=1/2", "-i", "rtmp://h/a"};
  EXPECT_EQ(windows::adapt_ffmpeg_args(in), want);
}

TEST(ArgsTest, LogForms) {
  Args args{"-i", "a \"b\"\\c", "x\ny"};
  // The joined form adds no quoting, so argument borders cannot be recovered from it. The list
  // form below escapes quotes, backslashes and line breaks, which keeps each entry on one line.
  EXPECT_EQ(join_args(args), "-i a \"b\"\\c x\ny");
  EXPECT_EQ(list_form(args), R"(["-i", "a \"b\"\\c", "x\ny"])");
  EXPECT_EQ(list_form({}), "[]");
}

TEST(ArgsTest, ParseProgressTime) {
  // A token is only the text up to the next blank, not a checked time: `N/A` is returned as it
  // stands. `out_time_ms=` does not match because `time` is not directly followed by the equals
  // sign.
  struct Case { std::string line; std::optional<std::string> token; } cases[] = {
      {"out_time=00:00:01.500000", "00:00:01.500000"},
      {"out_time=N/A", "N/A"},
      {"frame=  10 fps=0.0 q=-1.0 size=0kB time=00:00:00.40 bitrate=N/A speed=0.8x", "00:00:00.40"},
      {"out_time_ms=1500000", std::nullopt},
      {"time=", std::nullopt},
      {"time=time=00:00:01", std::nullopt},
      {"time=\t00:00:02 x", "00:00:02"},
      {"nothing here", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(parse_progress_time(c.line), c.token) << c.line;
}

TEST(ArgsTest, ParseClockSeconds) {
  // 1 * 3600 + 2 * 60 + 3.5 gives 3723.5.
  EXPECT_DOUBLE_EQ(*parse_clock_seconds("01:02:03.5"), 3723.5);
  EXPECT_DOUBLE_EQ(*parse_clock_seconds("00:00:01.500000"), 1.5);
  // The minus sign belongs to the whole clock. Testing whether the hours are below zero would lose
  // it here, since they are zero.
  EXPECT_DOUBLE_EQ(*parse_clock_seconds("-00:00:00.10"), -0.1);
  for (auto bad : {"N/A", "", "1:2:3:4", "00:nan:00", "00::01", "00:00:"})
    EXPECT_FALSE(parse_clock_seconds(bad)) << bad;
}

TEST(ArgsTest, ParseDurationFromTheHeader) {
  struct Case {
    const char* text;
    std::optional<double> seconds;
  };
  // An `N/A` or a clock with two parts is passed over and the next header is tried. A clock with
  // three parts that are not all numbers, such as `xx:00:01.00`, ends the search with no result,
  // even though a good header follows.
  const Case cases[] = {
      {"", std::nullopt},
      {"  Duration: 00:01:23.45, start: 0.000000, bitrate: 5 kb/s\n", 83.45},
      {"  Duration: 01:02:03.5,\n", 3723.5},
      {"Duration: 00:00:10.00\n", 10.0},
      {"  Duration: N/A, bitrate: N/A\n  Duration: 00:00:04.00,\n", 4.0},
      {"Duration: 01:30, x\nDuration: 00:00:02.00,\n", 2.0},
      {"Duration: xx:00:01.00,\nDuration: 00:00:02.00,\n", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parse_ffmpeg_duration(c.text);
    // This has to be fatal: the comparison below reads both optionals and is valid only when they
    // agree on having a value.
    ASSERT_EQ(got.has_value(), c.seconds.has_value()) << c.text;
    if (got) {
      EXPECT_NEAR(*got, *c.seconds, 1e-9) << c.text;
    }
  }
}

TEST(ArgsTest, TextHelpers) {
  // The literal is split after `\xff` because a hex escape would otherwise take the `b` as one
  // more digit. One bad byte becomes one replacement character, and so does the cut two-byte
  // sequence in the next check.
  EXPECT_EQ(text::utf8::lossy("a\xff" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(text::utf8::lossy("\xE2\x82"), "\xEF\xBF\xBD");
  EXPECT_EQ(text::utf8::lossy("é✓"), "é✓");
  EXPECT_EQ(text::utf8::trim("\xC2\xA0 12.5\r\n\xE3\x80\x80"), "12.5");
  EXPECT_EQ(optional_code(1), "Some(1)");
  EXPECT_EQ(optional_code(std::nullopt), "None");
  EXPECT_DOUBLE_EQ(*parse_float("12.345000"), 12.345);
  EXPECT_DOUBLE_EQ(*parse_float("-1e3"), -1000);
  EXPECT_TRUE(std::isinf(*parse_float("Infinity")));
  // The whole text must be a decimal number, so a leading blank, a hexadecimal form or trailing
  // text is refused rather than skipped or cut off.
  for (auto bad : {"", "N/A", "1.2.3", "0x10", " 1", "1 2", "e5"}) EXPECT_FALSE(parse_float(bad)) << bad;
}

TEST(ArgsTest, LogFormsRedactSecrets) {
  // Only the query of an address is hidden, and it ends at the closing quote, so the rest of the
  // log line stays readable. The `?` in the plain path `/a?b.mp4` further down is left alone.
  EXPECT_EQ(redact_urls("Input #0, hls, from 'https://cdn.x/a.m3u8?sig=abc&exp=1': x"),
            "Input #0, hls, from 'https://cdn.x/a.m3u8?<redacted>': x");
  EXPECT_EQ(redact_urls("a http://h/p b rtmp://h/q?k=v"), "a http://h/p b rtmp://h/q?<redacted>");
  EXPECT_EQ(redact_urls("no url? here"), "no url? here");
  EXPECT_EQ(redact_args({"-headers", "Cookie: s=1", "-i", "https://h/v?token=t", "/a?b.mp4"}),
            (std::vector<std::string>{"-headers", "<redacted>", "-i", "https://h/v?<redacted>", "/a?b.mp4"}));
}
