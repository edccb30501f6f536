// Every editing road over sources of several lengths, with the real FFmpeg:
// each must answer success and leave a file that reads back as long as its
// own FFmpeg command really makes it (the check of a written file never
// refuses good work); and the faults a road meets (a producer that ends well
// with nothing, an empty file or a cut one; another user's name at the
// output; the modes of the program's own cache) as tables over the roads.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app_core/lib/dispatch.h"
#include "shell/headless.h"
#include "support/dispatch_call.h"
#include "support/folder_renamer.h"
#include "support/generated_media.h"
#include "support/headless_dispatch.h"
#include "support/other_user.h"
#include "support/small_tmpfs.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using test_support::make_media;
using test_support::media_duration;

namespace {

class Roads : public test_support::HeadlessDispatchTest {
 protected:
  Roads() : HeadlessDispatchTest("velmora-roads-home", std::chrono::seconds(300)) {}
  void TearDown() override { ::unsetenv("VELM_FFMPEG_PATH"); }
};

// The result at `out` is a regular file of the user's, of `mode` where one
// is given, that plays.
void expect_users_result(const fs::path& out, std::optional<mode_t> mode = std::nullopt) {
  struct stat st {};
  ASSERT_EQ(::lstat(out.c_str(), &st), 0) << out;
  EXPECT_TRUE(S_ISREG(st.st_mode)) << out;
  EXPECT_EQ(st.st_uid, ::geteuid()) << out;
  if (mode) {
    EXPECT_EQ(st.st_mode & 07777, *mode) << out;
  }
  EXPECT_TRUE(media_duration(out.string())) << out;
}

// A small clip with its sound, picture and sound of the same length.
bool make_clip(const fs::path& file, double secs) {
  const std::string d = std::to_string(secs);
  return make_media({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=" + d, "-f", "lavfi", "-i",
                     "sine=frequency=440:duration=" + d, "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt",
                     "yuv420p", "-c:a", "aac", "-ar", "44100", "-shortest", file.string()});
}

// One editing road: the command and its arguments for a source of `secs`
// in `dir`, where its result lands, and the length that result has.
struct Road {
  std::string name;
  std::function<Json(const fs::path& source, const fs::path& dir, double secs)> args;
  std::string command;
  std::function<fs::path(const fs::path& dir, const Json& answer)> output;
  // The shortest and the longest the result may last.
  std::function<std::pair<double, double>(double secs)> length;
};

std::pair<double, double> about(double secs, double by = 0.3) { return {secs - by, secs + by}; }

fs::path answered(const Json& answer) { return answer["ok"].is_string() ? fs::path(answer["ok"].get<std::string>()) : fs::path(); }

std::vector<Road> editing_roads() {
  auto from_answer = [](const fs::path&, const Json& a) { return answered(a); };
  auto in_dir = [](std::string name) { return [name](const fs::path& dir, const Json&) { return dir / name; }; };
  return {
      // "-r 1": a picture at each whole second, the last held two more.
      {"compress", [](auto& s, auto&, double) { return Json{{"videoPath", s.string()}, {"outputPath", "small.mp4"}, {"onlyCompress", false}}; },
       "compress_video", in_dir("small.mp4"), [](double d) { return std::pair{d - 0.1, d + 2.1}; }},
      {"compress speed 2", [](auto& s, auto&, double) { return Json{{"videoPath", s.string()}, {"outputPath", "fast.mp4"}, {"onlyCompress", false}, {"speed", 2}}; },
       "compress_video", in_dir("fast.mp4"), [](double d) { return std::pair{d / 2 - 0.1, d / 2 + 2.1}; }},
      {"only compress", [](auto& s, auto&, double) { return Json{{"videoPath", s.string()}, {"outputPath", "only.mp4"}, {"onlyCompress", true}}; },
       "compress_video", in_dir("only.mp4"), [](double d) { return about(d); }},
      {"only compress speed 2", [](auto& s, auto&, double) { return Json{{"videoPath", s.string()}, {"outputPath", "only2.mp4"}, {"onlyCompress", true}, {"speed", 2}}; },
       "compress_video", in_dir("only2.mp4"), [](double d) { return about(d / 2); }},
      {"one range", [](auto& s, auto& dir, double d) { return Json{{"videoPath", s.string()}, {"segments", {{0.1 * d, 0.9 * d}}}, {"outputFileName", "cut.mp4"}, {"outputDir", dir.string()}}; },
       "export_video_segments", in_dir("cut.mp4"), [](double d) { return about(0.8 * d); }},
      {"two ranges", [](auto& s, auto& dir, double d) { return Json{{"videoPath", s.string()}, {"segments", {{0.0, 0.4 * d}, {0.5 * d, d}}}, {"outputFileName", "cuts.mp4"}, {"outputDir", dir.string()}}; },
       "export_video_segments", in_dir("cuts.mp4"), [](double d) { return about(0.9 * d); }},
      {"timeline", [](auto& s, auto& dir, double d) {
         return Json{{"fps", 25}, {"compositionWidth", 160}, {"compositionHeight", 120},
                     {"items", {{{"type", "video"}, {"src", s.string()}, {"fromSeconds", 0}, {"durationSeconds", d}, {"startFromSeconds", 0}}}},
                     {"outputFileName", "timeline.mp4"}, {"outputDir", dir.string()}}; },
       "export_timeline", in_dir("timeline.mp4"), [](double d) { return about(d); }},
      {"merge", [](auto& s, auto&, double) { return Json{{"videoPaths", {s.string(), s.string()}}, {"outputFileName", "twice.mp4"}}; },
       "merge_videos", in_dir("twice.mp4"), [](double d) { return about(2 * d); }},
      {"chunk merge", [](auto& s, auto& dir, double) { return Json{{"chunkPaths", {s.string(), s.string()}}, {"outputPath", (dir / "chunks.mp4").string()}}; },
       "merge_recording_chunks", in_dir("chunks.mp4"), [](double d) { return about(2 * d); }},
      {"burn", [](auto& s, auto& dir, double) { return Json{{"videoPath", s.string()}, {"subtitlePath", (dir / "s.srt").string()}, {"outputPath", (dir / "burned.mp4").string()}, {"options", {{"isAudio", false}}}}; },
       "burn_subtitles", in_dir("burned.mp4"), [](double d) { return about(d); }},
      {"audio extract", [](auto& s, auto&, double) { return Json{{"videoPath", s.string()}}; },
       "extract_audio", [](const fs::path&, const Json& a) { return fs::path(a["ok"].value("path", "")); }, [](double d) { return about(d); }},
      {"audio transcode", [](auto& s, auto&, double) { return Json{{"audioPath", s.string()}, {"outputFileName", s.parent_path().filename().string() + "voice.mp3"}, {"tempoRate", 1.0}}; },
       "transcode_audio", from_answer, [](double d) { return about(d); }},
      {"audio transcode tempo 2", [](auto& s, auto&, double) { return Json{{"audioPath", s.string()}, {"outputFileName", s.parent_path().filename().string() + "voice2.mp3"}, {"tempoRate", 2.0}}; },
       "transcode_audio", from_answer, [](double d) { return about(d / 2); }},
      {"playback copy", [](auto& s, auto&, double) { return Json{{"videoPath", s.string()}}; },
       "transcode_video", from_answer, [](double d) { return about(d); }},
  };
}

}  // namespace

// Sources of 1, 2.5, 10, 20 and 60 s through every road: success, and a
// result as long as the road's FFmpeg command makes it.
TEST_F(Roads, EveryEditingRoadTakesWhatItsFfmpegCommandMakes) {
  for (double secs : {1.0, 2.5, 10.0, 20.0, 60.0}) {
    const fs::path dir = home_.path() / ("src" + std::to_string(static_cast<int>(secs * 10)));
    fs::create_directories(dir);
    const fs::path source = dir / "clip.mp4";
    ASSERT_TRUE(make_clip(source, secs));
    test_support::write_file(dir / "s.srt", "1\n00:00:00,000 --> 00:00:00,900\nHI\n");
    for (const auto& road : editing_roads()) {
      SCOPED_TRACE(road.name + " of " + std::to_string(secs) + " s");
      const Json answer = call(road.command, road.args(source, dir, secs));
      ASSERT_TRUE(answer.contains("ok")) << answer.dump();
      const fs::path out = road.output(dir, answer);
      const auto length = media_duration(out.string());
      ASSERT_TRUE(length) << out;
      const auto [shortest, longest] = road.length(secs);
      EXPECT_GE(*length, shortest) << out;
      EXPECT_LE(*length, longest) << out;
    }
  }
}

// The playback copy is the program's own: its folder 0700 and its file 0600
// under any umask, with the cache folder set to a 0755 folder of the
// user's (where the umask would let everyone read the copy of the user's
// video); a result the user asked for gets the umask's mode.
TEST_F(Roads, TheProgramsCacheIsPrivateAndTheUsersResultHasTheUmasksMode) {
  const fs::path dir = home_.path() / "work";
  fs::create_directories(dir);
  ASSERT_TRUE(make_clip(dir / "clip.mp4", 1.0));
  const fs::path cache = home_.path() / "open-cache";
  fs::create_directories(cache);
  ::chmod(cache.c_str(), 0755);
  fs::create_directories(home_.path() / ".local/share");
  const fs::path config = shell::Paths::under(home_.path()).app_data / "cache_config.json";
  fs::create_directories(config.parent_path());
  test_support::write_file(config, "{\"custom_cache_dir\": \"" + cache.string() + "\"}");
  for (mode_t mask : {mode_t{000}, mode_t{022}}) {
    SCOPED_TRACE("umask " + std::to_string(mask));
    std::error_code ec;
    fs::remove_all(cache / "transcode", ec);
    fs::remove(dir / "small.mp4", ec);
    test_support::ScopedUmask umask(mask);
    const Json copy = call("transcode_video", {{"videoPath", (dir / "clip.mp4").string()}});
    ASSERT_TRUE(copy.contains("ok")) << copy.dump();
    EXPECT_EQ(fs::path(copy["ok"].get<std::string>()).parent_path(), cache / "transcode");
    EXPECT_EQ(test_support::mode_of((cache / "transcode").string()), 0700u);
    EXPECT_EQ(test_support::mode_of(copy["ok"].get<std::string>()), 0600u);
    const Json small = call("compress_video", {{"videoPath", (dir / "clip.mp4").string()}, {"outputPath", "small.mp4"},
                                               {"onlyCompress", true}});
    ASSERT_TRUE(small.contains("ok")) << small.dump();
    EXPECT_EQ(test_support::mode_of((dir / "small.mp4").string()), 0666u & ~mask);
  }
  // A cache folder an older run made with the umask is made private.
  ::chmod((cache / "transcode").c_str(), 0777);
  fs::remove_all(cache / "transcode");
  fs::create_directories(cache / "transcode");
  ::chmod((cache / "transcode").c_str(), 0777);
  const Json again = call("transcode_video", {{"videoPath", (dir / "clip.mp4").string()}});
  ASSERT_TRUE(again.contains("ok")) << again.dump();
  EXPECT_EQ(test_support::mode_of((cache / "transcode").string()), 0700u);
}

// Another user swaps the file FFmpeg is about to write for a link to a file
// of the user's, in a shared folder (sticky as /tmp, and one that is not,
// where the kernel's protections never apply): no road writes through it,
// every road answers its own whole result, a regular file of the user's.
TEST_F(Roads, AnotherUsersSwapOfTheFileFfmpegWritesIsNeverWrittenThrough) {
  if (auto why = test_support::other_user_unavailable(); !why.empty()) GTEST_SKIP() << why;
  test_support::PassableDir shared;
  const fs::path source = shared / "clip.mp4";
  ASSERT_TRUE(make_clip(source, 2.0));
  test_support::write_file(shared / "s.srt", "1\n00:00:00,000 --> 00:00:00,900\nHI\n");
  const fs::path precious = shared / "precious.txt";
  // As FFmpeg starts, the other user puts a link to `precious` at the name
  // it is given (the last argument) and in place of everything else in the
  // folder that holds it.
  const fs::path fake = home_.path() / "bin" / "ffmpeg";
  test_support::write_file(fake, "#!/bin/bash\nout=\"${@: -1}\"; out=\"${out#file:}\"\n"
                                 "case \"$out\" in */*) ;; *) exec /usr/bin/ffmpeg \"$@\";; esac\n"
                                 "setpriv --reuid=65534 --regid=65534 --clear-groups -- sh -c "
                                 "'rm -f \"$1\" 2>/dev/null && ln -s \"$2\" \"$1\"' _ \"$out\" '" + precious.string() +
                                 "' 2>/dev/null\nexec /usr/bin/ffmpeg \"$@\"\n");
  fs::permissions(fake, fs::perms::owner_all);
  ::setenv("VELM_FFMPEG_PATH", fake.c_str(), 1);
  for (mode_t folder_mode : {mode_t{0777}, mode_t{01777}}) {
    const fs::path dir = shared / (folder_mode == 0777 ? "open" : "sticky");
    fs::create_directories(dir);
    ::chmod(dir.c_str(), folder_mode);
    for (const auto& road : editing_roads()) {
      if (road.command == "transcode_video" || road.command == "transcode_audio") continue;  // the program's folders
      SCOPED_TRACE(road.name + (folder_mode == 0777 ? " in an open folder" : " in a sticky folder"));
      test_support::write_file(precious, "the user's own words");
      ::chmod(precious.c_str(), 0600);
      const fs::path clip = dir / "clip.mp4";
      fs::copy_file(source, clip, fs::copy_options::overwrite_existing);
      fs::copy_file(shared / "s.srt", dir / "s.srt", fs::copy_options::overwrite_existing);
      const Json answer = call(road.command, road.args(clip, dir, 2.0));
      EXPECT_EQ(test_support::read_file(precious), "the user's own words");
      ASSERT_TRUE(answer.contains("ok")) << answer.dump();
      const fs::path out = road.output(dir, answer);
      expect_users_result(out);
      std::error_code ec;
      fs::remove(out, ec);
    }
  }
}

// The other user renames the result's private folder away as FFmpeg starts
// and puts one of theirs at its name, with a link to a private file of the
// user's where FFmpeg's file was: FFmpeg still writes into the folder the
// program holds, the result is whole at its name, and the user's file is
// untouched. In a folder every user may write (not sticky), a sticky one
// and one the other user's group may write, under umask 000, 002 and 022.
TEST_F(Roads, AWorkFolderRenamedAwayAsFfmpegStartsIsNeverWrittenThrough) {
  if (auto why = test_support::other_user_unavailable(); !why.empty()) GTEST_SKIP() << why;
  test_support::PassableDir shared;
  const fs::path source = shared / "clip.mp4";
  ASSERT_TRUE(make_clip(source, 2.0));
  test_support::write_file(shared / "s.srt", "1\n00:00:00,000 --> 00:00:00,900\nHI\n");
  const fs::path precious = home_.path() / "precious.txt";
  const fs::path fake = home_.path() / "bin" / "ffmpeg";
  const struct {
    const char* what;
    mode_t mode;
    bool group;  // the other user's group owns it
  } kinds[] = {{"open", 0777, false}, {"sticky", 01777, false}, {"group", 0775, true}};
  int n = 0;
  for (const auto& kind : kinds) {
    for (mode_t mask : {mode_t{0}, mode_t{002}, mode_t{022}}) {
      for (const auto& road : editing_roads()) {
        if (road.command == "transcode_video" || road.command == "transcode_audio") continue;  // the program's folders
        // Every road where anyone may write; the others for the one range.
        if ((kind.mode != 0777 || mask != 022) && road.name != "one range") continue;
        SCOPED_TRACE(road.name + " in a folder " + kind.what + ", umask " + std::to_string(mask));
        const fs::path dir = shared / ("d" + std::to_string(++n));
        fs::create_directories(dir);
        if (kind.group) {
          ASSERT_EQ(::chown(dir.c_str(), ::geteuid(), test_support::kOtherUid), 0);
        }
        ::chmod(dir.c_str(), kind.mode);
        test_support::write_file(fake, "#!/bin/bash\nout=\"${@: -1}\"\n" +
                                           test_support::rename_work_folders_away(
                                               dir, precious, {"\"${out##*/}\""}) +
                                           "exec /usr/bin/ffmpeg \"$@\"\n");
        fs::permissions(fake, fs::perms::owner_all);
        ::setenv("VELM_FFMPEG_PATH", fake.c_str(), 1);
        test_support::write_file(precious, "the user's own words");
        ::chmod(precious.c_str(), 0600);
        const fs::path clip = dir / "clip.mp4";
        fs::copy_file(source, clip);
        fs::copy_file(shared / "s.srt", dir / "s.srt");
        test_support::ScopedUmask umask(mask);
        const Json answer = call(road.command, road.args(clip, dir, 2.0));
        EXPECT_TRUE(test_support::read_file(precious) == "the user's own words") << "the user's file was written";
        ASSERT_TRUE(answer.contains("ok")) << answer.dump();
        const fs::path out = road.output(dir, answer);
        expect_users_result(out, 0666u & ~mask);
        // The other user did rename the folder away, where the folder lets them.
        bool renamed = false;
        for (const auto& entry : fs::directory_iterator(dir)) renamed = renamed || entry.path().extension() == ".gone";
        EXPECT_EQ(renamed, kind.mode != 01777);
      }
    }
  }
}

// An FFmpeg that ends well over nothing, an empty file or the first 40 % of
// a real output, on every road: no road answers success, and nothing it
// made stays beside the output.
TEST_F(Roads, AnFfmpegThatEndsWellOverNoWholeFileFailsEveryRoad) {
  const fs::path fake = home_.path() / "bin" / "ffmpeg";
  // Only the runs into a result's private folder are spoiled.
  const struct {
    const char* what;
    const char* writes;
  } faults[] = {
      {"nothing", ":"},
      {"an empty file", ": > \"$out\""},
      {"40 % of the file", "/usr/bin/ffmpeg \"$@\" || exit; s=$(stat -c %s \"$out\"); truncate -s $((s * 4 / 10)) \"$out\""},
  };
  int round = 0;
  for (const auto& fault : faults) {
    test_support::write_file(fake, std::string("#!/bin/bash\nout=\"${@: -1}\"; out=\"${out#file:}\"\n"
                                               "case \"$out\" in */fd/*/partial*|*.partial-*) ;; *) exec /usr/bin/ffmpeg \"$@\";; esac\n") +
                                       fault.writes + "\nexit 0\n");
    fs::permissions(fake, fs::perms::owner_all);
    for (const auto& road : editing_roads()) {
      SCOPED_TRACE(road.name + " over " + fault.what);
      const fs::path dir = home_.path() / ("fault" + std::to_string(round++));
      fs::create_directories(dir);
      ASSERT_TRUE(make_clip(dir / "clip.mp4", 4.0));
      test_support::write_file(dir / "s.srt", "1\n00:00:00,000 --> 00:00:00,900\nHI\n");
      ::setenv("VELM_FFMPEG_PATH", fake.c_str(), 1);
      const Json answer = call(road.command, road.args(dir / "clip.mp4", dir, 4.0));
      ::unsetenv("VELM_FFMPEG_PATH");
      EXPECT_TRUE(answer.contains("error")) << answer.dump();
      for (const auto& e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        EXPECT_TRUE(name == "clip.mp4" || name == "s.srt") << name;
      }
    }
  }
}

// A result whose folder cannot be written says so, and why: the folder is
// there (it is no folder that could not be made).
TEST_F(Roads, AResultFolderThatCannotBeWrittenIsNamedWithTheCause) {
  const fs::path dir = home_.path() / "work";
  fs::create_directories(dir);
  ASSERT_TRUE(make_clip(dir / "clip.mp4", 1.0));
  test_support::write_file(dir / "s.srt", "1\n00:00:00,000 --> 00:00:00,900\nHI\n");
  test_support::SmallTmpfs disk(home_.path() / "read-only", 1u << 20);
  if (!disk.mounted()) GTEST_SKIP() << disk.refusal();
  ASSERT_EQ(::mount(nullptr, disk.path().c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0) << std::strerror(errno);
  const Json answer = call("burn_subtitles", {{"videoPath", (dir / "clip.mp4").string()},
                                              {"subtitlePath", (dir / "s.srt").string()},
                                              {"outputPath", (disk.path() / "burned.mp4").string()},
                                              {"options", {{"isAudio", false}}}});
  EXPECT_EQ(answer, (Json{{"error", "无法在输出目录中写入文件 \"" + disk.path().string() + "\": Read-only file system"}}));
  ::mount(nullptr, disk.path().c_str(), nullptr, MS_REMOUNT, nullptr);
}

// Every road writing onto a disk that fills (a real tmpfs, filled by
// another program to less room each time): a whole result as long as its
// command makes it, or a failure that names the cause; never a file that
// does not read back, nor anything left beside the output.
TEST_F(Roads, ADiskThatFillsGivesAWholeResultOrItsCauseOnEveryRoad) {
  test_support::SmallTmpfs disk(home_.path() / "disk", 16u << 20);
  if (!disk.mounted()) GTEST_SKIP() << disk.refusal();
  const fs::path source = home_.path() / "clip.mp4";
  ASSERT_TRUE(make_clip(source, 10.0));
  int round = 0;
  for (std::size_t room : {0u, 16u << 10, 64u << 10, 256u << 10}) {
    for (const auto& road : editing_roads()) {
      if (road.command == "transcode_video" || road.command == "transcode_audio") continue;  // not on this disk
      SCOPED_TRACE(road.name + " with " + std::to_string(room) + " bytes free");
      std::error_code ec;
      fs::remove(disk.path() / "filler", ec);
      const fs::path dir = disk.path() / ("r" + std::to_string(round++));
      fs::create_directories(dir);
      fs::copy_file(source, dir / "clip.mp4");
      test_support::write_file(dir / "s.srt", "1\n00:00:00,000 --> 00:00:00,900\nHI\n");
      const std::size_t fill = disk.free_bytes() > room ? disk.free_bytes() - room : 0;
      if (fill > 0) {
        ASSERT_EQ(test_support::run_program({"fallocate", "-l", std::to_string(fill), (disk.path() / "filler").string()})
                      .exit_code,
                  0);
      }
      const Json answer = call(road.command, road.args(dir / "clip.mp4", dir, 10.0));
      if (answer.contains("ok")) {
        const auto length = media_duration(road.output(dir, answer).string());
        ASSERT_TRUE(length) << answer.dump();
        EXPECT_GE(*length, road.length(10.0).first) << answer.dump();
        EXPECT_LE(*length, road.length(10.0).second) << answer.dump();
      } else {
        EXPECT_NE(answer["error"].get<std::string>().find("No space left on device"), std::string::npos) << answer.dump();
        for (const auto& e : fs::directory_iterator(dir)) {
          const std::string name = e.path().filename().string();
          EXPECT_TRUE(name == "clip.mp4" || name == "s.srt") << name;
        }
      }
      fs::remove_all(dir, ec);
    }
  }
}
