// FFprobe runs, probes and commands against the real FFprobe on generated
// media, and against stand-ins that hang.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "app_core/ffmpeg/ffprobe.h"
#include "app_core/ffprobe_ops/commands.h"
#include "app_core/ffprobe_ops/probes.h"
#include "support/log_capture.h"
#include "test_util.h"

using namespace app_core::ffmpeg;
using namespace app_core::ffprobe_ops;
using namespace ffmpeg_test;
using namespace std::chrono_literals;

namespace {

// Small media files are generated once for the whole suite and then read by FFprobe through the
// probes and commands under test. The fixture's tests share that folder, so what they add there
// uses names of its own. Tests outside the fixture put a shell script in FFprobe's place, which
// lets them fix its output, exit code and delay. The last two tests need no process and feed text
// straight to the date readers.
class MediaFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    // This file has a picture but no sound, and the audio check relies on that for its "no"
    // answer. Its length of 2 seconds is what the duration checks expect.
    ASSERT_TRUE(make_media({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=10:duration=2", "-c:v",
                            "libx264", "-preset", "ultrafast", (*dir_ / "video.mp4").string()}));
    ASSERT_TRUE(make_media({"-f", "lavfi", "-i", "sine=frequency=440:duration=1.5", "-c:a", "aac",
                            (*dir_ / "audio.m4a").string()}));
    ASSERT_TRUE(make_media({"-f", "lavfi", "-i", "sine=duration=1", "-metadata",
                            "creation_time=2021-06-01T10:20:30Z", "-c:a", "aac",
                            (*dir_ / "dated.m4a").string()}));
    write_file(*dir_ / "empty.mp4", "");
    std::string noise(4096, '\0');
    // The bytes come from a formula, so the broken file is the same on each run: byte 1 is 7919 %
    // 251, which is 138.
    for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>((i * 7919) % 251);
    write_file(*dir_ / "corrupt.mp4", noise);
    write_file(*dir_ / "notes.txt", "just some text\n");
    // A folder whose name looks like a video must fail like a bad file.
    fs::create_directories(*dir_ / "a folder.mp4");
  }
  static void TearDownTestSuite() { delete dir_; }
  static fs::path media(const std::string& name) { return *dir_ / name; }
  ToolContext ctx() { return real_context(dir_->path()); }
  static TempDir* dir_;
};
TempDir* MediaFixture::dir_ = nullptr;

}  // namespace

TEST_F(MediaFixture, DurationOfGoodAndBadFiles) {
  auto c = ctx();
  EXPECT_NEAR(*probe_media_duration(c, media("video.mp4").string()), 2.0, 0.05);
  EXPECT_NEAR(*probe_media_duration(c, media("audio.m4a").string()), 1.5, 0.1);
  EXPECT_NEAR(*get_media_duration(c, media("video.mp4").string()), 2.0, 0.05);
  // Both duration calls must fail for the same files but report it differently: the probe gives an
  // empty result, the command an error text with a fixed prefix.
  for (auto bad : {"empty.mp4", "corrupt.mp4", "notes.txt", "a folder.mp4", "missing.mp4"}) {
    EXPECT_FALSE(probe_media_duration(c, media(bad).string())) << bad;
    auto r = get_media_duration(c, media(bad).string());
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().starts_with("FFprobe error: ")) << r.error();
  }
}

TEST_F(MediaFixture, AwkwardPathsReachFfprobeAsOneInput) {
  auto c = ctx();
  // Each name holds something that a shell, an option parser, a protocol prefix or a UTF-8 check
  // could trip over. The `\xff\xfe` bytes are not valid UTF-8 but are allowed in a Linux file
  // name.
  const std::string names[] = {"with space.mp4", "quote\"d'.mp4", "new\nline.mp4", "-leading.mp4",
                               "colon:name.mp4", "bytes\xff\xfe.mp4", "\"wrapped\".mp4"};
  for (const auto& name : names) {
    auto path = media("awkward") / name;
    fs::create_directories(path.parent_path());
    fs::copy_file(media("audio.m4a"), path, fs::copy_options::overwrite_existing);
    EXPECT_NEAR(*probe_media_duration(c, path.string()), 1.5, 0.1) << name;
    EXPECT_TRUE(*check_audio_stream(c, path.string())) << name;
  }
  // Relative names that look like options or protocols, from their folder.
  auto cwd = fs::current_path();
  // Only a relative name can start with a dash or a would-be protocol, since the full paths above
  // start with a slash. The working folder belongs to the whole process, so it is put back
  // afterwards for the tests that follow.
  fs::current_path(media("awkward"));
  EXPECT_NEAR(*probe_media_duration(c, "-leading.mp4"), 1.5, 0.1);
  EXPECT_NEAR(*get_media_duration(c, "colon:name.mp4"), 1.5, 0.1);
  fs::current_path(cwd);
}

TEST_F(MediaFixture, AudioStreamCheck) {
  auto c = ctx();
  EXPECT_TRUE(*check_audio_stream(c, media("audio.m4a").string()));
  EXPECT_FALSE(*check_audio_stream(c, media("video.mp4").string()));
  // A file that cannot be read must give an error and not "no sound". The text carries two
  // prefixes because the command puts its own in front of FFprobe's.
  auto bad = check_audio_stream(c, media("corrupt.mp4").string());
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("Failed to execute FFprobe: FFprobe error: ")) << bad.error();
}

TEST_F(MediaFixture, RecordingDateFromCreationTime) {
  auto c = ctx();
  // 2021-06-01T10:20:30Z is 1622542830 seconds after 1970, given here in milliseconds.
  EXPECT_EQ(probe_media_recorded_at(c, media("dated.m4a").string()), 1622542830000);
  EXPECT_FALSE(probe_media_recorded_at(c, media("video.mp4").string()));
  EXPECT_FALSE(probe_media_recorded_at(c, media("missing.mp4").string()));
}

TEST_F(MediaFixture, FfprobeRunsAnswerTrimmedOutput) {
  auto c = ctx();
  auto args = std::vector<std::string>{"-v", "error", "-show_entries", "stream=codec_type", "-of",
                                       "csv=p=0", "-i", media("video.mp4").string()};
  // FFprobe ends its answer with a line break, so an exact match with `video` also shows that the
  // output was trimmed.
  EXPECT_EQ(*run_ffprobe_sync(c, args), "video");
  EXPECT_EQ(*run_ffprobe_async(c, args), "video");
  auto err = run_ffprobe_async(c, {"-v", "error", "-i", media("missing.mp4").string()});
  ASSERT_FALSE(err);
  EXPECT_TRUE(err.error().starts_with("FFprobe error: ")) << err.error();
  EXPECT_EQ(err.error().back(), 'y');  // "...No such file or directory", trimmed
  auto diag = run_ffprobe_command(c, {"-version"});
  ASSERT_TRUE(diag) << diag.error();
  EXPECT_TRUE(diag->starts_with("ffprobe version"));
}

TEST_F(MediaFixture, DiagnosticsReport) {
  auto c = ctx();
  auto report = debug_ffprobe(c, media("video.mp4").string());
  EXPECT_NE(report.find("文件存在检查: ✅ 存在"), std::string::npos) << report;
  EXPECT_NE(report.find("系统 ffprobe 版本: ffprobe version"), std::string::npos);
  EXPECT_NE(report.find("✅ 检测到 sidecar ffprobe"), std::string::npos);
  EXPECT_NE(report.find("✅ 文件内容可读取"), std::string::npos);
  EXPECT_NE(report.find("✅ 系统命令获取时长: 2.0"), std::string::npos);
  EXPECT_NE(report.back(), '\n') << report;

  // With an empty path the report stops at the missing file and must not add any path warnings.
  auto missing = debug_ffprobe(c, "");
  EXPECT_TRUE(missing.ends_with("❌ 目标文件不存在")) << missing;
  EXPECT_EQ(missing.find("⚠️"), std::string::npos);
}

TEST_F(MediaFixture, PipesAndDevicesAreRefusedWithoutWaiting) {
  auto c = ctx();
  const fs::path fifo = media("pipe.mp4");
  // Opening a pipe for reading blocks until something opens it for writing, and nothing here ever
  // does. `/dev/zero` opens at once but has no end. Both must be turned away by their file type
  // before being opened.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {fifo.string(), std::string("/dev/zero")}) {
    SCOPED_TRACE(path);
    // Before, the report's open of the pipe waited for a writer forever.
    auto report = debug_ffprobe(c, path);
    EXPECT_NE(report.find("❌ 文件打开失败: Not a regular file"), std::string::npos) << report;
    EXPECT_NE(report.find("❌ 系统命令执行失败: Not a regular file"), std::string::npos) << report;
    auto duration = get_media_duration(c, path);
    ASSERT_FALSE(duration);
    EXPECT_EQ(duration.error(), "Not a regular file: " + path);
    EXPECT_EQ(check_audio_stream(c, path).error(), "Not a regular file: " + path);
  }
  // The folder is shared by the suite, so the pipe is removed again.
  fs::remove(fifo);
}

TEST(FfprobeTest, HangingFfprobeMeetsEveryLimit) {
  TempDir dir;
  write_script(dir / "tools/ffprobe",
               "echo $$ >> '" + (dir / "pids").string() + "'\n"
               "[ \"$1\" = -version ] && { echo 'ffprobe version stand-in'; exit 0; }\nexec sleep 600\n");
  auto ctx = standin_context(dir / "tools");
  // The limits are cut to one second, far below the 600 seconds of the sleep, so each call can
  // only end through its own limit.
  ctx.settings.ffprobe_async_deadline = 1s;
  ctx.settings.ffprobe_limit = 1s;
  ctx.settings.diagnostics_wait = 1s;
  // Every road has its own wording for a timeout, and the texts are compared exactly.
  EXPECT_EQ(run_ffprobe_async(ctx, {"x"}).error(), "FFprobe 超时");
  EXPECT_EQ(run_ffprobe_sync(ctx, {"x"}).error(), "Failed to execute FFprobe: FFprobe 超时");
  EXPECT_EQ(get_media_duration(ctx, "x").error(), "FFprobe timed out");
  EXPECT_FALSE(probe_media_duration(ctx, "x"));
  auto diag = run_ffprobe_command(ctx, {"x"});
  ASSERT_FALSE(diag);
  EXPECT_EQ(diag.error(), "All ffprobe execution methods failed. Last error: FFprobe command timed out");
  // Returning an error is not enough: every process that was started must also have been ended.
  EXPECT_TRUE(all_gone(pids_in(dir / "pids")));
}

// The diagnostics' tool-program road: its output a line at a time in the
// log and in its answer, its own limit counted at each line that arrives,
// and a child ended by a signal taken as a failure.
TEST(FfprobeTest, DiagnosticsToolProgramRoadReportsLineByLine) {
  struct Case {
    const char* name;
    std::string body;  // what the stand-in does for any argument but -version
    std::vector<std::string> logged;
    std::string answer;  // the road's answer; empty: the road failed
  };
  // A carriage return before a line break is dropped, so `a\r\nb` is answered as `a` and `b` on
  // two lines, while the log shows the break as an escaped `\n`. In the failing cases the local
  // fallback runs the same script, which is why the killed case logs the signal for both attempts.
  const std::vector<Case> cases = {
      {"answers",
       "printf 'a\\r\\nb\\n'; echo warn >&2; exit 0",
       {"INFO app_core::ffmpeg] Spawning ffprobe sidecar command\n",
        "INFO app_core::ffmpeg] Successfully spawned ffprobe sidecar command\n",
        "INFO app_core::ffmpeg] Starting ffprobe event processing task\n",
        "INFO app_core::ffmpeg] Waiting for ffprobe command result...\n",
        "INFO app_core::ffmpeg] FFprobe stdout: b\n", "INFO app_core::ffmpeg] FFprobe stderr: warn\n",
        "INFO app_core::ffmpeg] FFprobe command terminated with status: code=Some(0), signal=None\n",
        "INFO app_core::ffmpeg] FFprobe sidecar completed successfully\n",
        "INFO app_core::ffmpeg] Sending successful result: a\\nb\n",
        "INFO app_core::ffmpeg] Received ffprobe command result\n"},
       "a\nb"},
      {"fails",
       "echo one >&2; echo two >&2; exit 3",
       {"WARN app_core::ffmpeg] FFprobe sidecar terminated with non-zero code: code=Some(3), signal=None\n",
        "ERROR app_core::ffmpeg] Sending error result: one\\ntwo\n",
        "WARN app_core::ffmpeg] Sidecar ffprobe failed: FFprobe error: one\\ntwo. Falling back to local ffprobe...\n"},
       ""},
      {"killed", "kill -9 $$",
       {"INFO app_core::ffmpeg] FFprobe command terminated with status: code=None, signal=Some(9)\n",
        "Sidecar ffprobe failed: FFprobe error: ended by signal SIGKILL (Killed). Falling back",
        "ERROR app_core::ffmpeg] Local ffprobe failed: ended by signal SIGKILL (Killed)\n"},
       ""},
      {"late line", "echo first; sleep 1.5; echo late; exec sleep 600",
       {"INFO app_core::ffmpeg] FFprobe stdout: first\n",
        "ERROR app_core::ffmpeg] FFprobe sidecar command timed out after 1 seconds\n",
        "INFO app_core::ffmpeg] Received ffprobe command result\n",
        "Sidecar ffprobe failed: FFprobe command timed out. Falling back"},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_script(dir / "tools/ffprobe", "[ \"$1\" = -version ] && { echo 'ffprobe version stand-in'; exit 0; }\n" +
                                            c.body + "\n");
    auto ctx = standin_context(dir / "tools");
    // The late line comes after about 1.5 seconds: past the line limit of 1 second but within the
    // overall wait of 3. The logged timeout therefore comes from the line limit and not from the
    // wait.
    ctx.settings.diagnostics_line_limit = 1s;
    ctx.settings.diagnostics_wait = 3s;
    std::string text;
    runtime::Result<std::string> answer = runtime::Err("not run");
    {
      // The capture covers just this one run, and its text is copied out before the capture ends.
      test_support::LogCapture log;
      answer = run_ffprobe_command(ctx, {"-show", "x"});
      text = log.text();
    }
    // Each expected line is searched for on its own, so their order in the log is not checked.
    for (const auto& line : c.logged) EXPECT_NE(text.find(line), std::string::npos) << line << "\n---\n" << text;
    if (!c.answer.empty()) {
      EXPECT_EQ(answer ? *answer : answer.error(), c.answer);
    } else {
      EXPECT_EQ(text.find("Sidecar ffprobe completed successfully"), std::string::npos) << text;
    }
  }
}

TEST(FfprobeTest, OutputBeforeClosedStreamsIsNotASuccess) {
  TempDir dir;
  write_script(dir / "tools/ffprobe", "echo $$ >> '" + (dir / "pids").string() +
                                          "'\necho 12.5\nexec >&- 2>&-\nexec sleep 600\n");
  auto ctx = standin_context(dir / "tools");
  ctx.settings.ffprobe_async_deadline = 1s;
  EXPECT_EQ(run_ffprobe_async(ctx, {"x"}).error(), "FFprobe 超时");
  EXPECT_TRUE(all_gone(pids_in(dir / "pids")));
}

TEST(FfprobeTest, DurationTextsOfAStandIn) {
  TempDir dir;
  auto ctx = standin_context(dir / "tools");
  // The trailing `\r\n` must not disturb the number. An empty answer and `N/A` both come with exit
  // code 0, yet each has its own parse error. FFprobe's error text keeps its line breaks,
  // including the last.
  struct Case { std::string script; std::string want; } cases[] = {
      {"printf '12.345000\\r\\n'", "12.345"},
      {"printf 'N/A\\n'", "Failed to parse duration: invalid float literal"},
      {"exit 0", "Failed to parse duration: cannot parse float from empty string"},
      {"printf 'bad\\nthings\\n' >&2; exit 1", "FFprobe error: bad\nthings\n"}};
  for (const auto& c : cases) {
    write_script(dir / "tools/ffprobe", c.script + "\n");
    auto r = get_media_duration(ctx, "x");
    // `std::to_string` prints 12.345000, and its first six characters are `12.345`.
    EXPECT_EQ(r ? std::to_string(*r).substr(0, 6) : r.error(), c.want) << c.script;
  }
  // This folder holds no FFprobe, so the failure comes before any process is started.
  auto none = get_media_duration(standin_context(dir / "nothing"), "x");
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().starts_with("Failed to create sidecar command: "));
}

// Whether a file has sound is answered from FFprobe's whole stream list
// only: an FFprobe that ends well over nothing or a cut report is no "no".
TEST(FfprobeTest, AudioStreamAnswersOfAStandIn) {
  TempDir dir;
  auto ctx = standin_context(dir / "tools");
  // An empty `streams` list is a real "no", whatever its line layout. No output, JSON cut off in
  // the middle and a report without `streams` are all errors that quote what was received, even
  // though the script itself ended with success.
  struct Case { std::string script; std::string want; } cases[] = {
      {R"(printf '{"programs":[],"streams":[{"codec_type":"audio"}]}\n')", "true"},
      {R"(printf '{\n  "programs": [],\n  "streams": [\n  ]\n}\n')", "false"},
      {"exit 0", "FFprobe gave no stream list: "},
      {R"(printf '{"programs":[],"streams":[{"codec_ty')", R"(FFprobe gave no stream list: {"programs":[],"streams":[{"codec_ty)"},
      {R"(printf '{"programs":[]}')", R"(FFprobe gave no stream list: {"programs":[]})"}};
  for (const auto& c : cases) {
    write_script(dir / "tools/ffprobe", c.script + "\n");
    auto r = check_audio_stream(ctx, "x");
    EXPECT_EQ(r ? std::string(*r ? "true" : "false") : r.error(), c.want) << c.script;
  }
}

// FFprobe beside the executable is the hidden road of the duration query;
// one found anywhere else is the tool-program road. Each logs its own lines.
TEST(FfprobeTest, DurationRoadsLogTheirOwnLines) {
  TempDir dir;
  // Both contexts lead to the same script and differ only in where it is found. One has it in the
  // folder standing for the executable's own; the other gets there through the fixed folders.
  auto beside = standin_context(dir / "tools");
  auto elsewhere = standin_context(dir / "no-exe-here");
  elsewhere.settings.fixed_dirs = {dir / "tools"};
  struct Case {
    const char* name;
    const app_core::ffmpeg::ToolContext* ctx;
    std::string script;
    std::string answer;
    std::string logged;
  };
  // The answer is a number printed with six decimals, 12.500000, while the log holds FFprobe's own
  // text, 12.5. An error's line break is kept in the answer and escaped in the log.
  const std::vector<Case> cases = {
      {"hidden", &beside, "echo 12.5", "12.500000", "INFO app_core::ffprobe_ops] Got duration (hidden ffprobe): 12.5\n"},
      {"hidden fails", &beside, "echo bad >&2; exit 1", "FFprobe error: bad\n",
       "ERROR app_core::ffprobe_ops] Hidden ffprobe error: bad\\n\n"},
      {"tool program", &elsewhere, "echo 12.5", "12.500000", "INFO app_core::ffprobe_ops] Got duration: 12.5\n"},
      {"tool program fails", &elsewhere, "echo bad >&2; exit 1", "FFprobe error: bad\n",
       "ERROR app_core::ffprobe_ops] FFprobe error: bad\\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_script(dir / "tools/ffprobe", c.script + "\n");
    test_support::LogCapture log;
    auto r = get_media_duration(*c.ctx, "x");
    EXPECT_EQ(r ? std::to_string(*r) : r.error(), c.answer);
    EXPECT_NE(log.text().find(c.logged), std::string::npos) << log.text();
  }
}

TEST(FfprobeTest, CreationTimeFromJson) {
  // Tag names match in any letter case, and the QuickTime creation date of a stream wins over the
  // container's `creation_time`. A 1970 date is passed over and the streams are asked next. The
  // earliest date taken is the start of 1990: 631152000000 is accepted and one millisecond earlier
  // is not. A tag that is a number, blank or just a year counts as absent.
  struct Case { std::string json; std::optional<std::int64_t> ms; } cases[] = {
      {R"({"format":{"tags":{"creation_time":"2021-06-01T10:20:30.250000Z"}}})", 1622542830250},
      {R"({"format":{"tags":{"CREATION_TIME":"2021-06-01 10:20:30"}}})", 1622542830000},
      {R"({"format":{"tags":{"creation_time":"2020-01-01T00:00:00Z"}},
          "streams":[{"tags":{"com.apple.quicktime.creationdate":"2021-06-01T18:20:30+0800"}}]})",
       1622542830000},
      {R"({"format":{"tags":{"creation_time":"1970-01-01T00:00:00Z"}},
          "streams":[{},{"tags":{"creation_time":"2022-02-02T00:00:00+00:00"}}]})", 1643760000000},
      {R"({"format":{"tags":{"date":"2019"}},"streams":[{"tags":{"date":"2019-05-04"}}]})", 1556928000000},
      {R"({"format":{"tags":{"creation_time":"1990-01-01T00:00:00Z"}}})", 631152000000},
      {R"({"format":{"tags":{"creation_time":"1989-12-31T23:59:59.999Z"}}})", std::nullopt},
      {R"({"format":{"tags":{"creation_time":12345,"date":"  "}}})", std::nullopt},
      {R"({})", std::nullopt},
      {"not json", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(parse_media_creation_time(c.json), c.ms) << c.json;

  // A name given twice in one object: the first member in the text is the
  // one read, and when it is passed over the next object is asked.
  Case twice[] = {
      {R"({"format":{"tags":{"creation_time":"1970-01-01T00:00:00Z","creation_time":"2021-06-01T10:20:30Z"}}})",
       std::nullopt},
      {R"({"format":{"tags":{"creation_time":"1970-01-01T00:00:00Z","creation_time":"2021-06-01T10:20:30Z"}},
          "streams":[{"tags":{"creation_time":"2022-02-02T00:00:00Z"}}]})", 1643760000000},
      {R"({"format":{"tags":{"date":"2019-05-04"},"tags":{"date":"2021-06-01"}}})", 1556928000000},
      {R"({"format":{"tags":{"Creation_Time":"2021-06-01T10:20:30Z","creation_time":"1970-01-01T00:00:00Z"}}})",
       1622542830000},
  };
  // Names that differ only in letter case count as the same name here, so `Creation_Time`, being
  // first in the text, is read. A parser that keeps the last of two equal names would give
  // different results for these cases.
  for (const auto& c : twice) EXPECT_EQ(parse_media_creation_time(c.json), c.ms) << c.json;
}

TEST(FfprobeTest, OnlyTheListedDateFormsAreRead) {
  // 2024-05-07T08:04:21Z
  constexpr std::int64_t kUtc = 1715069061000;
  // A local time has its offset subtracted: 16:04:21 at +08:00 is 08:04:21 UTC. A date alone means
  // midnight UTC, which is 29061 seconds before `kUtc`. February 30 is refused and not carried
  // over into March, and a trailing blank is not trimmed.
  struct Case { const char* text; std::optional<std::int64_t> ms; } cases[] = {
      {"2024-05-07T08:04:21Z", kUtc},
      {"2024-05-07t08:04:21z", kUtc},
      {"2024-05-07 08:04:21Z", kUtc},
      {"2024-05-07 16:04:21+08:00", kUtc},
      {"2024-05-07t16:04:21+08:00", kUtc},
      {"2024-05-07T16:04:21+0800", kUtc},      // "T" and an offset without a colon
      {"2024-05-07T16:04:21.5+0800", kUtc + 500},
      {"2024-05-07T08:04:21", kUtc},           // no offset: UTC
      {"2024-05-07 08:04:21.250", kUtc + 250},
      {"2024-05-07", 1715040000000},
      // not one of the forms
      {"2024-05-07 16:04:21+0800", std::nullopt},  // a blank and an offset without a colon
      {"2024-05-07t16:04:21+0800", std::nullopt},
      {"2024-05-07t08:04:21", std::nullopt},       // "t" needs an RFC 3339 ending
      {"2024-05-07T08:04:21+08", std::nullopt},
      {"2024-05-07T08:04", std::nullopt},
      {"2024-05-07T08:04:21Z ", std::nullopt},
      {"2024-02-30", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(app_core::ffprobe_ops::parse_date_millis(c.text), c.ms) << c.text;
}
