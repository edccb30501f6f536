// The screen recorder and the chunk merge against the same FFmpeg work
// started directly, in one run (bench/support/ratio.h: rounds interleaved,
// the side that goes first alternating, the median of per-round ratios).
//
//   capture_bench merge [rounds]             100 two-second chunks joined by
//                                            merge_recording_chunks through the
//                                            dispatch / the same concat command
//                                            line run directly (wall time; goal <= 1.05),
//                                            each side's file checked once
//   capture_bench capture [rounds] [secs]    a 30 s (default) 30 fps capture of an
//                                            Xvfb screen through start/stop_screen_capture
//                                            / the same FFmpeg command line run directly
//                                            and ended with "q" (CPU time: ours the job
//                                            supervisor's and everything under it plus the
//                                            calling thread's during the two calls, the peer
//                                            FFmpeg's own; the benchmark's other CPU on
//                                            neither side; goal <= 1.05); every
//                                            round's recording of each side is held
//                                            to the whole time asked (within the
//                                            second FFmpeg takes to start) and its
//                                            streams
//   capture_bench capture-sound [rounds] [secs]
//                                            the same with the microphone and the
//                                            system's sound mixed in, from a private
//                                            PulseAudio server (a sine microphone, a
//                                            sine tone on the output); goal <= 1.05
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "app_core/screen_capture/capture_args.h"
#include "app_core/lib/dispatch.h"
#include "app_core/scap_audio_capture/scap_audio_capture.h"
#include "app_core/scap_capture/scap_capture.h"
#include "app_core/screen_capture/screen_capture.h"
#include "shell/headless.h"
#include "support/dispatch_call.h"
#include "support/generated_media.h"
#include "support/media_check.h"
#include "support/peer_process.h"
#include "support/processes.h"
#include "support/pulse_server.h"
#include "support/ratio.h"
#include "support/temp_dir.h"
#include "support/xvfb.h"

extern char** environ;

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "%s\n", why.c_str());
  std::exit(1);
}

struct App {
  explicit App(const fs::path& home) : headless(shell::AppConfig{}, shell::Paths::under(home)) {
    state = app_core::screen_capture::ScreenCaptureState::make();
    headless.app().manage(state);
    headless.app().manage(std::make_shared<app_core::scap_capture::ScapCaptureState>());
    headless.app().manage(std::make_shared<app_core::scap_audio_capture::ScapAudioCaptureState>());
    headless.app().set_invoke_handler(app_core::dispatch::make_invoke_handler(nullptr));
  }
  Json call(const std::string& command, Json args = Json::object()) {
    return test_support::call_command(headless.app(), command, std::move(args));
  }
  shell::HeadlessApp headless;
  std::shared_ptr<app_core::screen_capture::ScreenCaptureState> state;
};

int merge_bench(int rounds) {
  test_support::TempDir dir("velmora-capture-bench");
  // One 200-second recording cut into 100 chunks of 2 s, as the recorder cuts them.
  if (!test_support::make_media({"-f", "lavfi", "-i", "testsrc2=size=640x360:rate=30:duration=200", "-f", "lavfi",
                                 "-i", "sine=frequency=440:duration=200", "-c:v", "libx264", "-preset", "ultrafast",
                                 "-pix_fmt", "yuv420p", "-force_key_frames", "expr:gte(t,n_forced*2)", "-c:a", "aac",
                                 "-f", "segment", "-segment_time", "2", "-segment_format", "mp4", "-reset_timestamps",
                                 "1", (dir / "recording_20260101_000000_%03d.mp4").string()}))
    fail("cannot make the chunks (is ffmpeg installed?)");
  std::vector<std::string> chunks;
  for (int i = 0; i < 100; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "recording_20260101_000000_%03d.mp4", i);
    if (!fs::exists(dir / name)) fail(std::string("missing chunk ") + name);
    chunks.push_back((dir / name).string());
  }
  const fs::path list = dir / "peer-list.txt";
  {
    std::ofstream out(list);
    for (const auto& c : chunks) out << "file '" << c << "'\n";
  }
  App app(dir / "home");
  const std::string ours = (dir / "ours.mp4").string();
  const std::string peer = (dir / "peer.mp4").string();
  auto subject = [&] {
    Json r = app.call("merge_recording_chunks", Json{{"chunkPaths", chunks}, {"outputPath", ours}});
    if (!r.contains("ok")) fail("merge failed: " + r.dump());
  };
  auto direct = [&] {
    // "-nostdin" as ours has it: without it FFmpeg polls whatever standard
    // input the benchmark was given once per packet, and the two sides would
    // not do the same work.
    if (!bench_support::run_quiet(
            {"ffmpeg", "-y", "-nostdin", "-f", "concat", "-safe", "0", "-i", list.string(), "-c", "copy", peer}))
      fail("the direct concat failed");
  };
  subject();  // both warm: the chunks are in the page cache
  direct();
  // Each side's answer, checked once: the whole 200 s with its sound, and
  // the middle chunk's picture in its place. Each chunk's AAC runs a frame
  // or so past its picture, so a chunk starts where the ones before it end
  // in all, a second later than 2 s each by the last.
  double middle_start = 0;
  for (int i = 0; i < 50; ++i) middle_start += test_support::media_duration(chunks[i]).value_or(0);
  for (const auto& [file, side] : {std::pair{ours, "merge_recording_chunks"}, std::pair{peer, "ffmpeg -f concat"}}) {
    bench_support::check_media_shape(file, side, {640, 360, true, 200.0, 2.0});
    bench_support::check_same_frame(file, middle_start + 1.0 + 1.0 / 60, chunks[50], 1.0 + 1.0 / 60, side);
  }
  bench_support::compare_and_print("merge_recording_chunks", "ffmpeg -f concat -c copy", rounds, subject, direct,
                                   bench_support::time_at_most(1.05));
  return 0;
}

double cpu_seconds(const rusage& u) {
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}
// The calling thread's CPU time: the recorder's commands run on it.
double thread_cpu() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  return cpu_seconds(u);
}
// The recorder's FFmpeg is a child of the job supervisor, which lives as
// long as we do: its time shows in the supervisor's own and its children's
// time (/proc/<pid>/stat fields 14 to 17) once the supervisor has reaped it.
double supervised_cpu() {
  double total = 0;
  for (const auto& p : test_support::running_processes()) {
    if (p.parent != ::getpid() || p.name != test_support::kJobSupervisor) continue;
    std::ifstream stat("/proc/" + std::to_string(p.pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 17 && rest >> field; ++i)
      if (i >= 14) ticks += std::stod(field);
    total += ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }
  return total;
}

// FFmpeg started directly with a pipe on its standard input, ended with "q"
// `secs` after it said it was ready ("Press [q] to stop"), as the recorder's
// start answers only then and the benchmark waits `secs` after that: both
// sides record the time their inputs took to open and `secs` more. Its
// standard error is read to the end (the statistics lines), so it never
// stalls on a full pipe; answers its CPU time.
double direct_capture(const std::vector<std::string>& argv_in, int secs) {
  std::vector<char*> argv;
  for (const auto& a : argv_in) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int in[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) fail("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) fail("cannot start ffmpeg");
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(err[1]);
  std::mutex mutex;
  std::condition_variable changed;
  bool ready = false, ended = false;
  std::thread reader([&] {
    std::string seen;
    char buf[4096];
    for (ssize_t n; (n = ::read(err[0], buf, sizeof buf)) != 0;) {
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (ready) continue;
      seen.append(buf, static_cast<std::size_t>(n));
      if (seen.find("Press [q] to stop") != std::string::npos) {
        std::lock_guard lock(mutex);
        ready = true;
        changed.notify_all();
      } else if (seen.size() > 8192) {
        seen.erase(0, seen.size() - 64);  // keep a line cut at the boundary
      }
    }
    std::lock_guard lock(mutex);
    ended = true;
    changed.notify_all();
  });
  {
    // The limit only bounds a hang; an FFmpeg that ended early fails below.
    std::unique_lock lock(mutex);
    changed.wait_for(lock, std::chrono::seconds(60), [&] { return ready || ended; });
  }
  std::this_thread::sleep_for(std::chrono::seconds(secs));
  (void)!::write(in[1], "q\n", 2);
  ::close(in[1]);
  int status = 0;
  rusage used{};
  while (::wait4(pid, &status, 0, &used) < 0) {
  }
  reader.join();
  ::close(err[0]);
  // FFmpeg ended with "q" exits 0; any other end is a failed peer, whose
  // CPU time would say nothing.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    fail("ffmpeg run directly failed (" +
         (WIFEXITED(status) ? "exit " + std::to_string(WEXITSTATUS(status))
                            : "signal " + std::to_string(WTERMSIG(status))) +
         ")");
  return cpu_seconds(used);
}

int capture_bench(int rounds, int secs, bool sound) {
  test_support::Xvfb xvfb("1280x720x24");
  if (!xvfb.ok()) fail(xvfb.error());
  std::optional<test_support::PulseServer> pulse;
  std::string monitor;
  if (sound) {
    pulse.emplace(test_support::PulseServer::Sound::Tones);
    if (!pulse->ok()) fail(pulse->error());
    auto found = app_core::screen_capture::default_monitor_source(std::chrono::seconds(5));
    if (!found) fail(found.error());
    monitor = *found;
  }
  test_support::TempDir dir("velmora-capture-bench");
  App app(dir / "home");
  app.state->settings.display = xvfb.display();
  // A screen that changes: a clock drawn by FFmpeg's test source would need
  // a client; the benchmark records a still screen, as both sides do.
  app_core::screen_capture::RecordingConfig config;
  config.record_microphone = sound;
  config.record_system_audio = sound;
  config.chunk_duration_seconds = 0;
  config.fps = 30;
  const Json config_json{{"output_dir", (dir / "ours").string()}, {"record_microphone", sound},
                         {"record_system_audio", sound}, {"chunk_duration_seconds", 0}, {"fps", 30}};
  // The recorder's own list (its time line starting as FFmpeg starts).
  auto peer_args = [&] {
    auto args = app_core::screen_capture::build_screen_capture_args(config, dir / "peer.mp4", xvfb.display(), monitor);
    args.insert(args.begin() + 4, "-stats");
    args.insert(args.begin(), "ffmpeg");
    return args;
  };

  // Each side's recording of a round, checked before the next: the screen
  // (and the mixed sound, when recorded) for the whole time asked, less at
  // most kStartAllowance for FFmpeg's start. The ratio is of CPU time, so a
  // side that recorded less would look cheaper by as much. Each side's time
  // line starts as its FFmpeg starts, so a recording also holds the time its
  // inputs took to open (seconds for PulseAudio's under load): more work,
  // not less, and the same on both sides.
  constexpr double kStartAllowance = 1.0;
  constexpr double kLongerAllowance = 5.0;
  auto check_recording = [&](const std::string& file, const char* side, int round) {
    const auto streams = test_support::stream_types(file);
    const bool video = std::find(streams.begin(), streams.end(), "video") != streams.end();
    const bool audio = std::find(streams.begin(), streams.end(), "audio") != streams.end();
    const auto length = test_support::media_duration(file);
    bench_support::check_result(video && audio == sound && length && *length >= secs - kStartAllowance &&
                                    *length <= secs + kLongerAllowance,
                                std::string(side) + "'s recording " + file + " of round " + std::to_string(round) +
                                    " is not " + std::to_string(secs) + " s of the screen" +
                                    (sound ? " with sound" : " without sound") + " (" +
                                    (length ? std::to_string(*length) + " s" : "no length") + ")");
    return *length;
  };
  const fs::path peer_file = dir / "peer.mp4";
  bench_support::Interleaved r;
  std::string last_recording;  // ours, from the round being run
  // A round records twice `secs` (a minute by default): at least five rounds.
  rounds = std::max(rounds, 2 * secs >= 60 ? bench_support::kMinLongRounds : bench_support::kMinRounds);
  for (int i = 0; i < rounds; ++i) {
    // Only the recorder's own CPU: the benchmark's (its sleeps, the
    // headless shell's idle threads) counts on neither side.
    auto ours = [&] {
      const double before = supervised_cpu();
      double calls = thread_cpu();
      Json started = app.call("start_screen_capture", Json{{"config", config_json}});
      calls = thread_cpu() - calls;
      if (!started.contains("ok")) fail("start failed: " + started.dump());
      std::this_thread::sleep_for(std::chrono::seconds(secs));
      const double stop_start = thread_cpu();
      Json stopped = app.call("stop_screen_capture");
      calls += thread_cpu() - stop_start;
      if (!stopped.contains("ok") || stopped["ok"].empty()) fail("stop failed: " + stopped.dump());
      last_recording = stopped["ok"].back().get<std::string>();
      // Let the supervisor reap its FFmpeg, so that FFmpeg's time is counted.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      return supervised_cpu() - before + calls;
    };
    auto peer = [&] {
      fs::remove(peer_file);  // a recording that failed must not pass for the last round's
      return direct_capture(peer_args(), secs);
    };
    last_recording.clear();
    double s = 0, p = 0;
    if (i % 2 == 0) {
      s = ours();
      p = peer();
    } else {
      p = peer();
      s = ours();
    }
    r.subject_runs.push_back(s);
    r.peer_runs.push_back(p);
    const double ours_length = check_recording(last_recording, "the recorder", i + 1);
    const double peer_length = check_recording(peer_file.string(), "ffmpeg run directly", i + 1);
    fs::remove(last_recording);
    std::printf("round %d: recorder %.3f s CPU (%.2f s recorded), direct %.3f s CPU (%.2f s recorded)\n", i + 1, s,
                ours_length, p, peer_length);
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // a new file name each second
  }
  r.rounds = rounds;
  bench_support::report_disturbed(r, "s CPU");  // each left out of the ratio, named
  std::printf("start/stop_screen_capture: median %.3f s CPU over %d rounds\n", r.subject_median(), rounds);
  std::printf("ffmpeg run directly: median %.3f s CPU over %d rounds\n", r.peer_median(), rounds);
  bench_support::print_closing_ratio(
      sound ? "start/stop_screen_capture, microphone and system sound" : "start/stop_screen_capture",
      sound ? "ffmpeg x11grab + pulse + amix run directly" : "ffmpeg x11grab run directly", r.ratio(),
      bench_support::cpu_time_at_most(1.05));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string what = argc > 1 ? argv[1] : "merge";
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 0;  // 0: the fewest the comparison allows
  if (what == "merge") return merge_bench(rounds);
  if (what == "capture" || what == "capture-sound")
    return capture_bench(rounds, argc > 3 ? std::atoi(argv[3]) : 30, what == "capture-sound");
  std::fprintf(stderr, "usage: capture_bench merge|capture|capture-sound [rounds] [seconds]\n");
  return 2;
}
