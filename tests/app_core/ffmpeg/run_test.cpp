// The FFmpeg runners against the real FFmpeg and against stand-in scripts
// that stall, hang, fail or close their streams.
#include <gtest/gtest.h>

#include <atomic>

#include "app_core/ffmpeg/args.h"
#include "app_core/ffmpeg/locate.h"
#include "app_core/ffmpeg/run.h"
#include "runtime/log.h"
#include "support/generated_media.h"
#include "test_util.h"

using namespace app_core::ffmpeg;
using namespace ffmpeg_test;
using namespace std::chrono_literals;

namespace {

// A stand-in FFmpeg that writes its pid and the pid of a grandchild to
// `pids`, then runs `body`.
fs::path standin_ffmpeg(const TempDir& dir, const std::string& body) {
  return write_script(dir / "tools/ffmpeg",
                      "echo $$ >> '" + (dir / "pids").string() + "'\n"
                      "sleep 600 & echo $! >> '" + (dir / "pids").string() + "'\n" + body);
}

ToolContext short_limits(ToolContext ctx) {
  ctx.settings.total_limit = 30s;
  ctx.settings.stall_limit = 1s;
  ctx.settings.hidden_slice = 200ms;
  ctx.settings.sidecar_slice = 200ms;
  return ctx;
}

}  // namespace

TEST(RunTest, RealTranscodeReportsMonotoneProgressEndingAt100) {
  TempDir dir;
  auto ctx = real_context(dir.path());
  EventLog log;
  ctx.emit = log.sink();
  const auto out = dir / "out.mp4";
  std::vector<double> percents;
  RunOptions options;
  options.duration_secs = 3.0;
  options.on_percent = [&](double p) { percents.push_back(p); };
  auto r = run_ffmpeg_command(ctx,
                              {"-y", "-hide_banner", "-nostdin", "-f", "lavfi", "-i",
                               "testsrc=size=320x240:rate=25:duration=3", "-c:v", "libx264",
                               "-preset", "ultrafast", "-progress", "pipe:1", "-nostats",
                               format_path_for_ffmpeg(out.string())},
                              "exporting_timeline", options);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(fs::exists(out));
  EXPECT_EQ(log.payloads(kTranscodeStatusEvent), std::vector<std::string>{"exporting_timeline"});

  auto times = log.payloads(kTranscodeProgressEvent);
  ASSERT_FALSE(times.empty());
  double last = -1;
  for (const auto& t : times) {
    auto secs = parse_clock_seconds(t);
    if (!secs) continue;  // "N/A" before the first frame
    EXPECT_GE(*secs, last) << t;
    last = *secs;
  }
  EXPECT_GT(last, 2.5);
  ASSERT_FALSE(percents.empty());
  EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
  EXPECT_DOUBLE_EQ(percents.back(), 100.0);
}

TEST(RunTest, FailingJobAnswersWithStandardErrorAfterTheLadder) {
  TempDir dir;
  auto ctx = real_context(dir.path());
  EventLog log;
  ctx.emit = log.sink();
  auto missing = (dir / "missing input.mp4").string();

  auto hidden = run_hidden_ffmpeg(ctx, {"-hide_banner", "-i", missing, (dir / "o.mp4").string()}, "x");
  ASSERT_FALSE(hidden);
  EXPECT_TRUE(hidden.error().starts_with("FFmpeg error (code Some(1)): ")) << hidden.error();
  EXPECT_NE(hidden.error().find("No such file or directory"), std::string::npos);

  log.events.clear();
  auto r = run_ffmpeg_command(ctx, {"-hide_banner", "-i", missing, (dir / "o.mp4").string()}, "stage");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("FFmpeg执行失败: FFmpeg error: ")) << r.error();
  EXPECT_NE(r.error().find("No such file or directory"), std::string::npos);
  // Linux lists need no rewriting, so the ladder runs hidden, tool, tool.
  EXPECT_EQ(log.payloads(kTranscodeStatusEvent).size(), 3u);
}

TEST(RunTest, RetryRoadFollowsOneRule) {
  TempDir dir;
  // Fails until its third start, recording each argument list.
  write_script(dir / "tools/ffmpeg",
               "n=$(cat '" + (dir / "count").string() + "' 2>/dev/null || echo 0); n=$((n+1))\n"
               "echo $n > '" + (dir / "count").string() + "'\n"
               "printf '%s|' \"$@\" >> '" + (dir / "calls").string() + "'; echo >> '" +
                   (dir / "calls").string() + "'\n"
               "[ $n -ge 3 ] || { echo \"attempt $n failed\" >&2; exit 1; }\n");
  auto ctx = standin_context(dir / "tools");
  auto r = run_ffmpeg_command(ctx, {"-i", "\"/in dir/a.mp4\"", "\"-vf\"", "b/c"}, "s");
  ASSERT_TRUE(r) << r.error();
  auto calls = read_lines(dir / "calls");
  ASSERT_EQ(calls.size(), 3u);
  for (const auto& c : calls) EXPECT_EQ(c, "-i|/in dir/a.mp4|-vf|b/c|");

  // Every attempt failing: the third attempt's error reaches the caller.
  fs::remove(dir / "calls");
  write_file(dir / "count", "-10\n");
  auto failed = run_ffmpeg_command(ctx, {"x"}, "s");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "FFmpeg执行失败: FFmpeg error: attempt -8 failed\n");
  EXPECT_EQ(read_lines(dir / "calls").size(), 3u);
}

TEST(RunTest, WatchdogsEndHungChildrenWithTheirTrees) {
  struct Case {
    std::string name, script;
    std::string error;
  } cases[] = {
      {"stalled after progress", "echo 'frame=1 time=00:00:01.00 speed=1x' >&2\nexec sleep 600\n",
       "FFmpeg 进度更新卡住，已超过1秒没有响应"},
      // No progress seen: only the total limit applies.
      {"silent", "exec sleep 600\n", "FFmpeg执行超时，总时间超过2秒"},
      // Both streams closed while the child lives on: no hang.
      {"closed streams", "echo 'time=00:00:01.00'\nexec >&- 2>&-\nexec sleep 600\n",
       "FFmpeg 进度更新卡住，已超过1秒没有响应"}};
  for (const auto& c : cases) {
    TempDir dir;
    standin_ffmpeg(dir, c.script);
    auto ctx = short_limits(standin_context(dir / "tools"));
    ctx.settings.total_limit = 2s;
    auto hidden = run_hidden_ffmpeg(ctx, {"-i", "x"}, "s");
    ASSERT_FALSE(hidden) << c.name;
    EXPECT_EQ(hidden.error(), c.error) << c.name;
    EXPECT_TRUE(all_gone(pids_in(dir / "pids"))) << c.name;

    fs::remove(dir / "pids");
    auto sidecar = run_ffmpeg_sidecar_with_progress(ctx, dir / "tools/ffmpeg", {"-i", "x"}, "s");
    ASSERT_FALSE(sidecar) << c.name;
    EXPECT_EQ(sidecar.error(), c.error) << c.name;
    EXPECT_TRUE(all_gone(pids_in(dir / "pids"))) << c.name;
  }
}

TEST(RunTest, OneClosedStreamNeitherEndsNorHangsTheRun) {
  // Standard output closed while the job goes on reporting on standard error:
  // the run follows the child to its own exit.
  const std::string finishes =
      "exec >&-\necho 'time=00:00:01.00' >&2\nsleep 0.3\necho 'time=00:00:02.00' >&2\nexit 0\n";
  // Standard error closed after progress, the child silent but alive: the
  // stall watchdog ends it instead of the run waiting on the other stream.
  const std::string goes_silent = "echo 'time=00:00:01.00' >&2\nexec 2>&-\nexec sleep 600\n";
  for (bool hidden : {true, false}) {
    TempDir dir;
    write_script(dir / "tools/ffmpeg", finishes);
    auto ctx = short_limits(standin_context(dir / "tools"));
    auto run = [&] {
      return hidden ? run_hidden_ffmpeg(ctx, {"-i", "x"}, "s")
                    : run_ffmpeg_sidecar_with_progress(ctx, dir / "tools/ffmpeg", {"-i", "x"}, "s");
    };
    auto ok = run();
    EXPECT_TRUE(ok) << hidden << ": " << (ok ? "" : ok.error());

    fs::remove(dir / "pids");
    standin_ffmpeg(dir, goes_silent);
    auto stalled = run();
    ASSERT_FALSE(stalled) << hidden;
    EXPECT_EQ(stalled.error(), "FFmpeg 进度更新卡住，已超过1秒没有响应") << hidden;
    EXPECT_TRUE(all_gone(pids_in(dir / "pids"))) << hidden;
  }
}

TEST(RunTest, CancelStopsTheJobAndItsChildren) {
  TempDir dir;
  standin_ffmpeg(dir, "exec sleep 600\n");
  auto ctx = standin_context(dir / "tools");
  runtime::CancelSource source;
  RunOptions options;
  options.cancel = source.token();
  std::thread canceller([&] {
    eventually([&] { return pids_in(dir / "pids").size() >= 2; });
    source.cancel();
  });
  auto r = run_ffmpeg_command(ctx, {"-i", "x"}, "s", options);
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "FFmpeg job cancelled");
  EXPECT_EQ(pids_in(dir / "pids").size(), 2u);  // one attempt only
  EXPECT_TRUE(all_gone(pids_in(dir / "pids")));
}

TEST(RunTest, MissingFfmpegIsReportedNotRun) {
  TempDir dir;
  auto ctx = standin_context(dir / "empty");
  EventLog log;
  ctx.emit = log.sink();
  auto hidden = run_hidden_ffmpeg(ctx, {}, "s");
  ASSERT_FALSE(hidden);
  EXPECT_EQ(hidden.error(), "FFmpeg sidecar binary not found");
  EXPECT_TRUE(log.payloads(kTranscodeStatusEvent).empty());
  auto r = run_ffmpeg_command(ctx, {}, "s");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Failed to create FFmpeg sidecar: ")) << r.error();
  auto captured = run_ffmpeg_sidecar(ctx, {"-version"}, 5);
  ASSERT_FALSE(captured);
  EXPECT_TRUE(captured.error().starts_with("Failed to create ffmpeg sidecar: ")) << captured.error();
}

TEST(RunTest, CapturedRunKeepsOutputByteForByte) {
  TempDir dir;
  write_script(dir / "tools/ffmpeg", "printf 'a\\r\\nb\\rc\\n\\377'\nprintf 'err\\n' >&2\nexit 3\n");
  auto ctx = standin_context(dir / "tools");
  auto r = run_sidecar_with_timeout(ctx, "ffmpeg", {}, 10);
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->success);
  EXPECT_EQ(r->stdout, "a\r\nb\rc\n\xEF\xBF\xBD");
  EXPECT_EQ(r->stderr, "err\n");

  write_script(dir / "tools/ffmpeg", "exit 0\n");
  auto ok = run_ffmpeg_sidecar(ctx, {"\"quoted\""}, 10);
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->success);
  EXPECT_EQ(ok->stdout, "");
}

TEST(RunTest, CapturedRunTimesOutAndRetriesOnce) {
  TempDir dir;
  standin_ffmpeg(dir, "exec sleep 600\n");
  auto ctx = standin_context(dir / "tools");
  auto zero = run_sidecar_with_timeout(ctx, "ffmpeg", {}, 0);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error(), "ffmpeg timed out after 0s");
  EXPECT_TRUE(all_gone(pids_in(dir / "pids")));

  fs::remove(dir / "pids");
  auto r = run_ffmpeg_sidecar(ctx, {"-i", "x"}, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "ffmpeg timed out after 1s");
  EXPECT_EQ(pids_in(dir / "pids").size(), 4u);  // two attempts, each with a grandchild
  EXPECT_TRUE(all_gone(pids_in(dir / "pids")));
}

TEST(RunTest, KillChildLoggedIsSafeOnAnExitedChild) {
  auto child = platform::Process::spawn({"/bin/true"});
  ASSERT_TRUE(child);
  child->wait();
  app_core::command_utils::kill_child_logged(*child, "test exited");  // must neither throw nor block
  auto running = platform::Process::spawn({"/bin/sleep", "600"});
  ASSERT_TRUE(running);
  app_core::command_utils::kill_child_logged(*running, "test running");
  auto status = running->wait_for(10s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->signalled());
}

namespace {

// Installs a file logger for the test's lifetime and reads its lines.
class LogCapture {
 public:
  explicit LogCapture(const fs::path& file) : file_(file) {
    logging::reset_logger_for_tests();
    installed_ = logging::install_file_logger(file.string(), logging::Filter::parse("info"));
  }
  ~LogCapture() { logging::reset_logger_for_tests(); }
  bool installed() const { return installed_; }
  std::string text() const { return read_file(file_); }

 private:
  fs::path file_;
  bool installed_ = false;
};

}  // namespace

TEST(RunTest, LadderLogsEachStepAndTheKillOfAGoneChild) {
  TempDir dir;
  write_script(dir / "tools/ffmpeg", "echo \"failed: $*\" >&2\nexit 1\n");
  auto ctx = standin_context(dir / "tools");
  LogCapture log(dir / "log.txt");
  ASSERT_TRUE(log.installed());
  auto r = run_ffmpeg_command(ctx, {"-i", "a b"}, "s");
  ASSERT_FALSE(r);
  auto child = platform::Process::spawn({"/bin/true"});
  ASSERT_TRUE(child);
  child->wait();
  app_core::command_utils::kill_child_logged(*child, "ffmpeg stream close");
  const std::string text = log.text();
  for (const char* line :
       {"INFO app_core::ffmpeg] Running FFmpeg command with args: -i a b",
        "INFO app_core::ffmpeg] FFmpeg hidden 使用参数: [\"-i\", \"a b\"]",
        "INFO app_core::ffmpeg] Hidden FFmpeg 失败，回退 sidecar",
        "INFO app_core::ffmpeg] Hidden FFmpeg 两次尝试均失败，回退 sidecar",
        "INFO app_core::ffmpeg] FFmpeg sidecar使用参数: [\"-i\", \"a b\"]",
        // A line end inside a message is written escaped: one record, one line.
        "INFO app_core::ffmpeg] FFmpeg第一次尝试失败: FFmpeg error: failed: -i a b\\n，将尝试使用不同的路径格式再次执行",
        "INFO app_core::ffmpeg] FFmpeg第二次尝试使用参数: [\"-i\", \"a b\"]",
        "ERROR app_core::ffmpeg] FFmpeg两次尝试均失败: 第一次: FFmpeg error: failed: -i a b\\n, 第二次: ",
        "INFO app_core::command_utils] [ProcessCleanup] kill ffmpeg stream close (may already be exited): "})
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n---\n" << text;
}

TEST(RunTest, SidecarLogsTheStartRightAfterTheSpawn) {
  TempDir dir;
  // The child waits before it says anything: the start line must not wait
  // for the child's output or exit.
  write_script(dir / "tools/ffmpeg", "sleep 0.3\necho 'frame=1 time=00:00:01.00' >&2\nexit 0\n");
  auto ctx = standin_context(dir / "tools");
  LogCapture log(dir / "log.txt");
  ASSERT_TRUE(log.installed());
  ASSERT_TRUE(run_ffmpeg_sidecar_with_progress(ctx, dir / "tools/ffmpeg", {"-i", "x"}, "s"));
  const std::string text = log.text();
  const auto started = text.find("INFO app_core::ffmpeg] FFmpeg 进程已启动\n");
  const auto output = text.find("INFO app_core::ffmpeg] FFmpeg stderr: frame=1 time=00:00:01.00\n");
  const auto ended = text.find("INFO app_core::ffmpeg] FFmpeg sidecar terminated with status: ");
  ASSERT_NE(started, std::string::npos) << text;
  ASSERT_NE(output, std::string::npos) << text;
  ASSERT_NE(ended, std::string::npos) << text;
  EXPECT_LT(started, output) << text;
  EXPECT_LT(output, ended) << text;
}

// The tool-program run's input-path check: only arguments written with a
// backslash are paths to it, and only the one after the first "-i" is
// looked up (its "/" form too when it is missing). Log lines only.
TEST(RunTest, SidecarInputPathCheckLogsBackslashPaths) {
  TempDir dir;
  write_script(dir / "tools/ffmpeg", "exit 0\n");
  fs::create_directories(dir / "a");
  write_file(dir / "a/b.mp4", "x");
  write_file(dir / "c\\d.mp4", "x");
  const std::string d = dir.path().string();
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  const std::vector<Case> cases = {
      // a path without a backslash is not looked at
      {{"-i", d + "/a/b.mp4"}, {}, {"检查文件路径"}},
      {{"-i", "\"" + d + "/c\\d.mp4\""},
       {"INFO app_core::ffmpeg] 检查文件路径: " + d + "/c\\d.mp4\n", "INFO app_core::ffmpeg] 输入文件存在: " + d + "/c\\d.mp4\n"},
       {"输入文件不存在"}},
      {{"-i", d + "/a\\b.mp4"},
       {"WARN app_core::ffmpeg] 输入文件不存在: " + d + "/a\\b.mp4\n", "INFO app_core::ffmpeg] 找到替代路径: " + d + "/a/b.mp4\n"},
       {}},
      {{"-i", d + "/x\\y.mp4"},
       {"WARN app_core::ffmpeg] 输入文件不存在: " + d + "/x\\y.mp4\n", "WARN app_core::ffmpeg] 替代路径也不存在: " + d + "/x/y.mp4\n"},
       {}},
      // other arguments with a backslash are named, not looked up; options are skipped
      {{"-vf", "a\\,b", "-i", "in", "-metadata\\x", "out\\o.mp4"},
       {"检查文件路径: a\\,b\n", "检查文件路径: out\\o.mp4\n"},
       {"检查文件路径: -metadata", "输入文件", "替代路径"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    auto ctx = standin_context(dir / "tools");
    LogCapture log(dir / "log.txt");
    ASSERT_TRUE(log.installed());
    ASSERT_TRUE(run_ffmpeg_sidecar_with_progress(ctx, dir / "tools/ffmpeg", c.args, "s"));
    const std::string text = log.text();
    for (const auto& line : c.present) EXPECT_NE(text.find(line), std::string::npos) << line << "\n---\n" << text;
    for (const auto& line : c.absent) EXPECT_EQ(text.find(line), std::string::npos) << line << "\n---\n" << text;
    fs::remove(dir / "log.txt");
  }
}

TEST(RunTest, LongErrorOutputIsDrainedAndReturnedWhole) {
  TempDir dir;
  // About 2 MB on standard error, far beyond a pipe's buffer, then exit 1.
  write_script(dir / "tools/ffmpeg",
               "awk 'BEGIN { for (i = 0; i < 20000; i++) printf \"error line %d %080d\\n\", i, 0 }' >&2\n"
               "exit 1\n");
  auto ctx = standin_context(dir / "tools");
  auto hidden = run_hidden_ffmpeg(ctx, {}, "s");
  ASSERT_FALSE(hidden);
  EXPECT_TRUE(hidden.error().starts_with("FFmpeg error (code Some(1)): error line 0 "));
  EXPECT_NE(hidden.error().find("error line 19999 "), std::string::npos);
  auto captured = run_sidecar_with_timeout(ctx, "ffmpeg", {}, 60);
  ASSERT_TRUE(captured);
  EXPECT_FALSE(captured->success);
  EXPECT_NE(captured->stderr.find("error line 19999 "), std::string::npos);
}

TEST(RunTest, ClosedStreamsOfACapturedRunAreNotSuccess) {
  TempDir dir;
  standin_ffmpeg(dir, "echo partial\nexec >&- 2>&-\nexec sleep 600\n");
  auto ctx = standin_context(dir / "tools");
  auto r = run_sidecar_with_timeout(ctx, "ffmpeg", {}, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "ffmpeg timed out after 1s");
  EXPECT_TRUE(all_gone(pids_in(dir / "pids")));
}

TEST(RunTest, RealJobsWithAwkwardFileNames) {
  TempDir dir;
  auto ctx = real_context(dir.path());
  const auto src = dir / "source.wav";
  ASSERT_TRUE(make_media({"-f", "lavfi", "-i", "sine=duration=0.5", src.string()}));
  const std::string names[] = {"with space.m4a", "quote\"d'.m4a", "new\nline.m4a", "bytes\xff.m4a",
                               "\"wrapped\".m4a", "(paren)&amp.m4a"};
  for (const auto& name : names) {
    const auto out = dir / "out" / name;
    fs::create_directories(out.parent_path());
    auto r = run_ffmpeg_command(ctx, {"-y", "-nostdin", "-i", local_input_arg(src.string()), "-c:a", "aac",
                                      format_path_for_ffmpeg(out.string())},
                                "transcoding_audio");
    ASSERT_TRUE(r) << name << ": " << r.error();
    EXPECT_GT(fs::file_size(out), 0u) << name;
  }
  // Relative names that would read as an option or a protocol.
  auto cwd = fs::current_path();
  fs::current_path(dir / "out");
  const std::pair<std::string, std::string> pairs[] = {{"-in.wav", "-leading.m4a"}, {"pipe:in.wav", "pipe:out.m4a"}};
  for (const auto& [in, out] : pairs) {
    fs::copy_file(src, dir / "out" / in, fs::copy_options::overwrite_existing);
    auto r = run_ffmpeg_command(ctx, {"-y", "-nostdin", "-i", local_input_arg(in), format_path_for_ffmpeg(out)}, "s");
    EXPECT_TRUE(r) << out << ": " << (r ? "" : r.error());
    EXPECT_GT(fs::file_size(dir / "out" / out), 0u) << out;
  }
  fs::current_path(cwd);
}

// The total limit guards the start of a job only: a job longer than the limit
// that keeps reporting progress runs to its end on every road, while one that
// never reports is still cut. The limit comes from its setting.
TEST(RunTest, ProgressingJobOutlivesTheTotalLimit) {
  TempDir dir;
  // Two seconds for the first report: far more than a start needs, even on
  // a loaded machine, and well short of the jobs below.
  ::setenv("VELMORA_FFMPEG_TOTAL_TIMEOUT_SECS", "2", 1);
  auto settings = FfmpegSettings::from_environment();
  ::unsetenv("VELMORA_FFMPEG_TOTAL_TIMEOUT_SECS");
  ASSERT_EQ(settings.total_limit, 2s);

  // The real FFmpeg reading a 5 s source at its own pace (-re).
  auto real = real_context(dir.path());
  real.settings.total_limit = settings.total_limit;
  const auto out = dir / "paced.mp4";
  auto r = run_ffmpeg_command(real,
                              {"-y", "-hide_banner", "-nostdin", "-re", "-f", "lavfi", "-i",
                               "testsrc=size=160x120:rate=25:duration=5", "-c:v", "libx264", "-preset",
                               "ultrafast", "-progress", "pipe:1", "-nostats", format_path_for_ffmpeg(out.string())},
                              "s");
  ASSERT_TRUE(r) << r.error();
  auto secs = test_support::media_duration(out.string());
  ASSERT_TRUE(secs);
  EXPECT_NEAR(*secs, 5.0, 0.2);

  // A stand-in reporting on either stream for 4 s: both runners let it end.
  struct Case {
    const char* name;
    std::string script;
  } cases[] = {{"progress on stdout", "for i in 1 2 3 4 5 6 7 8 9 10; do echo \"out_time=00:00:0$i.0\"; "
                                      "sleep 0.4; done\nexit 0\n"},
               {"statistics on stderr", "for i in 1 2 3 4 5 6 7 8 9 10; do echo \"frame=$i time=00:00:0$i.0\" >&2; "
                                        "sleep 0.4; done\nexit 0\n"}};
  for (const auto& c : cases) {
    TempDir tools;
    write_script(tools / "tools/ffmpeg", c.script);
    auto ctx = short_limits(standin_context(tools / "tools"));
    ctx.settings.total_limit = settings.total_limit;
    ctx.settings.stall_limit = 3s;
    auto hidden = run_hidden_ffmpeg(ctx, {"-i", "x"}, "s");
    EXPECT_TRUE(hidden) << c.name << ": " << (hidden ? "" : hidden.error());
    auto sidecar = run_ffmpeg_sidecar_with_progress(ctx, tools / "tools/ffmpeg", {"-i", "x"}, "s");
    EXPECT_TRUE(sidecar) << c.name << ": " << (sidecar ? "" : sidecar.error());
  }
}

// What a failed job says is FFmpeg's whole account of the run, banner
// included: the real FFmpeg refusing a subtitle file it cannot read.
TEST(RunTest, FailureTextHoldsEveryStandardErrorLine) {
  TempDir dir;
  auto ctx = real_context(dir.path());
  ASSERT_TRUE(make_media({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=1", "-c:v", "libx264",
                          (dir / "v.mp4").string()}));
  write_file(dir / "bad.srt", "this is not a subtitle file\n");
  auto r = run_ffmpeg_command(ctx,
                              {"-y", "-nostdin", "-i", (dir / "v.mp4").string(), "-vf",
                               "subtitles=" + (dir / "bad.srt").string(), "-progress", "pipe:1",
                               (dir / "o.mp4").string()},
                              "s");
  ASSERT_FALSE(r);
  const std::string& text = r.error();
  EXPECT_TRUE(text.starts_with("FFmpeg执行失败: FFmpeg error: ffmpeg version ")) << text;
  EXPECT_NE(text.find("configuration:"), std::string::npos) << text;
  EXPECT_NE(text.find("subtitles"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("Conversion failed!\n")) << text;
}

// The tool-program road's error text: every standard-error line that is
// UTF-8, in order, each with its line break, however many there are; a line
// that is not UTF-8 is left out of the text and the log.
TEST(RunTest, SidecarErrorTextKeepsEveryValidLine) {
  TempDir dir;
  struct Case {
    std::string name, script, error;
  } cases[] = {
      {"no line", "exit 1\n", "FFmpeg error: "},
      {"two lines", "printf 'a\\nb\\n' >&2\nexit 1\n", "FFmpeg error: a\nb\n"},
      {"banner and statistics lines stay",
       "printf 'ffmpeg version 6.1\\n  configuration: --x\\nframe=1 size=1kB time=00:00:01.00\\rbad\\n' >&2\nexit 1\n",
       "FFmpeg error: ffmpeg version 6.1\n  configuration: --x\nframe=1 size=1kB time=00:00:01.00\nbad\n"},
      {"a line that is not UTF-8 is dropped", "printf 'a\\n\\377\\376\\n\\nb\\n' >&2\nexit 1\n",
       "FFmpeg error: a\n\nb\n"},
      // The signal is named: FFmpeg never said why it stopped.
      {"killed by a signal", "echo gone >&2\nkill -9 $$\n", "FFmpeg error: ended by signal SIGKILL (Killed)\ngone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_script(dir / "tools/ffmpeg", c.script);
    auto ctx = standin_context(dir / "tools");
    LogCapture log(dir / "log.txt");
    ASSERT_TRUE(log.installed());
    auto r = run_ffmpeg_sidecar_with_progress(ctx, dir / "tools/ffmpeg", {}, "s");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(log.text().find("\xEF\xBF\xBD"), std::string::npos) << log.text();
    fs::remove(dir / "log.txt");
  }

  // Twenty lines: all of them, not the last few.
  write_script(dir / "tools/ffmpeg", "for i in $(seq 1 20); do echo \"line $i\" >&2; done\nexit 1\n");
  auto r = run_ffmpeg_sidecar_with_progress(standin_context(dir / "tools"), dir / "tools/ffmpeg", {}, "s");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("FFmpeg error: line 1\nline 2\n")) << r.error();
  EXPECT_TRUE(r.error().ends_with("line 19\nline 20\n")) << r.error();
}

// What FFmpeg writes when its output cannot be written (the texts of 5.1
// and of later versions, a statistics line before one of them), and lines
// that only look alike.
TEST(RunTest, WriteFailuresAreFoundInFfmpegsReport) {
  struct Case {
    const char* report;
    const char* cause;  // none: no write failure
  } cases[] = {
      {"size=  0kB time=00:00:02.02 bitrate=N/A speed=78x    \rError writing trailer of file:/t/a b.mp4: No space left on device\n",
       "No space left on device"},
      {"Error closing file file:/t/a.mp3: File too large\n", "File too large"},
      {"av_interleaved_write_frame(): No space left on device\nConversion failed!\n", "No space left on device"},
      {"[out#0/mp4 @ 0x1] Error submitting a packet to the muxer: No space left on device\r", "No space left on device"},
      {"[mp4 @ 0x1] Error muxing a packet: Disk quota exceeded\n", "Disk quota exceeded"},
      {"Error writing trailer: Input/output error", "Input/output error"},
      {"Could not write header for output file #0 (incorrect codec parameters ?): No space left on device\n",
       "No space left on device"},
      // The muxer's own complaints are no refused write.
      {"Could not write header for output file #0 (incorrect codec parameters ?): Invalid argument\n", nullptr},
      {"av_interleaved_write_frame(): Invalid argument\nConversion failed!\n", nullptr},
      {"[mp4 @ 0x1] Error muxing a packet\n", nullptr},
      {"Input #0, mov, from 'Error writing trailer.mp4':", nullptr},
      {"frame=  50 fps=0.0 q=-1.0 Lsize=  23kB time=00:00:02.00\n", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto found = find_write_failure(c.report);
    if (c.cause == nullptr) {
      EXPECT_FALSE(found) << c.report;
      continue;
    }
    ASSERT_TRUE(found) << c.report;
    EXPECT_EQ(found->cause, c.cause) << c.report;
    EXPECT_TRUE(is_write_failure_text(write_failure_text(*found)));
  }
  EXPECT_EQ(reported_output_seconds("frame=1 time=00:00:00.50 x\rframe=50 time=00:00:02.02 bitrate=1\n"), 2.02);
  EXPECT_EQ(reported_output_seconds("out_time_us=1500000\nout_time=00:00:01.500000\nprogress=end\n"), 1.5);
  EXPECT_FALSE(reported_output_seconds("no statistics here"));
}

// A stand-in FFmpeg that exits 0 after its trailer failed: every runner
// answers with the cause, and the job runner tries no other argument form.
TEST(RunTest, ExitZeroAfterAFailedTrailerIsAFailure) {
  TempDir dir;
  write_script(dir / "tools/ffmpeg", "echo run >> '" + (dir / "runs").string() + "'\n"
                                     "echo 'frame=  50 time=00:00:02.00' >&2\n"
                                     "echo 'Error writing trailer of file:/x.mp4: No space left on device' >&2\n"
                                     "exit 0\n");
  auto ctx = standin_context(dir / "tools");
  const std::string text = "FFmpeg could not write its output: No space left on device "
                           "(Error writing trailer of file:/x.mp4: No space left on device)";
  auto job = run_ffmpeg_command(ctx, {"-i", "in.mp4", "file:/x.mp4"}, "s");
  ASSERT_FALSE(job);
  EXPECT_EQ(job.error(), text);
  EXPECT_EQ(read_lines(dir / "runs").size(), 1u);
  auto hidden = run_hidden_ffmpeg(ctx, {"-i", "in.mp4", "file:/x.mp4"}, "s");
  EXPECT_EQ(hidden.error(), text);
  auto captured = run_ffmpeg_sidecar(ctx, {"-i", "in.mp4", "file:/x.mp4"}, 30);
  ASSERT_TRUE(captured) << captured.error();
  EXPECT_FALSE(captured->success);
  EXPECT_TRUE(captured->failure_words().starts_with(text + "\n")) << captured->failure_words();
}

// A file whose header was written whole over a cut body (yt-dlp's MP3 on a
// disk that filled: the frame count is put in place at the end, the last
// bytes before it were lost) does not read back as its header's length;
// whole files of each kind, and a cut MP4 (no index), are told apart.
TEST(RunTest, AFileCutUnderAWholeHeaderDoesNotReadBack) {
  TempDir dir;
  auto ctx = real_context(dir / "scratch");
  const struct {
    std::string name;
    std::vector<std::string> make;
    double keep_share;  // of its bytes, 1 for the whole file
    std::string error;  // empty: reads back
  } cases[] = {
      {"whole.mp3", {"-f", "lavfi", "-i", "sine=duration=20"}, 1, ""},
      {"cut.mp3", {"-f", "lavfi", "-i", "sine=duration=20"}, 0.4, "the written file ends at "},
      {"whole.mp4", {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=5:duration=20", "-f", "lavfi", "-i",
                     "sine=duration=20", "-c:v", "libx264", "-c:a", "aac"}, 1, ""},
      {"cut.mp4", {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=5:duration=20", "-c:v", "libx264"}, 0.5,
       "the written file is cut: "},
      {"whole.wav", {"-f", "lavfi", "-i", "sine=duration=20"}, 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir / c.name;
    auto args = c.make;
    args.push_back(file.string());
    ASSERT_TRUE(make_media(args));
    if (c.keep_share < 1) fs::resize_file(file, static_cast<std::uintmax_t>(fs::file_size(file) * c.keep_share));
    for (const auto& expected : {ExpectedMedia::any(), ExpectedMedia::lasting(20, 0.5, 0.02)}) {
      auto checked = check_written_media(ctx, file, expected);
      if (c.error.empty()) {
        EXPECT_TRUE(checked) << checked.error();
      } else {
        ASSERT_FALSE(checked);
        EXPECT_TRUE(checked.error().starts_with(c.error)) << checked.error();
      }
    }
  }
}
