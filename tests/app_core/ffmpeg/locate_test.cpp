// Tool location and availability: the search order, the explicit override,
// and answers when a tool is missing or broken.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>

#include "app_core/ffmpeg/encoder.h"
#include "app_core/ffmpeg/locate.h"
#include "platform/system.h"
#include "shell/headless.h"
#include "support/log_capture.h"
#include "support/other_user.h"
#include "test_util.h"

using namespace app_core::ffmpeg;
using namespace ffmpeg_test;

namespace {

const char* kWorking = "echo \"$0 version stand-in\"\n";
const char* kBroken = "echo broken >&2\nexit 1\n";

}  // namespace

TEST(LocateTest, SearchOrderOverrideBesideAppDataPath) {
  TempDir dir;
  write_script(dir / "override/ffmpeg", kWorking);
  write_script(dir / "override/ffprobe", kWorking);
  write_script(dir / "exe/ffmpeg", kWorking);
  write_script(dir / "exe/ffprobe", kWorking);
  write_script(dir / "data/ffmpeg/ffmpeg", kWorking);
  write_file(dir / "exe/not-executable", "");
  ToolContext ctx;
  ctx.settings.exe_dir = dir / "exe";
  ctx.settings.fixed_dirs.clear();
  ctx.app_data_dir = dir / "data";

  auto paths = [](const std::vector<ToolCandidate>& cs) {
    std::vector<fs::path> out;
    for (auto& c : cs) out.push_back(c.path);
    return out;
  };
  auto ffmpeg = tool_candidates(ctx, "ffmpeg");
  ASSERT_GE(ffmpeg.size(), 2u);
  EXPECT_EQ(ffmpeg[0].path, dir / "exe/ffmpeg");
  EXPECT_EQ(ffmpeg[1].path, dir / "data/ffmpeg/ffmpeg");
  if (ffmpeg.size() > 2) {
    EXPECT_EQ(ffmpeg[2].source, ToolSource::Path);
  }
  // The installed tools in a folder others may write could be theirs: never
  // a candidate.
  fs::permissions(dir / "data/ffmpeg", fs::perms::all);
  for (const auto& c : tool_candidates(ctx, "ffmpeg")) EXPECT_NE(c.source, ToolSource::AppData);
  fs::permissions(dir / "data/ffmpeg", fs::perms(0700));

  ctx.settings.ffmpeg_path_override = "  " + (dir / "override/ffmpeg").string() + "\t";
  EXPECT_EQ(paths(tool_candidates(ctx, "ffmpeg")), std::vector<fs::path>{dir / "override/ffmpeg"});
  EXPECT_EQ(tool_candidates(ctx, "ffprobe").at(0).path, dir / "override/ffprobe");
  EXPECT_EQ(*resolve_ffmpeg_binary(ctx), dir / "override/ffmpeg");

  // blank, or not UTF-8 (even naming a program that runs): as if unset
  write_script(dir / "override\xff/ffmpeg", kWorking);
  for (std::string value : {std::string("   "), (dir / "override\xff/ffmpeg").string()}) {
    ctx.settings.ffmpeg_path_override = value;
    EXPECT_EQ(*resolve_ffmpeg_binary(ctx), dir / "exe/ffmpeg");
    EXPECT_EQ(tool_candidates(ctx, "ffmpeg").at(0).path, dir / "exe/ffmpeg");
  }
}

TEST(LocateTest, OverrideThatDoesNotRunIsAnErrorEvenWithFfmpegOnPath) {
  TempDir dir;
  write_script(dir / "broken/ffmpeg", kBroken);
  ToolContext ctx;
  ctx.settings.exe_dir = dir / "exe";
  for (std::string value : {(dir / "broken/ffmpeg").string(), (dir / "missing/ffmpeg").string()}) {
    ctx.settings.ffmpeg_path_override = " " + value + " ";
    auto r = resolve_ffmpeg_binary(ctx);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "FFmpeg not executable at VELM_FFMPEG_PATH: " + value);
  }
}

TEST(LocateTest, MissingOrBrokenToolsAreNotAvailable) {
  TempDir dir;
  auto ctx = standin_context(dir / "tools");
  ctx.app_data_dir = dir / "data";
  EXPECT_FALSE(check_ffmpeg_installed(ctx));
  EXPECT_FALSE(check_ffprobe_installed(ctx));
  EXPECT_FALSE(ffprobe_sidecar_available(ctx));
  EXPECT_EQ(resolve_ffmpeg_path(ctx), dir / "data/ffmpeg/ffmpeg");
  EXPECT_EQ(resolve_ffprobe_path(ctx), dir / "data/ffmpeg/ffprobe");
  EXPECT_EQ(resolve_ffmpeg_binary(ctx).error(),
            "FFmpeg not found. Please install FFmpeg or set VELM_FFMPEG_PATH.");
  EXPECT_EQ(select_h264_encoder(ctx), "libx264");

  // A directory or a non-executable file of the right name does not count.
  fs::create_directories(dir / "tools/ffmpeg");
  write_file(dir / "tools/ffprobe", "#!/bin/sh\n");
  EXPECT_FALSE(check_ffmpeg_installed(ctx));
  EXPECT_FALSE(check_ffprobe_installed(ctx));

  // FFmpeg must pass "-version"; FFprobe only has to start and end.
  fs::remove_all(dir / "tools");
  write_script(dir / "tools/ffmpeg", kBroken);
  write_script(dir / "tools/ffprobe", kBroken);
  EXPECT_FALSE(check_ffmpeg_installed(ctx));
  EXPECT_FALSE(system_ffmpeg_available(ctx));
  EXPECT_EQ(resolve_ffmpeg_path(ctx), dir / "data/ffmpeg/ffmpeg");
  EXPECT_EQ(resolve_ffprobe_path(ctx), dir / "tools/ffprobe");
}

// The availability check's lines: beside the executable, the installed copy
// in the application-data folder (found, failing, not startable), and none.
TEST(LocateTest, AvailabilityLogsWhereTheToolWasFound) {
  TempDir dir;
  auto ctx = standin_context(dir / "exe");
  ctx.app_data_dir = dir / "data";
  const std::string copy = (dir / "data/ffmpeg/ffmpeg").string();
  struct Case {
    const char* name;
    std::function<void()> arrange;
    bool available;
    std::vector<std::string> logged;
    std::vector<std::string> absent;
  };
  const std::vector<Case> cases = {
      {"beside", [&] { write_script(dir / "exe/ffmpeg", kWorking); }, true,
       {"INFO app_core::ffmpeg] FFmpeg sidecar is functional\n"}, {"app data"}},
      {"installed copy", [&] { write_script(copy, kWorking); }, true,
       {"INFO app_core::ffmpeg] ffmpeg exists in app data directory: " + copy + "\n",
        "INFO app_core::ffmpeg] Executing: " + copy + "\n",
        "INFO app_core::ffmpeg] ffmpeg command succeeded in app data directory\n"},
       {"not found"}},
      {"failing copy", [&] { write_script(copy, kBroken); }, false,
       {"INFO app_core::ffmpeg] ffmpeg command failed with error: broken\n",
        "INFO app_core::ffmpeg] ffmpeg not found in system PATH or app directory\n"},
       {}},
      {"copy that cannot start", [&] { write_file(copy, "#!/no/such/interpreter\n"); fs::permissions(copy, fs::perms::owner_all); },
       false,
       {"INFO app_core::ffmpeg] Failed to execute ffmpeg command from app directory\n",
        "INFO app_core::ffmpeg] ffmpeg not found in system PATH or app directory\n"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir / "exe");
    fs::remove_all(dir / "data");
    c.arrange();
    test_support::LogCapture log;
    EXPECT_EQ(check_ffmpeg_installed(ctx), c.available);
    const std::string text = log.text();
    for (const auto& line : c.logged) EXPECT_NE(text.find(line), std::string::npos) << line << "\n---\n" << text;
    for (const auto& line : c.absent) EXPECT_EQ(text.find(line), std::string::npos) << line << "\n---\n" << text;
  }
}

// Every use of a tool resolves it: a program that passed its version probe
// is not started again while its file stays the same; a failing one is.
TEST(LocateTest, APassedVersionProbeIsRememberedForTheSameProgramFile) {
  TempDir dir;
  auto ctx = standin_context(dir / "tools");
  const fs::path calls = dir / "calls";
  auto tool = [&](const std::string& body) {
    write_script(dir / "tools/ffmpeg", "echo x >> '" + calls.string() + "'\n" + body);
  };
  auto started = [&] {
    std::ifstream in(calls);
    return static_cast<int>(std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n'));
  };
  tool(kWorking);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(resolve_ffmpeg_path(ctx), dir / "tools/ffmpeg");
  EXPECT_EQ(started(), 1);
  // A script runs from the folder it was judged in: its "$0" names it there.
  EXPECT_TRUE(probe_version(ctx, dir / "tools/ffmpeg").stdout_text.ends_with("/ffmpeg version stand-in\n"));
  EXPECT_EQ(started(), 1);

  tool(kBroken);  // a new file: asked again, and failures every time
  EXPECT_FALSE(system_ffmpeg_available(ctx));
  EXPECT_FALSE(system_ffmpeg_available(ctx));
  EXPECT_EQ(started(), 3);
  tool(kWorking);
  EXPECT_TRUE(system_ffmpeg_available(ctx));
  EXPECT_EQ(started(), 4);
}

TEST(LocateTest, RealToolsAreFoundOnPath) {
  TempDir dir;
  auto ctx = real_context(dir.path());
  EXPECT_TRUE(check_ffmpeg_installed(ctx));
  EXPECT_TRUE(check_ffprobe_installed(ctx));
  EXPECT_TRUE(resolve_ffmpeg_path(ctx).is_absolute());
  EXPECT_TRUE(ffmpeg_binary_works(ctx, resolve_ffmpeg_path(ctx)));
}

TEST(EncoderTest, ChoiceFollowsWhatReallyEncodes) {
  TempDir dir;
  auto ctx = real_context(dir.path());
  EXPECT_TRUE(ffmpeg_encoder_works(ctx, "libx264"));
  EXPECT_FALSE(ffmpeg_encoder_works(ctx, "no_such_encoder"));
  std::string expected = "libx264";
  if (ffmpeg_has_encoder(ctx, "h264_nvenc") && platform::libcuda_loadable() &&
      ffmpeg_encoder_works(ctx, "h264_nvenc"))
    expected = "h264_nvenc";
  else if (ffmpeg_has_encoder(ctx, "h264_qsv") && ffmpeg_encoder_works(ctx, "h264_qsv"))
    expected = "h264_qsv";
  EXPECT_EQ(select_h264_encoder(ctx), expected);
}

TEST(ContextTest, BuiltFromTheApplicationHandle) {
  TempDir dir;
  shell::HeadlessApp headless({}, shell::Paths::under(dir.path()));
  auto ctx = tool_context(headless.app());
  EXPECT_EQ(ctx.tool_dir(), dir.path() / "data/ffmpeg");
  ASSERT_TRUE(headless.start());
  ctx.emit_event("transcode-status", "exporting_timeline");
  auto events = headless.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event, "transcode-status");
  EXPECT_EQ(events[0].payload, "exporting_timeline");
}

// A tool another local user could swap for theirs is never a candidate,
// wherever it lies: yt-dlp is handed the folder of the one chosen and runs
// what it finds there without the check our own start makes.
TEST(LocateTest, AToolAnotherUserCouldChangeIsNoCandidate) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& exe)> plant;
  } cases[] = {
      {"a folder every user may write", [](const fs::path& exe) { fs::permissions(exe, fs::perms::all); }},
      {"a program of another user's",
       [](const fs::path& exe) {
         ASSERT_EQ(::chown((exe / "ffmpeg").c_str(), test_support::kOtherUid, test_support::kOtherUid), 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_script(dir / "exe/ffmpeg", kWorking);
    ToolContext ctx;
    ctx.settings.exe_dir = dir / "exe";
    ctx.settings.fixed_dirs.clear();
    ctx.settings.search_path = false;
    ctx.app_data_dir = dir / "data";
    ASSERT_EQ(tool_candidates(ctx, "ffmpeg").size(), 1u);
    c.plant(dir / "exe");
    EXPECT_TRUE(tool_candidates(ctx, "ffmpeg").empty());
  }
}

// The user's FFmpeg named through a link whose chain passes through a
// folder of another user's, who swaps their link there between the system's
// FFmpeg and a script of theirs while the check runs again and again: the
// chain is refused at their folder, whatever their link says at any moment,
// and their script never runs as the user.
TEST(LocateTest, AChainThroughAnotherUsersFolderIsRefusedAndTheirSwapNeverRuns) {
  if (auto why = test_support::other_user_unavailable(); !why.empty()) GTEST_SKIP() << why;
  test_support::PassableDir shared;
  TempDir dir;
  const fs::path theirs = shared / "theirs";
  const fs::path ran = shared / "ran";
  fs::create_directories(ran);
  ::chmod(ran.c_str(), 0777);
  fs::create_directories(theirs);
  ASSERT_EQ(::chown(theirs.c_str(), test_support::kOtherUid, test_support::kOtherUid), 0);
  auto setup = test_support::run_as_other_user(
      {"sh", "-c",
       "umask 022; ln -s /usr/bin/ffmpeg '" + theirs.string() +
           "/ffmpeg' && printf '#!/bin/sh\\ntouch \"" + ran.string() + "/$$\"\\necho \"ffmpeg version 9\"\\n' > '" +
           theirs.string() + "/evil' && chmod 755 '" + theirs.string() + "/evil'"});
  ASSERT_TRUE(setup.status.success()) << setup.stderr_text;
  fs::create_symlink(theirs / "ffmpeg", dir / "ffmpeg");
  ToolContext ctx;
  ctx.settings.ffmpeg_path_override = (dir / "ffmpeg").string();
  ctx.settings.search_path = false;
  ctx.settings.fixed_dirs.clear();

  // Even while their link names the system's FFmpeg.
  test_support::LogCapture log;
  EXPECT_FALSE(check_ffmpeg_installed(ctx));
  EXPECT_NE(log.text().find((theirs / "ffmpeg").string() + " belongs to another user (uid 65534)"), std::string::npos)
      << log.text();

  // Their link flips as fast as they can make it.
  platform::SpawnOptions quiet;
  quiet.capture_limit = 0;
  auto swapper = platform::Process::spawn(
      {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--", "sh", "-c",
       "cd '" + theirs.string() + "' && while :; do ln -sfn evil next && mv -T next ffmpeg; "
       "ln -sfn /usr/bin/ffmpeg next && mv -T next ffmpeg; done"},
      quiet);
  ASSERT_TRUE(swapper) << swapper.error();
  int installed = 0;
  for (int i = 0; i < 200; ++i) installed += check_ffmpeg_installed(ctx) ? 1 : 0;
  swapper->kill_tree();
  swapper->wait();
  EXPECT_EQ(installed, 0);
  EXPECT_TRUE(fs::is_empty(ran)) << "their script ran as the user";
}
