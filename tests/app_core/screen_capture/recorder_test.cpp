// The recorder end to end: real FFmpeg recording an Xvfb display the test
// starts, driven through the dispatch; FFprobe reads what was written.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <functional>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "app_core/lib/run_events.h"
#include "capture_app.h"
#include "shell/app.h"
#include "support/generated_media.h"
#include "support/log_capture.h"
#include "support/no_sound_server.h"
#include "support/other_user.h"
#include "support/pulse_server.h"
#include "support/small_tmpfs.h"
#include "platform/path_search.h"
#include "platform/system.h"
#include "support/xvfb.h"

using namespace capture_test;
using namespace std::chrono_literals;

namespace {

class Recorder : public DisplayRecorder {
 protected:
  // A silent recording of the display, 10 frames a second.
  static Json video_only(const fs::path& folder, unsigned chunk_seconds) {
    return Json{{"output_dir", folder.string()}, {"record_microphone", false},
                {"chunk_duration_seconds", chunk_seconds}, {"fps", 10}};
  }
  static Json stream(const std::string& path, const std::string& type) {
    auto doc = test_support::probe(path);
    if (!doc.is_object()) return nullptr;
    for (const auto& s : doc["streams"])
      if (s.value("codec_type", "") == type) return s;
    return nullptr;
  }
};

TEST_F(Recorder, OneFileRecordingIsTheWholeScreenForItsLength) {
  test_support::LogCapture log;
  EXPECT_EQ(capture_->status(), idle_status());
  const fs::path folder = dir_ / "one file";
  Json started = capture_->start(video_only(folder, 0));
  EXPECT_NE(log.text().find("Starting screen capture with config: RecordingConfig { output_dir: \"" + folder.string() +
                            "\", record_microphone: false, record_system_audio: false, chunk_duration_seconds: 0, "
                            "quality: \"medium\", fps: 10 }"),
            std::string::npos)
      << log.text();
  ASSERT_TRUE(started.contains("ok")) << started.dump();
  const std::string path = started["ok"];
  EXPECT_EQ(fs::path(path).parent_path(), folder);
  EXPECT_TRUE(fs::path(path).filename().string().starts_with("recording_"));
  EXPECT_EQ(fs::path(path).extension(), ".mp4");
  EXPECT_EQ(path.find("%03d"), std::string::npos);
  EXPECT_EQ(capture_->payloads("screen-capture:started"), std::vector<Json>{Json(path)});

  // While FFmpeg writes, the file is in a private folder beside its name.
  ASSERT_TRUE(test_support::eventually([&] { return capture_->status()["ok"]["current_chunk_path"] != path; }, 10s));
  Json during = capture_->status()["ok"];
  EXPECT_EQ(during["is_recording"], true);
  EXPECT_EQ(during["output_path"], path);
  EXPECT_EQ(during["chunk_count"], 1);
  const fs::path writing = during["current_chunk_path"].get<std::string>();
  EXPECT_EQ(writing.filename(), fs::path(path).filename());
  EXPECT_EQ(writing.parent_path().parent_path(), folder);
  EXPECT_EQ(test_support::mode_of(writing.parent_path().string()), 0700u);

  std::this_thread::sleep_for(3s);
  EXPECT_GE(capture_->status()["ok"]["duration_seconds"].get<int>(), 2);
  EXPECT_EQ(capture_->stop(), (Json{{"ok", {path}}}));
  EXPECT_EQ(capture_->payloads("screen-capture:stopped"), std::vector<Json>{Json::array({path})});

  Json video = stream(path, "video");
  ASSERT_TRUE(video.is_object()) << path;
  EXPECT_EQ(video["codec_name"], "h264");
  EXPECT_EQ(video["width"], 320);
  EXPECT_EQ(video["height"], 240);
  EXPECT_TRUE(stream(path, "audio").is_null());
  auto duration = test_support::media_duration(path);
  ASSERT_TRUE(duration);
  EXPECT_GT(*duration, 1.5);
  EXPECT_LT(*duration, 8.0);

  Json after = capture_->status()["ok"];
  EXPECT_EQ(after, (Json{{"is_recording", false}, {"output_path", path}, {"duration_seconds", 0},
                         {"chunk_count", 1}, {"current_chunk_path", path}}));
}

// A folder name with "%", "%03d" and a blank stays a plain folder name for
// the segment muxer; chunks come back by number, only this recording's,
// and their merge lasts as long as they do together.
TEST_F(Recorder, ChunkedRecordingListsItsChunksInOrderAndTheyMergeWhole) {
  const fs::path folder = dir_ / "take %03d at 100% volume";
  Json started = capture_->start(video_only(folder, 2));
  ASSERT_TRUE(started.contains("ok")) << started.dump();
  const std::string pattern = started["ok"];
  ASSERT_TRUE(pattern.ends_with("_%03d.mp4")) << pattern;
  const std::string stem = fs::path(pattern).filename().string().substr(0, fs::path(pattern).filename().string().size() - 9);
  // Files that are not chunks of this recording: a merged copy with the same
  // prefix, a capitalised extension, another recording's chunk.
  test_support::write_file(folder / (stem + "_merged.mp4"), "x");
  test_support::write_file(folder / (stem + "_900.MP4"), "x");
  test_support::write_file(folder / "recording_20000101_000000_000.mp4", "x");

  // Before the first chunk closes, the newest chunk is the first one (in a
  // private folder beside the names the chunks take at the stop).
  auto writing = [&] { return fs::path(capture_->status()["ok"]["current_chunk_path"].get<std::string>()); };
  ASSERT_TRUE(test_support::eventually([&] { return writing().filename() == stem + "_000.mp4" && fs::exists(writing()); }, 10s));
  EXPECT_EQ(writing().parent_path().parent_path(), folder);
  Json early = capture_->status()["ok"];
  EXPECT_EQ(early["output_path"], pattern);
  EXPECT_GE(early["chunk_count"].get<int>(), 1);

  ASSERT_TRUE(test_support::eventually([&] { return writing().filename() == stem + "_002.mp4"; }, 20s));
  Json during = capture_->status()["ok"];
  EXPECT_EQ(during["is_recording"], true);
  EXPECT_GE(during["chunk_count"].get<int>(), 3);
  const std::string newest = during["current_chunk_path"];
  EXPECT_EQ(fs::path(newest).filename(),
            stem + "_" + std::string(3 - std::to_string(during["chunk_count"].get<int>() - 1).size(), '0') +
                std::to_string(during["chunk_count"].get<int>() - 1) + ".mp4");
  EXPECT_EQ(fs::path(newest).parent_path().parent_path(), folder);
  std::this_thread::sleep_for(1s);

  Json stopped = capture_->stop();
  ASSERT_TRUE(stopped.contains("ok")) << stopped.dump();
  std::vector<std::string> chunks = stopped["ok"];
  ASSERT_GE(chunks.size(), 3u);
  double total = 0;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    char name[48];
    std::snprintf(name, sizeof name, "_%03zu.mp4", i);
    EXPECT_EQ(chunks[i], (folder / (stem + name)).string());
    auto d = test_support::media_duration(chunks[i]);
    ASSERT_TRUE(d) << chunks[i];
    if (i + 1 < chunks.size()) {
      EXPECT_NEAR(*d, 2.0, 0.6) << chunks[i];
    }
    total += *d;
  }
  EXPECT_EQ(capture_->payloads("screen-capture:stopped"), std::vector<Json>{stopped["ok"]});
  EXPECT_EQ(capture_->status()["ok"]["chunk_count"], chunks.size());

  const std::string merged = (dir_ / "whole take.mp4").string();
  EXPECT_EQ(capture_->call("merge_recording_chunks", Json{{"chunkPaths", chunks}, {"outputPath", merged}}),
            (Json{{"ok", merged}}));
  auto merged_duration = test_support::media_duration(merged);
  ASSERT_TRUE(merged_duration);
  EXPECT_NEAR(*merged_duration, total, 0.5);
  EXPECT_EQ(stream(merged, "video")["codec_name"], "h264");
}

TEST_F(Recorder, OneRecordingAtATime) {
  EXPECT_EQ(capture_->stop(), (Json{{"error", "Not recording"}}));
  Json first = capture_->start(video_only(dir_ / "a", 0));
  ASSERT_TRUE(first.contains("ok")) << first.dump();
  EXPECT_EQ(capture_->start(video_only(dir_ / "b", 0)), (Json{{"error", "Already recording"}}));
  EXPECT_EQ(capture_->status()["ok"]["output_path"], first["ok"]);
  EXPECT_EQ(our_ffmpegs().size(), 1u);
  EXPECT_EQ(capture_->stop(), (Json{{"ok", {first["ok"]}}}));
  EXPECT_EQ(capture_->stop(), (Json{{"error", "Not recording"}}));
  EXPECT_FALSE(fs::exists(dir_ / "b"));
}

// Two starts at once: one records, the other is refused, and no FFmpeg
// runs without being held.
TEST_F(Recorder, ConcurrentStartsLeaveOneHeldFfmpeg) {
  std::vector<Json> answers(4);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < answers.size(); ++i)
    threads.emplace_back([&, i] { answers[i] = capture_->start(video_only(dir_ / ("c" + std::to_string(i)), 0)); });
  for (auto& t : threads) t.join();
  int ok = 0;
  for (const auto& a : answers) {
    if (a.contains("ok")) {
      ++ok;
    } else {
      EXPECT_EQ(a, (Json{{"error", "Already recording"}}));
    }
  }
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(our_ffmpegs().size(), 1u);
  EXPECT_TRUE(capture_->stop().contains("ok"));
}

// Every refused start answers at once, stores nothing and leaves no FFmpeg.
TEST_F(Recorder, RefusedStartsStoreNothing) {
  test_support::write_file(dir_ / "a file", "x");
  const std::string no_server = "unix:" + (dir_ / "no-such-socket").string();
  struct Case {
    std::string name;
    Json config;
    std::string answer_start;  // the error, or its beginning
    std::function<void()> setup = [] {};
  } cases[] = {
      {"display without a server", video_only(dir_ / "x", 0), "Failed to start FFmpeg: :4321: ",
       [&] { capture_->state().settings.display = ":4321"; }},
      {"no display", video_only(dir_ / "x", 0), "No X display to record: DISPLAY is not set",
       [&] {
         capture_->state().settings.display.clear();
         ::unsetenv("DISPLAY");
       }},
      {"wayland session type", video_only(dir_ / "x", 0), "Screen recording of a Wayland session is not supported yet",
       [] { ::setenv("XDG_SESSION_TYPE", "wayland", 1); }},
      {"wayland display", video_only(dir_ / "x", 0), "Screen recording of a Wayland session is not supported yet",
       [] { ::setenv("WAYLAND_DISPLAY", "wayland-0", 1); }},
      {"fps 0", {{"output_dir", (dir_ / "x").string()}, {"fps", 0}}, "Invalid frame rate: 0 (1 to 240 frames per second)"},
      {"fps 241", {{"output_dir", (dir_ / "x").string()}, {"fps", 241}}, "Invalid frame rate: 241 (1 to 240 frames per second)"},
      {"fps u32 max", {{"output_dir", (dir_ / "x").string()}, {"fps", 4294967295u}},
       "Invalid frame rate: 4294967295 (1 to 240 frames per second)"},
      {"fps 30.5", {{"fps", 30.5}},
       "invalid args `config` for command `start_screen_capture`: invalid type: floating point `30.5`, expected u32"},
      {"chunk seconds past u32", {{"chunk_duration_seconds", 4294967296u}},
       "invalid args `config` for command `start_screen_capture`: "},
      {"line feed in folder", {{"output_dir", (dir_ / "x\ny").string()}}, "Invalid output directory: "},
      {"folder is a file", video_only(dir_ / "a file", 0), "Failed to create output directory: "},
      {"folder below a file", video_only(dir_ / "a file" / "sub", 0), "Failed to create output directory: "},
      {"unwritable folder", video_only("/proc/velmora-recordings", 0), "Failed to create output directory: "},
      {"microphone without a sound server", Json{{"output_dir", (dir_ / "x").string()}, {"chunk_duration_seconds", 0}},
       "Failed to start FFmpeg: ", [&] { ::setenv("PULSE_SERVER", no_server.c_str(), 1); }},
      {"system sound without a sound server",
       Json{{"output_dir", (dir_ / "x").string()}, {"record_microphone", false}, {"record_system_audio", true}},
       "System sound cannot be recorded: ", [&] { ::setenv("PULSE_SERVER", no_server.c_str(), 1); }},
  };
  const std::string display = capture_->state().settings.display;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.setup();
    Json answer = capture_->start(c.config);
    ASSERT_TRUE(answer.contains("error")) << answer.dump();
    EXPECT_TRUE(answer["error"].get<std::string>().starts_with(c.answer_start)) << answer["error"];
    EXPECT_EQ(capture_->status(), idle_status());
    EXPECT_TRUE(capture_->payloads("screen-capture:started").empty());
    EXPECT_TRUE(test_support::eventually([] { return our_ffmpegs().empty(); }, 10s));
    ::unsetenv("XDG_SESSION_TYPE");
    ::unsetenv("WAYLAND_DISPLAY");
    ::setenv("PULSE_SERVER", test_support::kNoSoundServer, 1);
    capture_->state().settings.display = display;
  }
}

// Edge values that are no error: one-second chunks, chunks longer than any
// recording, a quality spelled in capitals (the default encoding), a
// folder relative to the working folder.
TEST_F(Recorder, EdgeValuesStillRecord) {
  const fs::path cwd = fs::current_path();
  fs::current_path(dir_.path());
  struct Case {
    std::string name;
    Json config;
    fs::path folder;
    std::size_t fewest_files, most_files;
  } cases[] = {
      {"one-second chunks", video_only(dir_ / "short", 1), dir_ / "short", 2, 6},
      {"longest chunks", video_only(dir_ / "long", 4294967295u), dir_ / "long", 1, 1},
      {"quality in capitals", {{"output_dir", (dir_ / "caps").string()}, {"record_microphone", false},
                               {"chunk_duration_seconds", 0}, {"fps", 1}, {"quality", "HIGH"}}, dir_ / "caps", 1, 1},
      {"one file in a folder named like a pattern", video_only(dir_ / "take %03d", 0), dir_ / "take %03d", 1, 1},
      {"relative folder", {{"output_dir", "relative rec"}, {"record_microphone", false},
                           {"chunk_duration_seconds", 0}, {"fps", 240}}, dir_ / "relative rec", 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json started = capture_->start(c.config);
    ASSERT_TRUE(started.contains("ok")) << started.dump();
    EXPECT_EQ(fs::path(started["ok"].get<std::string>()).parent_path(), c.folder);
    std::this_thread::sleep_for(2500ms);
    Json stopped = capture_->stop();
    ASSERT_TRUE(stopped.contains("ok")) << stopped.dump();
    EXPECT_GE(stopped["ok"].size(), c.fewest_files) << stopped.dump();
    EXPECT_LE(stopped["ok"].size(), c.most_files) << stopped.dump();
    for (const auto& f : stopped["ok"]) EXPECT_TRUE(test_support::media_duration(f.get<std::string>())) << f;
    if (c.config.value("chunk_duration_seconds", 300u) == 0) {
      EXPECT_EQ(stopped["ok"], Json::array({started["ok"]}));
    }
  }
  fs::current_path(cwd);
}

TEST_F(Recorder, StatusTellsWhenFfmpegEndedByItselfAndANewStartIsAllowed) {
  Json first = capture_->start(video_only(dir_ / "ends", 0));
  ASSERT_TRUE(first.contains("ok")) << first.dump();
  auto running = our_ffmpegs();
  ASSERT_EQ(running.size(), 1u);
  ::kill(running.front(), SIGKILL);
  EXPECT_TRUE(test_support::eventually([&] { return capture_->status()["ok"]["is_recording"] == false; }, 10s));
  std::this_thread::sleep_for(1100ms);  // a new second: a new file name
  Json second = capture_->start(video_only(dir_ / "ends", 0));
  ASSERT_TRUE(second.contains("ok")) << second.dump();
  EXPECT_NE(second["ok"], first["ok"]);
  // Stopped the moment it started, it still holds its first frame.
  Json stopped = capture_->stop();
  ASSERT_TRUE(stopped.contains("ok")) << stopped.dump();
  EXPECT_TRUE(test_support::media_duration(second["ok"].get<std::string>())) << stopped.dump();
}

// An FFmpeg that cannot act on "q" (here: stuck on an X server that was
// paused, or on a paused sound server whose input it waits for as it ends)
// is killed with its whole group once the wait is over.
TEST_F(Recorder, StopKillsAnFfmpegThatDoesNotFinish) {
  capture_->state().settings.quit_wait = 1s;
  capture_->state().settings.catch_up_wait = 1s;
  for (const bool sound_server : {false, true}) {
    SCOPED_TRACE(sound_server ? "the sound server is paused" : "the X server is paused");
    test_support::LogCapture log;
    std::optional<test_support::PulseServer> pulse;
    if (sound_server) {
      pulse.emplace(test_support::PulseServer::Sound::Tones);
      if (!pulse->ok()) {
        std::cout << "[  SKIPPED ] no private sound server here: " << pulse->error() << "\n";
        continue;
      }
    }
    Json started = capture_->start(Json{{"output_dir", (dir_ / "stuck").string()}, {"record_microphone", sound_server},
                                        {"chunk_duration_seconds", 0}, {"fps", 10}});
    ASSERT_TRUE(started.contains("ok")) << started.dump();
    if (sound_server) {
      // Past its first frames, so it is recording when the server stops.
      ASSERT_TRUE(test_support::eventually(
          [&] {
            return app_core::screen_capture::recording_plays(
                capture_->status()["ok"]["current_chunk_path"].get<std::string>());
          },
          30s));
      ASSERT_TRUE(pulse->pause());
    } else {
      ASSERT_EQ(::kill(xvfb_.pid(), SIGSTOP), 0);
    }
    std::this_thread::sleep_for(500ms);
    Json stopped = capture_->stop();
    ::kill(xvfb_.pid(), SIGCONT);
    // What it flushed before the display stopped plays, or the failure is
    // answered.
    if (stopped.contains("ok")) {
      for (const auto& f : stopped["ok"]) EXPECT_TRUE(test_support::packet_span(f, "v")) << f;
    } else {
      EXPECT_TRUE(stopped["error"].get<std::string>().starts_with("The recording failed: ")) << stopped.dump();
    }
    EXPECT_TRUE(our_ffmpegs().empty());
    EXPECT_EQ(capture_->status()["ok"]["is_recording"], false);
    EXPECT_NE(log.text().find("FFmpeg did not exit in time, killing..."), std::string::npos) << log.text();
    std::this_thread::sleep_for(1100ms);  // a new second: a new file name
  }
}

// The exit handling finishes the file: it has its index and plays.
TEST_F(Recorder, ExitFinishesARecordingStillRunning) {
  Json started = capture_->start(video_only(dir_ / "at exit", 0));
  ASSERT_TRUE(started.contains("ok")) << started.dump();
  std::this_thread::sleep_for(2s);
  shell::RunEvent exit;
  exit.kind = shell::RunEvent::Kind::Exit;
  app_core::on_run_event(capture_->app(), exit);
  EXPECT_TRUE(our_ffmpegs().empty());
  const std::string path = started["ok"];
  auto duration = test_support::media_duration(path);
  ASSERT_TRUE(duration) << "the file does not play: " << path;
  EXPECT_GT(*duration, 1.0);
  EXPECT_EQ(stream(path, "video")["codec_name"], "h264");
  EXPECT_EQ(capture_->status()["ok"]["is_recording"], false);
}

// A task that failed while holding a cell marks it; every command that
// meets the cell then answers the poisoned text.
TEST_F(Recorder, PoisonedCellsFailTheCommandsThatMeetThem) {
  auto poison = [](auto& cell) {
    try {
      auto held = cell.lock();
      ASSERT_TRUE(held);
      throw std::runtime_error("task failed");
    } catch (const std::runtime_error&) {
    }
  };
  const Json poisoned{{"error", "poisoned lock: another task failed inside"}};
  poison(capture_->state().output_paths);
  EXPECT_EQ(capture_->status(), poisoned);
  // A start refuses before FFmpeg runs.
  EXPECT_EQ(capture_->start(video_only(dir_ / "p", 0)), poisoned);
  EXPECT_TRUE(test_support::eventually([] { return our_ffmpegs().empty(); }, 10s));
  EXPECT_EQ(capture_->status(), poisoned);
  poison(capture_->state().ffmpeg_child);
  EXPECT_EQ(capture_->stop(), poisoned);
}

// ---- sound through a private PulseAudio server ----

TEST_F(Recorder, MicrophoneAndSystemSoundCarryAnAudioStream) {
  test_support::PulseServer pulse;
  if (!pulse.ok()) GTEST_SKIP() << "no private sound server here: " << pulse.error();
  struct Case {
    bool microphone, system;
  } cases[] = {{true, false}, {false, true}, {true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "microphone " << c.microphone << ", system sound " << c.system);
    std::this_thread::sleep_for(1100ms);  // a new second: a new file name
    Json started = capture_->start(Json{{"output_dir", (dir_ / "sound").string()}, {"record_microphone", c.microphone},
                                        {"record_system_audio", c.system}, {"chunk_duration_seconds", 0}, {"fps", 10}});
    ASSERT_TRUE(started.contains("ok")) << started.dump();
    std::this_thread::sleep_for(2s);
    Json stopped = capture_->stop();
    ASSERT_EQ(stopped, (Json{{"ok", {started["ok"]}}}));
    const std::string path = started["ok"];
    EXPECT_EQ(stream(path, "video")["codec_name"], "h264");
    Json audio = stream(path, "audio");
    ASSERT_TRUE(audio.is_object()) << path;
    EXPECT_EQ(audio["codec_name"], "aac");
  }
}

// Every choice of sound, in one file and in two-second chunks, records the
// whole picture and a sound track as long as it (a sine tone on the output,
// another on the microphone).
class RecorderWithSound : public Recorder {
 protected:
  void SetUp() override {
    Recorder::SetUp();
    if (IsSkipped()) return;
    pulse_.emplace(test_support::PulseServer::Sound::Tones);
    if (!pulse_->ok()) GTEST_SKIP() << "no private sound server here: " << pulse_->error();
  }
  void TearDown() override {
    Recorder::TearDown();
    pulse_.reset();
  }

  struct Sources {
    bool microphone, system;
    unsigned chunk_seconds;
  };
  // Records 8 s and checks what was written: at least 6.5 s of picture and,
  // where sound was asked for, sound within half a second of the picture.
  void record_and_check(const Sources& c, const std::string& folder) {
    std::this_thread::sleep_for(1100ms);  // a new second: a new file name
    Json started = capture_->start(Json{{"output_dir", (dir_ / folder).string()},
                                        {"record_microphone", c.microphone},
                                        {"record_system_audio", c.system},
                                        {"chunk_duration_seconds", c.chunk_seconds},
                                        {"fps", 30}});
    ASSERT_TRUE(started.contains("ok")) << started.dump();
    std::this_thread::sleep_for(8s);
    Json stopped = capture_->stop();
    ASSERT_TRUE(stopped.contains("ok")) << stopped.dump();
    ASSERT_FALSE(stopped["ok"].empty());
    if (c.chunk_seconds == 0) {
      EXPECT_EQ(stopped["ok"], Json::array({started["ok"]}));
    }
    double video = 0, audio = 0;
    for (const auto& file : stopped["ok"]) {
      const std::string path = file;
      auto v = test_support::packet_span(path, "v");
      ASSERT_TRUE(v) << path;
      video += *v;
      auto a = test_support::packet_span(path, "a");
      if (c.microphone || c.system) {
        // In every chunk too. The last chunk may hold only the few frames
        // taken as the recording stopped, and no sound packet yet: no sound
        // counts as none, within the same half second.
        EXPECT_NEAR(a.value_or(0.0), *v, 0.5) << (a ? "" : "no sound in ") << path;
        audio += a.value_or(0.0);
      } else {
        EXPECT_FALSE(a) << path;
      }
    }
    EXPECT_GE(video, 6.5);
    if (c.microphone || c.system) {
      EXPECT_NEAR(audio, video, 0.5);
    }
  }

  std::optional<test_support::PulseServer> pulse_;
};

TEST_F(RecorderWithSound, EverySourceChoiceKeepsTheWholePictureAndItsSound) {
  for (unsigned chunk_seconds : {0u, 2u}) {
    for (const auto& [microphone, system] : {std::pair{false, false}, {true, false}, {false, true}, {true, true}}) {
      SCOPED_TRACE(testing::Message() << "microphone " << microphone << ", system sound " << system << ", chunks of "
                                      << chunk_seconds << " s");
      record_and_check({microphone, system, chunk_seconds}, "choices");
    }
  }
}

TEST_F(RecorderWithSound, BothSourcesHoldFiveTimesInARow) {
  for (int run = 1; run <= 5; ++run) {
    SCOPED_TRACE(testing::Message() << "run " << run);
    record_and_check({true, true, 0}, "again");
  }
}

// Where the sound's packets do not follow one another (one starts more than
// a millisecond before or after the previous one ends): how many times, and
// the first; empty when they all do.
std::string sound_breaks(const std::string& path) {
  auto run = test_support::run_program({"ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                                        "packet=pts_time,duration_time", "-of", "csv=p=0", path});
  int breaks = 0;
  double first = 0;
  std::optional<double> end;
  std::istringstream lines(run.out);
  for (std::string line; std::getline(lines, line);) {
    double pts = 0, duration = 0;
    if (std::sscanf(line.c_str(), "%lf,%lf", &pts, &duration) != 2) continue;
    if (end && std::abs(pts - *end) > 0.001 && breaks++ == 0) first = *end;
    end = pts + duration;
  }
  return breaks == 0 ? std::string() : fmt::format("{} breaks, the first at {:.3f} s", breaks, first);
}

// PulseAudio's own sine source as the microphone hands over two seconds of
// sound at once, stamped out of step with its own length and at first
// without a latency; the system sound is the silent null output. From the
// first of three recordings on, sound and picture last as long as each
// other, by their streams and by their packets, and the sound is one
// unbroken run of packets. The sine source alone (no second input to set
// the pace) writes sound past the stop, up to a block: the recording, whose
// picture lasts up to the stop, is still answered as the file it is.
TEST_F(Recorder, ASourceOfLongBlocksKeepsStepWithThePictureFromTheFirstRecording) {
  test_support::PulseServer pulse(test_support::PulseServer::Sound::SineSource);
  if (!pulse.ok()) GTEST_SKIP() << "no private sound server here: " << pulse.error();
  // A desktop-sized screen: every frame costs FFmpeg more, and it falls
  // further behind the capture.
  test_support::Xvfb screen("1600x1000x24");
  ASSERT_TRUE(screen.ok()) << screen.error();
  capture_->state().settings.display = screen.display();
  for (const bool system_sound : {true, false}) {
    for (int run = 1; run <= 3; ++run) {
      SCOPED_TRACE(testing::Message() << "recording " << run << (system_sound ? " with" : " without")
                                      << " the system sound");
      // A folder of its own: no wait for a new second of the file name.
      const std::string folder = fmt::format("blocks {} {}", system_sound, run);
      Json started = capture_->start(Json{{"output_dir", (dir_ / folder).string()},
                                          {"record_microphone", true},
                                          {"record_system_audio", system_sound},
                                          {"chunk_duration_seconds", 0},
                                          {"fps", 10}});
      ASSERT_TRUE(started.contains("ok")) << started.dump();
      std::this_thread::sleep_for(8s);  // the recording's length
      Json stopped = capture_->stop();
      ASSERT_EQ(stopped, (Json{{"ok", {started["ok"]}}}));
      const std::string path = started["ok"];
      Json video = stream(path, "video"), audio = stream(path, "audio");
      ASSERT_TRUE(video.is_object() && audio.is_object()) << path;
      const double video_seconds = std::atof(video.value("duration", "0").c_str());
      const double audio_seconds = std::atof(audio.value("duration", "0").c_str());
      EXPECT_GE(video_seconds, 7.5);
      if (!system_sound) continue;
      EXPECT_NEAR(audio_seconds, video_seconds, 0.5);
      auto video_span = test_support::packet_span(path, "v"), audio_span = test_support::packet_span(path, "a");
      ASSERT_TRUE(video_span && audio_span) << path;
      EXPECT_NEAR(*audio_span, *video_span, 0.5);
      EXPECT_EQ(sound_breaks(path), "") << path;
    }
  }
}

// The sine source's blocks hold FFmpeg's picture back for up to two
// seconds at a time, longer on a loaded machine: no stall. Under a bound of
// a third of the usual one, on a machine as loaded as the tests' own runs
// on two cores (a heavier load of its own here upsets the tests that run
// beside it), a recording of twelve seconds with both sources runs to its
// stop and is answered whole.
TEST_F(Recorder, ASourceOfLongBlocksOnALoadedMachineRunsToItsStop) {
  test_support::PulseServer pulse(test_support::PulseServer::Sound::SineSource);
  if (!pulse.ok()) GTEST_SKIP() << "no private sound server here: " << pulse.error();
  capture_->state().settings.stall_wait = 5s;
  test_support::LogCapture log;
  Json started = capture_->start(Json{{"output_dir", (dir_ / "loaded").string()}, {"record_microphone", true},
                                      {"record_system_audio", true}, {"chunk_duration_seconds", 0}, {"fps", 10}});
  ASSERT_TRUE(started.contains("ok")) << started.dump();
  // Watched for the recording's length.
  const auto until = std::chrono::steady_clock::now() + 12s;
  bool recording = true;
  while (recording && std::chrono::steady_clock::now() < until) {
    recording = capture_->status()["ok"]["is_recording"] == true;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(recording) << log.text();
  EXPECT_TRUE(capture_->payloads("screen-capture:stopped").empty());
  EXPECT_EQ(log.text().find("made no progress"), std::string::npos) << log.text();
  ASSERT_EQ(capture_->stop(), (Json{{"ok", {started["ok"]}}}));
  auto video = test_support::packet_span(started["ok"], "v");
  ASSERT_TRUE(video);
  EXPECT_GE(*video, 11.0);
}

// Start answers once FFmpeg has opened its inputs, with the time FFmpeg was
// started: never after what FFmpeg wrote began.
TEST_F(RecorderWithSound, StartNotesTheTimeFfmpegStarted) {
  const auto asked = std::chrono::steady_clock::now();
  Json started = capture_->start(Json{{"output_dir", (dir_ / "prompt").string()}, {"record_microphone", true},
                                      {"chunk_duration_seconds", 0}, {"fps", 30}});
  const auto answered = std::chrono::steady_clock::now();
  ASSERT_TRUE(started.contains("ok")) << started.dump();
  std::optional<std::chrono::steady_clock::time_point> started_at;
  {
    auto held = capture_->state().started_at.lock();
    ASSERT_TRUE(held);
    started_at = **held;
  }
  ASSERT_TRUE(started_at);
  EXPECT_LE(asked, *started_at);
  EXPECT_LE(*started_at, answered);
  std::this_thread::sleep_for(3s);
  const std::uint64_t reported = capture_->status()["ok"]["duration_seconds"];
  const auto before_stop = std::chrono::steady_clock::now();
  Json stopped = capture_->stop();
  const auto after_stop = std::chrono::steady_clock::now();
  ASSERT_EQ(stopped, (Json{{"ok", {started["ok"]}}}));
  // The status counted from the start: at least the time before it.
  EXPECT_GE(reported, static_cast<std::uint64_t>(
                          std::chrono::duration_cast<std::chrono::seconds>(before_stop - answered).count()) - 1);
  // FFmpeg cannot have recorded longer than it ran since `started_at`.
  auto video = test_support::packet_span(started["ok"], "v");
  ASSERT_TRUE(video);
  EXPECT_LE(*video, std::chrono::duration<double>(after_stop - *started_at).count());
}

// A recorder that ended by itself (its display went away) says so, and the
// time it ran stops growing; stop answers files that play or the failure.
TEST_F(Recorder, ARecorderThatEndedByItselfStopsCounting) {
  Json started = capture_->start(video_only(dir_ / "display gone", 0));
  ASSERT_TRUE(started.contains("ok")) << started.dump();
  std::this_thread::sleep_for(2s);
  ASSERT_EQ(::kill(xvfb_.pid(), SIGKILL), 0);
  ASSERT_TRUE(test_support::eventually([&] { return capture_->status()["ok"]["is_recording"] == false; }, 20s));
  Json first = capture_->status()["ok"];
  std::this_thread::sleep_for(1100ms);
  Json second = capture_->status()["ok"];
  EXPECT_EQ(second["is_recording"], false);
  EXPECT_EQ(second["duration_seconds"], first["duration_seconds"]);
  EXPECT_GE(first["duration_seconds"].get<int>(), 1);
  Json stopped = capture_->stop();
  if (stopped.contains("ok")) {
    for (const auto& f : stopped["ok"]) EXPECT_TRUE(test_support::packet_span(f, "v")) << f << " does not play";
  } else {
    EXPECT_TRUE(stopped["error"].get<std::string>().starts_with("The recording failed: ")) << stopped.dump();
  }
  EXPECT_EQ(capture_->status()["ok"]["duration_seconds"], 0);
}

// An FFmpeg that no longer answers "q" is killed; what stop answers plays,
// or stop answers the failure: never a broken file as a recording.
TEST_F(Recorder, StopNeverAnswersAFileThatDoesNotPlay) {
  auto real = platform::find_program_on_path("ffmpeg");
  ASSERT_TRUE(real);
  capture_->state().settings.quit_wait = 1s;
  capture_->state().settings.catch_up_wait = 1s;
  struct Case {
    std::string name;
    std::string script;  // the stand-in; the output is its last argument
    bool plays;
  } cases[] = {
      {"a real FFmpeg that stops itself after three seconds",
       "(sleep 3; kill -STOP $$) &\nexec '" + real->string() + "' \"$@\"\n", true},
      {"a stand-in that leaves a file without its index and stops itself",
       "for a; do out=$a; done\n"
       "printf '\\000\\000\\000\\030ftypisom\\000\\000\\002\\000isomiso2\\000\\000\\000\\020mdatbroken!!' > \"$out\"\n"
       "echo 'Press [q] to stop, [?] for help' >&2\nkill -STOP $$\n",
       false},
      {"a stand-in that leaves a file whose only fragment is cut and stops itself",
       "for a; do out=$a; done\n'" + real->string() +
           "' -nostdin -y -v error -f lavfi -i testsrc=s=160x120:r=10:d=3 -c:v libx264 -preset ultrafast "
           "-movflags +frag_keyframe+empty_moov+default_base_moof -frag_duration 60000000 \"$out\"\n"
           "s=$(stat -c %s \"$out\"); truncate -s $((s * 6 / 10)) \"$out\"\n"
           "echo 'Press [q] to stop, [?] for help' >&2\nkill -STOP $$\n",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path stand_in = dir_ / ("ffmpeg-" + std::to_string(&c - cases));
    // The tool check ("-version") gets the real answer.
    test_support::write_file(stand_in, "#!/bin/sh\n[ \"$1\" = -version ] && exec '" + real->string() + "' -version\n" +
                                           c.script);
    fs::permissions(stand_in, fs::perms(0755), fs::perm_options::replace);
    ::setenv("VELM_FFMPEG_PATH", stand_in.c_str(), 1);
    std::this_thread::sleep_for(1100ms);  // a new second: a new file name
    Json started = capture_->start(video_only(dir_ / "stuck", 0));
    ::unsetenv("VELM_FFMPEG_PATH");
    ASSERT_TRUE(started.contains("ok")) << started.dump();
    std::this_thread::sleep_for(5s);
    Json stopped = capture_->stop();
    EXPECT_TRUE(test_support::eventually([] { return our_ffmpegs().empty(); }, 10s));
    if (c.plays && stopped.contains("ok")) {
      // What was flushed before it stopped plays (on a machine too loaded
      // to finish a fragment in that time, the failure is answered).
      ASSERT_EQ(stopped, (Json{{"ok", {started["ok"]}}}));
      auto video = test_support::packet_span(started["ok"], "v");
      ASSERT_TRUE(video) << "answered, yet it does not play";
      EXPECT_GT(*video, 0.0);
    } else if (c.plays) {
      EXPECT_TRUE(stopped["error"].get<std::string>().starts_with("The recording failed: ")) << stopped.dump();
    } else {
      ASSERT_TRUE(stopped.contains("error")) << stopped.dump();
      EXPECT_TRUE(stopped["error"].get<std::string>().starts_with(
          "The recording failed: FFmpeg did not finish its files within 1 s of being asked and was ended"))
          << stopped.dump();
    }
    EXPECT_EQ(capture_->status()["ok"]["is_recording"], false);
  }
}

// The screen changes size (or the display goes away) while a recording
// with sound runs: FFmpeg's screen grabber fails and FFmpeg would go on
// with the sound alone. The recorder ends that recording itself, the
// status says it no longer records, and stop answers the failure; the
// files it still names (the chunks before the change) have their picture
// to within a second of their sound.
TEST_F(Recorder, AScreenSizeChangeEndsTheRecordingWithAnError) {
  test_support::PulseServer pulse(test_support::PulseServer::Sound::Tones);
  if (!pulse.ok()) GTEST_SKIP() << "no private sound server here: " << pulse.error();
  struct Case {
    std::string name;
    unsigned chunk_seconds;
    std::function<std::string(test_support::Xvfb&)> change;  // empty, or why it could not
  } cases[] = {
      {"the screen shrinks, one file", 0, [](auto& screen) { return screen.resize(600, 400); }},
      {"the screen shrinks, chunks", 2, [](auto& screen) { return screen.resize(600, 400); }},
      {"the display goes away", 0,
       [](auto& screen) { return ::kill(screen.pid(), SIGKILL) == 0 ? std::string() : std::string("no kill"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const unsigned chunk_seconds = c.chunk_seconds;
    const std::string folder = "changed " + std::to_string(&c - cases);
    test_support::LogCapture log;
    test_support::Xvfb screen("640x480x24");
    ASSERT_TRUE(screen.ok()) << screen.error();
    capture_->state().settings.display = screen.display();
    Json started = capture_->start(Json{{"output_dir", (dir_ / folder).string()},
                                        {"record_microphone", true},
                                        {"chunk_duration_seconds", chunk_seconds},
                                        {"fps", 10}});
    ASSERT_TRUE(started.contains("ok")) << started.dump();
    // Past the first chunk, so a chunk from before the change is whole.
    ASSERT_TRUE(test_support::eventually(
        [&] { return capture_->status()["ok"]["duration_seconds"].get<int>() >= 3; }, 30s));
    ASSERT_EQ(c.change(screen), "");
    ASSERT_TRUE(test_support::eventually([&] { return capture_->status()["ok"]["is_recording"] == false; }, 30s))
        << log.text();
    EXPECT_NE(log.text().find("the screen could no longer be recorded after"), std::string::npos) << log.text();
    // The time it ran stops growing once it has ended.
    const Json ended = capture_->status()["ok"];
    EXPECT_TRUE(test_support::eventually([] { return our_ffmpegs().empty(); }, 30s));
    EXPECT_EQ(capture_->status()["ok"]["duration_seconds"], ended["duration_seconds"]);

    Json stopped = capture_->stop();
    ASSERT_TRUE(stopped.contains("error")) << stopped.dump();
    EXPECT_TRUE(stopped["error"].get<std::string>().starts_with(
        "The recording failed: the screen could no longer be recorded after "))
        << stopped["error"];
    const auto events = capture_->payloads("screen-capture:stopped");
    ASSERT_FALSE(events.empty());
    for (const auto& file : events.back()) {
      auto video = test_support::packet_span(file, "v"), audio = test_support::packet_span(file, "a");
      ASSERT_TRUE(video) << file;
      EXPECT_LE(audio.value_or(0) - *video, 1.0) << file;
    }
    EXPECT_EQ(capture_->status()["ok"]["is_recording"], false);
    // The next recording starts as usual.
    capture_->state().settings.display = xvfb_.display();
    Json again = capture_->start(video_only(dir_ / ("after " + folder), 0));
    ASSERT_TRUE(again.contains("ok")) << again.dump();
    EXPECT_TRUE(capture_->stop().contains("ok"));
  }
}

// What FFmpeg wrote is read back before it is answered: a file whose picture
// ends more than a second before its sound (before the stop), or without
// sound before the stop itself, is left out and the failure is answered, and a catch-up wait before "q" that runs out is
// logged. An FFmpeg whose picture had stopped moving when the stop came
// (an input that hangs, stopped before the watcher's own bound) answers
// the stall, though its file plays. The stand-in writes a real file of the
// given lengths, says it is recording and reports frames that stay two
// seconds behind, or stop at the fifth.
TEST_F(Recorder, StopNeverAnswersAFileWhosePictureEndsBeforeItsSound) {
  auto real = platform::find_program_on_path("ffmpeg");
  ASSERT_TRUE(real);
  capture_->state().settings.catch_up_wait = 1s;
  struct Case {
    std::string name;
    double picture, sound;
    bool stalls;
    bool answered;
  } cases[] = {
      {"picture three seconds short", 1.0, 4.0, false, false},
      {"picture half a second short", 3.5, 4.0, false, true},
      {"picture longer than the sound", 4.0, 3.0, false, true},
      {"picture stopped moving before the stop", 4.0, 4.0, true, false},
      // No sound to compare with: the picture is held to the recorded time.
      {"no sound, the picture ends long before the stop", 1.0, 0, false, false},
      {"no sound, the picture runs past the stop", 30.0, 0, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::LogCapture log;
    const fs::path stand_in = dir_ / ("ffmpeg-short-" + std::to_string(&c - cases));
    test_support::write_file(
        stand_in,
        fmt::format("#!/bin/bash\n[ \"$1\" = -version ] && exec '{0}' -version\n"
                    "for a; do out=$a; done\n"
                    "'{0}' -nostdin -y -v error -f lavfi -i testsrc=s=160x120:r=10:d={1} {2} -c:v libx264 "
                    "-preset ultrafast -movflags "
                    "+frag_keyframe+empty_moov+default_base_moof -frag_duration 1000000 \"$out\" || exit 1\n"
                    "echo 'Press [q] to stop, [?] for help' >&2\n"
                    "i=0\n"
                    "while :; do\n"
                    "  read -t 0.1 answer; (( $? <= 128 )) && break\n"
                    "  i=$(( i + 1 )); frame=$(( i > 20 ? i - 20 : 0 ))\n"
                    "  {3} && (( frame > 5 )) && frame=5\n"
                    "  printf 'frame=%5d fps= 10 q=0.0 size=0kB time=N/A bitrate=N/A speed=1x    \\r' $frame >&2\n"
                    "done\n",
                    real->string(), c.picture,
                    c.sound > 0 ? fmt::format("-f lavfi -i sine=d={} -c:a aac", c.sound) : std::string(),
                    c.stalls ? "true" : "false"));
    fs::permissions(stand_in, fs::perms(0755), fs::perm_options::replace);
    ::setenv("VELM_FFMPEG_PATH", stand_in.c_str(), 1);
    Json started = capture_->start(video_only(dir_ / ("short " + std::to_string(&c - cases)), 0));
    ::unsetenv("VELM_FFMPEG_PATH");
    ASSERT_TRUE(started.contains("ok")) << started.dump();
    // Sound past the moment of the stop is not held against the picture:
    // the stop comes after the file's whole length.
    ASSERT_TRUE(test_support::eventually(
        [&] { return capture_->status()["ok"]["duration_seconds"].get<int>() >= 5; }, 30s));
    Json stopped = capture_->stop();
    const std::string path = started["ok"];
    if (c.answered) {
      EXPECT_EQ(stopped, (Json{{"ok", {path}}}));
    } else if (c.stalls) {
      ASSERT_TRUE(stopped.contains("error")) << stopped.dump();
      const std::string error = stopped["error"];
      EXPECT_TRUE(error.starts_with("The recording failed: the recording made no progress for ")) << error;
      EXPECT_TRUE(error.ends_with(": the display stopped answering")) << error;
      EXPECT_EQ(capture_->payloads("screen-capture:stopped").back(), Json::array({path}));
    } else if (c.sound == 0) {
      ASSERT_TRUE(stopped.contains("error")) << stopped.dump();
      const std::string error = stopped["error"];
      EXPECT_TRUE(error.starts_with(fmt::format("The recording failed: the picture of {} ends ", path))) << error;
      EXPECT_NE(error.find(" s before the recording did (1.0 s against "), std::string::npos) << error;
      EXPECT_EQ(capture_->payloads("screen-capture:stopped").back(), Json::array());
    } else {
      ASSERT_TRUE(stopped.contains("error")) << stopped.dump();
      EXPECT_EQ(stopped["error"],
                fmt::format("The recording failed: the picture of {} ends 3.0 s before its sound (1.0 s against 4.0 s)",
                            path));
      EXPECT_EQ(capture_->payloads("screen-capture:stopped").back(), Json::array());
    }
    EXPECT_NE(log.text().find("FFmpeg had not caught up with the recording within 1000 ms of the stop"),
              std::string::npos)
        << log.text();
  }
}

// A loaded machine: FFmpeg's picture runs 1.5 s behind the sound until it
// catches up, six seconds in, and "q" ends both where FFmpeg is. The stop,
// asked long before, waits until the picture has caught up with the sound,
// not merely with the moment it was asked (by then the sound is 1.5 s
// further): the file answered has its picture as long as its sound. The
// stand-in reports frames as such an FFmpeg would and at "q" writes a real
// file of the picture and sound it had.
TEST_F(Recorder, StopWaitsForThePictureToCatchUpWithTheSound) {
  auto real = platform::find_program_on_path("ffmpeg");
  ASSERT_TRUE(real);
  capture_->state().settings.catch_up_wait = 15s;
  const fs::path stand_in = dir_ / "ffmpeg-behind";
  test_support::write_file(
      stand_in,
      fmt::format(R"(#!/bin/bash
[ "$1" = -version ] && exec '{0}' -version
for a; do out=$a; done
start=$(date +%s%N)
picture_ms() {{  # the picture encoded after $1 ms: 1.5 s behind, caught up from 6 s to 7 s
  local e=$1 lag=0
  if (( e < 6000 )); then lag=1500; elif (( e < 7000 )); then lag=$(( 1500 - (e - 6000) * 3 / 2 )); fi
  echo $(( e > lag ? e - lag : 0 ))
}}
echo 'Press [q] to stop, [?] for help' >&2
while :; do
  e=$(( ($(date +%s%N) - start) / 1000000 ))
  printf 'frame=%5d fps= 10 q=0.0 size=0kB time=00:00:%02d.%02d bitrate=N/A speed=1x    \r' \
    $(( $(picture_ms $e) / 100 )) $(( e / 1000 )) $(( e % 1000 / 10 )) >&2
  read -t 0.1 answer && break
done
e=$(( ($(date +%s%N) - start) / 1000000 )); p=$(picture_ms $e)
'{0}' -nostdin -y -v error -f lavfi -i testsrc=s=160x120:r=10:d=$(( p / 1000 )).$(printf %03d $(( p % 1000 ))) \
  -f lavfi -i sine=d=$(( e / 1000 )).$(printf %03d $(( e % 1000 ))) -c:v libx264 -preset ultrafast -c:a aac \
  -movflags +frag_keyframe+empty_moov+default_base_moof -frag_duration 1000000 "$out"
)",
                  real->string()));
  fs::permissions(stand_in, fs::perms(0755), fs::perm_options::replace);
  ::setenv("VELM_FFMPEG_PATH", stand_in.c_str(), 1);
  Json started = capture_->start(video_only(dir_ / "behind", 0));
  ::unsetenv("VELM_FFMPEG_PATH");
  ASSERT_TRUE(started.contains("ok")) << started.dump();
  ASSERT_TRUE(test_support::eventually(
      [&] { return capture_->status()["ok"]["duration_seconds"].get<int>() >= 2; }, 30s));
  Json stopped = capture_->stop();
  ASSERT_EQ(stopped, (Json{{"ok", {started["ok"]}}}));
  auto video = test_support::packet_span(started["ok"], "v"), audio = test_support::packet_span(started["ok"], "a");
  ASSERT_TRUE(video && audio);
  EXPECT_NEAR(*video, *audio, 0.5);
}

TEST_F(Recorder, DeviceListNamesTheSoundServersSources) {
  {
    test_support::PulseServer pulse;
    if (!pulse.ok()) GTEST_SKIP() << "no private sound server here: " << pulse.error();
    Json listed = capture_->call("list_capture_devices");
    ASSERT_TRUE(listed.contains("ok")) << listed.dump();
    std::vector<std::string> lines = listed["ok"];
    auto names = [&](const std::string& source) {
      return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
        return l.find(" " + source + " ") != std::string::npos && (l.starts_with("* ") || l.starts_with("  "));
      });
    };
    EXPECT_TRUE(names("velm_null.monitor")) << listed.dump();
    EXPECT_TRUE(names("velm_mic")) << listed.dump();
  }
  ::setenv("PULSE_SERVER", ("unix:" + (dir_ / "no-such-socket").string()).c_str(), 1);
  EXPECT_EQ(capture_->call("list_capture_devices"), (Json{{"ok", Json::array()}}));
  ::setenv("PULSE_SERVER", test_support::kNoSoundServer, 1);
}

}  // namespace

// ---- recordings the machine cuts short ----

// FFmpeg ends before the stop, loses an input and would go on without it,
// or waits without a word on an input that hangs (a stopped sound server or
// X server: no new frame for the stall bound, shortened here): the recording
// ends there with the stopped event (naming the files that play), the
// status says it no longer records, the log says why, and stop answers the
// cause instead of a file that holds part of it.
TEST_F(Recorder, ARecordingCutShortEndsWithAnEventAndStopNamesTheCause) {
  enum class Cut {
    FullDiskAtStart, FillDisk, FileSizeLimit, KillSoundServer, PauseSoundServer, PauseSoundServerAtStart, KillFfmpeg,
    KillDisplay, PauseDisplay
  };
  struct Case {
    std::string name;
    Cut cut;
    bool microphone, system_sound;
    unsigned chunk_seconds;
    std::string error_start;  // after "The recording failed: "
    std::string cause;        // also in the answer
  } cases[] = {
      {"the folder is full from the start", Cut::FullDiskAtStart, false, false, 0,
       "the recording could no longer be written after ", "the disk is full (No space left on device)"},
      {"the folder fills up", Cut::FillDisk, false, false, 0, "the recording could no longer be written after ",
       "the disk is full (No space left on device)"},
      {"the folder fills up under chunks", Cut::FillDisk, true, false, 2,
       "the recording could no longer be written after ", "the disk is full (No space left on device)"},
      {"the file-size limit", Cut::FileSizeLimit, false, false, 0, "the recording could no longer be written after ",
       "the file-size limit was reached"},
      {"the sound server dies under the microphone", Cut::KillSoundServer, true, false, 0,
       "the microphone could no longer be recorded after ", "the sound server or its source went away"},
      {"the sound server dies under the system sound", Cut::KillSoundServer, false, true, 0,
       "the system sound could no longer be recorded after ", "the sound server or its source went away"},
      {"the sound server hangs under the microphone", Cut::PauseSoundServer, true, false, 0,
       "the recording made no progress for ", "the sound server or the display stopped answering"},
      {"the sound server hangs under both sources, in chunks", Cut::PauseSoundServer, true, true, 2,
       "the recording made no progress for ", "the sound server or the display stopped answering"},
      // FFmpeg waits for it while it opens its input: the start counts as
      // one once it has waited, and FFmpeg never gets to recording.
      {"the sound server hangs before the start", Cut::PauseSoundServerAtStart, true, false, 0,
       "the recording made no progress for ", "the sound server or the display stopped answering"},
      {"FFmpeg is killed", Cut::KillFfmpeg, false, false, 0, "FFmpeg was ended by signal SIGKILL", "after "},
      {"the display goes away", Cut::KillDisplay, false, false, 0, "the screen could no longer be recorded after ",
       "its size or the display changed"},
      {"the display hangs", Cut::PauseDisplay, false, false, 0, "the recording made no progress for ",
       "the display stopped answering"},
  };
  const std::string display = capture_->state().settings.display;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The other cases end by what FFmpeg says, long before the bound.
    const bool hangs =
        c.cut == Cut::PauseSoundServer || c.cut == Cut::PauseSoundServerAtStart || c.cut == Cut::PauseDisplay;
    capture_->state().settings.stall_wait =
        hangs ? 4s : app_core::screen_capture::ScreenCaptureSettings{}.stall_wait;
    capture_->state().settings.start_wait =
        c.cut == Cut::PauseSoundServerAtStart ? 2s : app_core::screen_capture::ScreenCaptureSettings{}.start_wait;
    const fs::path folder = dir_ / ("cut " + std::to_string(&c - cases));
    std::optional<test_support::SmallTmpfs> disk;
    if (c.cut == Cut::FillDisk || c.cut == Cut::FullDiskAtStart) {
      disk.emplace(folder, 2 << 20);
      if (!disk->mounted()) {
        std::cout << "[  SKIPPED ] " << c.name << ": " << disk->refusal() << "\n";
        continue;
      }
      if (c.cut == Cut::FullDiskAtStart) disk->leave_free(0);
    }
    // A sound server and a display of its own where the case ends them.
    std::optional<test_support::PulseServer> pulse;
    if (c.microphone || c.system_sound) {
      pulse.emplace(test_support::PulseServer::Sound::Tones);
      if (!pulse->ok()) {
        std::cout << "[  SKIPPED ] " << c.name << ": no private sound server here: " << pulse->error() << "\n";
        continue;
      }
    }
    std::optional<test_support::Xvfb> screen;
    if (c.cut == Cut::KillDisplay || c.cut == Cut::PauseDisplay) {
      screen.emplace();
      ASSERT_TRUE(screen->ok()) << screen->error();
      capture_->state().settings.display = screen->display();
    }
    if (c.cut == Cut::PauseSoundServerAtStart) {
      ASSERT_TRUE(pulse->pause());  // let go on when `pulse` ends
    }
    test_support::LogCapture log;
    const std::size_t events_before = capture_->payloads("screen-capture:stopped").size();
    Json started = capture_->start(Json{{"output_dir", folder.string()}, {"record_microphone", c.microphone},
                                        {"record_system_audio", c.system_sound},
                                        {"chunk_duration_seconds", c.chunk_seconds}, {"fps", 10}});
    capture_->state().settings.display = display;
    ASSERT_TRUE(started.contains("ok")) << started.dump();
    // A fragment is written: the file (the first chunk) plays.
    std::string path;
    const bool recording_before_the_cut = c.cut != Cut::FullDiskAtStart && c.cut != Cut::PauseSoundServerAtStart;
    if (recording_before_the_cut) {
      ASSERT_TRUE(test_support::eventually(
          [&] {
            path = capture_->status()["ok"]["current_chunk_path"];
            return app_core::screen_capture::recording_plays(path);
          },
          30s));
    }
    const auto ffmpegs = our_ffmpegs();
    switch (c.cut) {
      case Cut::FullDiskAtStart:
      case Cut::PauseSoundServerAtStart:
        break;
      case Cut::FillDisk:
        disk->leave_free(0);
        break;
      case Cut::FileSizeLimit: {
        ASSERT_EQ(ffmpegs.size(), 1u);
        const rlimit limit{fs::file_size(path), RLIM_INFINITY};
        ASSERT_EQ(::prlimit(ffmpegs.front(), RLIMIT_FSIZE, &limit, nullptr), 0) << std::strerror(errno);
        break;
      }
      case Cut::KillSoundServer:
        pulse->kill();
        break;
      case Cut::PauseSoundServer:  // let go on when `pulse` ends
        ASSERT_TRUE(pulse->pause());
        break;
      case Cut::KillFfmpeg:
        ASSERT_EQ(ffmpegs.size(), 1u);
        ASSERT_EQ(::kill(ffmpegs.front(), SIGKILL), 0);
        break;
      case Cut::KillDisplay:
        ASSERT_EQ(::kill(screen->pid(), SIGKILL), 0);
        break;
      case Cut::PauseDisplay:  // let go on when `screen` ends
        ASSERT_EQ(::kill(screen->pid(), SIGSTOP), 0);
        break;
    }
    EXPECT_TRUE(test_support::eventually(
        [&] { return capture_->payloads("screen-capture:stopped").size() > events_before; }, 30s))
        << log.text();
    EXPECT_EQ(capture_->status()["ok"]["is_recording"], false);
    EXPECT_NE(log.text().find("The recording ended before it was stopped: " + c.error_start), std::string::npos)
        << log.text();
    Json stopped = capture_->stop();
    const std::string error = stopped.value("error", "");
    EXPECT_TRUE(error.starts_with("The recording failed: " + c.error_start)) << stopped.dump();
    EXPECT_NE(error.find(c.cause), std::string::npos) << error;
    // The windows were told once, with files that play.
    EXPECT_TRUE(test_support::eventually(
        [&] { return capture_->payloads("screen-capture:stopped").size() == events_before + 1; }, 10s));
    const auto events = capture_->payloads("screen-capture:stopped");
    EXPECT_EQ(events.size(), events_before + 1);
    for (const auto& file : events.size() > events_before ? events.back() : Json::array())
      EXPECT_TRUE(test_support::packet_span(file, "v")) << file << " is named, yet it does not play";
    EXPECT_EQ(capture_->stop(), (Json{{"error", "Not recording"}}));
    EXPECT_TRUE(test_support::eventually([] { return our_ffmpegs().empty(); }, 10s));
  }
}

// The recording's file is removed while FFmpeg writes it (FFmpeg goes on
// writing the unlinked file): the stop finds nothing to answer and says so,
// never an empty success.
TEST_F(Recorder, ARecordingWhoseFileWasRemovedFailsAtStop) {
  Json started = capture_->start(video_only(dir_ / "removed", 0));
  ASSERT_TRUE(started.contains("ok")) << started.dump();
  std::string path;
  ASSERT_TRUE(test_support::eventually(
      [&] {
        path = capture_->status()["ok"]["current_chunk_path"];
        return app_core::screen_capture::recording_plays(path);
      },
      30s));
  fs::remove(path);
  EXPECT_EQ(capture_->stop(),
            (Json{{"error", "The recording failed: its file is no longer in " + (dir_ / "removed").string()}}));
  EXPECT_EQ(capture_->payloads("screen-capture:stopped"), std::vector<Json>{Json::array()});
}

// Under a file-size limit of nothing (`ulimit -f 0` on FFmpeg) no byte can
// be written: either the start fails naming the signal, or the recording
// ends at once with the event and the stop names the limit.
TEST_F(Recorder, AFileSizeLimitOfNothingIsNamed) {
  auto real = platform::find_program_on_path("ffmpeg");
  ASSERT_TRUE(real);
  const fs::path stand_in = dir_ / "ffmpeg-limited";
  test_support::write_file(stand_in, "#!/bin/sh\n[ \"$1\" = -version ] && exec '" + real->string() +
                                         "' -version\nulimit -f 0\nexec '" + real->string() + "' \"$@\"\n");
  fs::permissions(stand_in, fs::perms(0755), fs::perm_options::replace);
  ::setenv("VELM_FFMPEG_PATH", stand_in.c_str(), 1);
  Json started = capture_->start(video_only(dir_ / "limited", 0));
  ::unsetenv("VELM_FFMPEG_PATH");
  if (started.contains("error")) {
    EXPECT_EQ(started["error"], "Failed to start FFmpeg: FFmpeg ended by signal SIGXFSZ (File too large)");
    return;
  }
  ASSERT_TRUE(test_support::eventually([&] { return !capture_->payloads("screen-capture:stopped").empty(); }, 30s));
  const std::string error = capture_->stop().value("error", "");
  EXPECT_TRUE(error.starts_with("The recording failed: the recording could no longer be written after ")) << error;
  EXPECT_NE(error.find("the file-size limit was reached"), std::string::npos) << error;
}

// Another user plants the names the next recordings take in a shared folder
// (sticky as /tmp, and one that is not, where the kernel's protections never
// apply): a link to a file of the user's, or a file of theirs anyone may
// write. The recording is never written through the link nor into their
// file: at the stop the user's own file takes the name.
TEST_F(Recorder, APlantedNameNeverHoldsTheRecording) {
  if (auto why = test_support::other_user_unavailable(); !why.empty()) GTEST_SKIP() << why;
  test_support::PassableDir shared;
  const fs::path precious = shared / "precious.txt";
  for (mode_t folder_mode : {mode_t{0777}, mode_t{01777}}) {
    for (bool as_link : {true, false}) {
      SCOPED_TRACE(std::string(as_link ? "a link" : "a 0666 file") +
                   (folder_mode == 0777 ? " in an open folder" : " in a sticky folder"));
      const fs::path folder = shared / fmt::format("{:o}-{}", folder_mode, as_link ? "link" : "file");
      fs::create_directories(folder);
      ::chmod(folder.c_str(), folder_mode);
      test_support::write_file(precious, "the user's own words");
      ::chmod(precious.c_str(), 0600);
      // The names of the next seconds, as the recorder makes them.
      std::string plant;
      const std::time_t now = std::time(nullptr);
      for (int s = 0; s < 8; ++s) {
        const std::time_t at = now + s;
        std::tm tm{};
        ::localtime_r(&at, &tm);
        char stamp[32];
        std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &tm);
        const std::string name = (folder / (std::string("recording_") + stamp + ".mp4")).string();
        plant += as_link ? "ln -s '" + precious.string() + "' '" + name + "'; "
                         : "touch '" + name + "'; chmod 0666 '" + name + "'; ";
      }
      ASSERT_TRUE(test_support::run_as_other_user({"sh", "-c", plant}).status.success());
      Json started = capture_->start(video_only(folder, 0));
      ASSERT_TRUE(started.contains("ok")) << started.dump();
      const std::string path = started["ok"];
      ASSERT_TRUE(test_support::eventually(
          [&] { return app_core::screen_capture::recording_plays(capture_->status()["ok"]["current_chunk_path"].get<std::string>()); },
          30s));
      EXPECT_EQ(capture_->stop(), (Json{{"ok", {path}}}));
      EXPECT_EQ(test_support::read_file(precious), "the user's own words");
      struct stat st {};
      ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path;
      EXPECT_TRUE(S_ISREG(st.st_mode)) << path;
      EXPECT_EQ(st.st_uid, ::geteuid()) << path;
      EXPECT_EQ(st.st_mode & 07777, static_cast<mode_t>(0666u & ~platform::current_umask()));
      EXPECT_TRUE(app_core::screen_capture::recording_plays(path)) << path;
    }
  }
}
