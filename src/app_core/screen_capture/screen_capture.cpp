#include "app_core/screen_capture/screen_capture.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app_core/ffmpeg/locate.h"
#include "app_core/ffmpeg/output_check.h"
#include "app_core/ffmpeg/run.h"
#include "app_core/screen_capture/capture_args.h"
#include "app_core/ffmpeg/mp4_file.h"
#include "platform/process.h"
#include "runtime/log.h"
#include "runtime/runtime.h"
#include "shell/app.h"
#include "text/percent.h"
#include "platform/created_files.h"

namespace app_core::screen_capture {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kTarget = "app_core::screen_capture";
// x11grab takes any rate, and a huge one only burns the processor; 240 is
// the fastest screen refresh in common use.
constexpr std::uint32_t kMaxFps = 240;
// Lines of FFmpeg's output kept for error texts.
constexpr std::size_t kTailLines = 32;
// How much shorter than its sound a file's picture may be and still be
// answered: the last moments of a picture FFmpeg was still encoding.
constexpr double kMaxPictureShortfall = 1.0;

// The grabber tag of a sound input in FFmpeg's lines.
constexpr std::string_view kPulseTag = "[pulse";
// Where FFmpeg holds the recording's work folder: its own descriptor, so
// its names ("/dev/fd/3/<name>") mean that folder whatever another user
// does to the folder's name, for as long as FFmpeg lives.
constexpr int kWorkFolderFd = 3;

bool is_stats_line(std::string_view line) { return line.starts_with("frame=") || line.starts_with("size="); }
// FFmpeg prints this once every input and the output are open, just before
// it starts recording.
bool is_ready_line(std::string_view line) { return line.starts_with("Press [q] to stop"); }

// The "frame=" count of a statistics line: the frames handed to the encoder
// so far (before the encoder's own delay).
std::optional<std::uint64_t> stats_frames(std::string_view line) {
  unsigned long long frames = 0;
  if (!line.starts_with("frame=") || std::sscanf(std::string(line.substr(6, 24)).c_str(), "%llu", &frames) != 1)
    return std::nullopt;
  return frames;
}

// The "time=" of a statistics line ("00:01:02.50", negative before the
// first packet): the end of the furthest stream written so far.
std::optional<double> stats_time(std::string_view line) {
  auto time = ffmpeg::parse_progress_time(line);
  return time ? ffmpeg::parse_clock_seconds(*time) : std::nullopt;
}

std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

bool wayland_session() {
  return env_or_empty("XDG_SESSION_TYPE") == "wayland" || !env_or_empty("WAYLAND_DISPLAY").empty();
}

std::string local_timestamp() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d_%H%M%S", &tm);
  return buf;
}

}  // namespace

namespace {

// One input of the recording as FFmpeg names it once recording: by its
// address ("<address>: <error>" when it fails), after lines of its
// grabber's own ("[x11grab @ …] …").
struct RecordedInput {
  std::string address;  // ":5", "default", "<sink>.monitor"
  std::string tag;      // "[x11grab", "[pulse"
  std::string what;     // "the screen", "the microphone", "the system sound"
  std::string how;      // what a failure there usually means
};

// What went wrong while FFmpeg recorded: an input that failed or a write
// of the output that failed (a full disk, the file-size limit), as FFmpeg
// said so, or no new frame for too long, which FFmpeg does not say. The
// first counts.
struct Trouble {
  std::optional<RecordedInput> input;  // none: the output, or the stall
  std::string words;                   // FFmpeg's for an input, the system's for a write, what stalled
  Clock::time_point at;                // for a stall: its last frame
  std::optional<double> stalled_seconds;
};

// What each of the system's refusals of a write means to a user.
constexpr std::pair<std::string_view, std::string_view> kWriteCauses[] = {
    {"No space left on device", "the disk is full"},
    {"File too large", "the file-size limit was reached"},
    {"Disk quota exceeded", "the disk quota was reached"},
    {"Read-only file system", "the disk became read-only"},
    {"Input/output error", "the disk failed"},
};

// "the disk is full (No space left on device)", or the words as they are.
std::string write_cause(std::string_view words) {
  for (const auto& [system, meaning] : kWriteCauses)
    if (words == system) return fmt::format("{} ({})", meaning, system);
  return std::string(words);
}

double seconds_between(Clock::time_point from, Clock::time_point to) {
  return std::max(0.0, std::chrono::duration<double>(to - from).count());
}

// The failure a trouble means for the recording, as stop answers it after
// "The recording failed: ".
std::string trouble_text(const Trouble& trouble, Clock::time_point started_at) {
  const double seconds = seconds_between(started_at, trouble.at);
  if (trouble.stalled_seconds)
    return fmt::format("the recording made no progress for {:.1f} s after {:.1f} s: {}", *trouble.stalled_seconds,
                       seconds, trouble.words);
  if (!trouble.input)
    return fmt::format("the recording could no longer be written after {:.1f} s: {}", seconds,
                       write_cause(trouble.words));
  return fmt::format("{} could no longer be recorded after {:.1f} s ({}): {}", trouble.input->what, seconds,
                     trouble.input->how, trouble.words);
}

}  // namespace

// What FFmpeg printed, line by line (statistics lines end in "\r"): when it
// said it was ready, how many frames it has encoded, the first trouble, and
// the last other lines for error texts. Fed on the child's reader thread for
// the whole recording, so FFmpeg never waits on a full pipe.
struct OutputTail {
  explicit OutputTail(std::vector<RecordedInput> recorded) : inputs(std::move(recorded)) {}

  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::string> lines;
  bool ready = false;                    // inputs and output open
  std::optional<Clock::time_point> ready_at;
  std::uint64_t frames = 0;              // the latest statistics line's count
  Clock::time_point frames_at;           // when that line came
  // When FFmpeg last showed progress: its start, its being ready, a
  // statistics line with more frames than the one before. A stalled input
  // holds FFmpeg's picture back, and it goes on printing the same count.
  Clock::time_point progress_at = Clock::now();
  std::optional<double> written_seconds; // its "time=": the furthest stream written
  std::uint64_t stats_lines = 0;
  // Once recording, FFmpeg names an input that failed by its address (the
  // X display: ":5: Permission denied" when the screen changed size under
  // x11grab; the microphone: "default: Generic error in an external
  // library" when the sound server went away) and goes on with the other
  // inputs; a write that failed it names by the system's words. Either way
  // the recording is no longer what was asked.
  std::optional<Trouble> trouble;

  void add(std::string_view line) {
    std::lock_guard lock(mutex);
    if (is_stats_line(line) || is_ready_line(line)) {
      if (auto n = stats_frames(line)) {
        if (*n > frames) progress_at = Clock::now();
        frames = *n;
        frames_at = Clock::now();
        written_seconds = stats_time(line);
        ++stats_lines;
      }
      if (!ready) {
        ready = true;
        ready_at = Clock::now();
        progress_at = *ready_at;
      }
      changed.notify_all();
      if (is_stats_line(line)) return;
    }
    if (line.find_first_not_of(" \t") == std::string_view::npos) return;
    if (ready && !trouble) note_trouble(line);
    lines.emplace_back(line);
    if (lines.size() > kTailLines) lines.pop_front();
  }
  std::string last_line() {
    std::lock_guard lock(mutex);
    return lines.empty() ? std::string() : lines.back();
  }
  std::optional<Trouble> first_trouble() {
    std::lock_guard lock(mutex);
    return trouble;
  }
  // The first trouble, a stall counting as one once FFmpeg has shown no
  // progress for `stall_wait`.
  std::optional<Trouble> first_trouble(Clock::time_point now, std::chrono::milliseconds stall_wait) {
    std::lock_guard lock(mutex);
    if (!trouble) {
      trouble = stall_by(now, stall_wait);
      if (trouble) changed.notify_all();
    }
    return trouble;
  }
  // FFmpeg's stall when it has shown no progress for `wait` by `now`; the
  // caller holds `mutex`. Which input hangs FFmpeg does not say: with a
  // sound input the sound server is the likely one, with none only the
  // display is left.
  std::optional<Trouble> stall_by(Clock::time_point now, std::chrono::milliseconds wait) const {
    if (now - progress_at < wait) return std::nullopt;
    const bool sound = std::any_of(inputs.begin(), inputs.end(), [](const auto& i) { return i.tag == kPulseTag; });
    return Trouble{std::nullopt,
                   sound ? "the sound server or the display stopped answering" : "the display stopped answering",
                   progress_at, seconds_between(progress_at, now)};
  }

 private:
  void note_trouble(std::string_view line) {
    for (const auto& input : inputs) {
      if (!line.starts_with(input.address + ": ")) continue;
      std::string why(line.substr(input.address.size() + 2));
      for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        if (it->starts_with(input.tag)) {
          const auto end_of_tag = it->find("] ");
          if (end_of_tag != std::string::npos) why = it->substr(end_of_tag + 2) + "; " + why;
          break;
        }
      }
      trouble = Trouble{input, std::move(why), Clock::now()};
      changed.notify_all();
      return;
    }
    if (auto write = ffmpeg::find_write_failure(line)) {
      trouble = Trouble{std::nullopt, std::move(write->cause), Clock::now()};
      changed.notify_all();
    }
  }

  const std::vector<RecordedInput> inputs;
};

namespace {

// Why a recording whose FFmpeg ended before its stop ended: the trouble it
// reported, or else how it ended (the file-size limit's signal, another
// signal, its last words).
std::string early_end_text(const std::optional<Trouble>& trouble, const std::optional<platform::ExitStatus>& status,
                           const std::string& last_words, Clock::time_point started_at, Clock::time_point ended_at) {
  if (trouble) return trouble_text(*trouble, started_at);
  const double seconds = seconds_between(started_at, ended_at);
  if (status && status->signalled()) {
    // The file-size limit's signal comes in the middle of a write.
    if (auto write = ffmpeg::find_write_failure(*status, {}))
      return fmt::format("the recording could no longer be written after {:.1f} s: {} (FFmpeg ended by {})", seconds,
                         write_cause(write->cause), status->describe());
    return fmt::format("FFmpeg was ended by {} after {:.1f} s", status->describe(), seconds);
  }
  std::string words = last_words;
  if (words.empty()) words = status ? "FFmpeg ended with " + status->describe() : "FFmpeg ended";
  return fmt::format("FFmpeg ended by itself after {:.1f} s: {}", seconds, words);
}

}  // namespace

// The files of a recording that are answered, and why one was left out.
struct Answer {
  std::vector<std::string> written;  // every file FFmpeg left
  std::vector<std::string> files;    // those that play, picture and sound in step
  std::optional<std::string> short_picture;
};
Answer answer_files(const RecordingOutput& output, double recorded_seconds, bool log_listing);
void emit_stopped(const shell::App& app, const std::vector<std::string>& files);
std::vector<std::string> final_names(const RecordingOutput& output, const std::vector<std::string>& files);
std::optional<std::string> place_recording_files(const RecordingOutput& output);

// The running FFmpeg, and a watcher that notes when it ended (by itself or
// at stop), so a status after that reports the time it ran. When an input
// fails or a write fails while FFmpeg goes on, or FFmpeg has written no new
// frame for `stall_wait`, the watcher ends the recording itself ("q", then
// the tree after `quit_wait`: a hung input keeps FFmpeg from finishing):
// what follows would not be what was asked. A recording that ended before
// its stop (so, by itself) has failed: the watcher logs why and tells the
// windows ("screen-capture:stopped" with the files that are whole), and
// stop answers why.
struct RecordingChild {
  RecordingChild(platform::Process p, std::shared_ptr<OutputTail> t, Clock::time_point started, std::uint32_t rate,
                 const ScreenCaptureSettings& settings, RecordingOutput out, std::weak_ptr<shell::AppCore> core)
      : process(std::move(p)),
        tail(std::move(t)),
        started_at(started),
        fps(rate),
        quit_wait(settings.quit_wait),
        stall_wait(settings.stall_wait),
        output(std::move(out)),
        app(std::move(core)) {
    watcher = std::thread([this] { watch(); });
  }
  ~RecordingChild() {
    {
      std::lock_guard lock(end_mutex);
      closing = true;
    }
    end_changed.notify_all();
    watcher.join();
  }
  RecordingChild(const RecordingChild&) = delete;
  RecordingChild& operator=(const RecordingChild&) = delete;

  std::optional<Clock::time_point> ended_at() {
    std::lock_guard lock(end_mutex);
    return ended;
  }

  // The time FFmpeg's end was first seen, by the watcher or by a status
  // that saw it before the watcher did: set once, so the time it ran never
  // grows between two readings.
  Clock::time_point note_ended(Clock::time_point seen) {
    std::lock_guard lock(end_mutex);
    if (!ended) ended = seen;
    return *ended;
  }

  // Why the recording failed before its stop; none while it is whole.
  std::optional<std::string> failure() {
    std::lock_guard lock(end_mutex);
    return failed;
  }

  // The stop has begun: from here on an end is the stop's. Whether FFmpeg
  // had already ended by then, and whether the windows were told.
  struct AtStop {
    bool ended_before = false;
    bool announced = false;
  };
  AtStop begin_stop() {
    const bool gone = process.exited();
    std::lock_guard lock(end_mutex);
    stopping = true;
    if (gone && !ended) ended = Clock::now();
    return {gone || failed.has_value(), announced};
  }

  platform::Process process;
  std::shared_ptr<OutputTail> tail;
  const Clock::time_point started_at;
  const std::uint32_t fps;
  const std::chrono::milliseconds quit_wait;
  const std::chrono::milliseconds stall_wait;
  const RecordingOutput output;

 private:
  void watch() {
    std::optional<Clock::time_point> asked_to_quit;
    bool killed = false;
    std::unique_lock lock(end_mutex);
    while (!closing && !stopping) {
      lock.unlock();
      const bool gone = process.exited();
      const auto now = Clock::now();
      // Once FFmpeg has ended its last words are read to the end.
      const std::optional<platform::ExitStatus> status =
          gone && !asked_to_quit ? process.try_wait() : std::optional<platform::ExitStatus>{};
      const std::optional<Trouble> trouble = asked_to_quit ? std::nullopt
                                             : gone          ? tail->first_trouble()
                                                             : tail->first_trouble(now, stall_wait);
      if (trouble || (gone && !asked_to_quit)) {
        const std::string why = early_end_text(trouble, status, tail->last_line(), started_at, now);
        if (!gone) {
          (void)process.write_stdin("q\n");
          process.close_stdin();
        }
        asked_to_quit = now;
        lock.lock();
        if (stopping) return;  // the stop's own end
        failed = why;
        if (!ended) ended = now;
        lock.unlock();
        logging::error(kTarget, "The recording ended before it was stopped: {}{}", why,
                       gone ? "" : "; stopping the recording");
        if (gone) announce(now);
      } else if (!gone && asked_to_quit && !killed && now - *asked_to_quit > quit_wait) {
        logging::warn(kTarget, "FFmpeg did not exit in time, killing...");
        process.kill_tree();
        killed = true;
      } else if (gone) {
        // Asked to end itself earlier: it now has, with its files finished.
        (void)process.try_wait();
        announce(now);
      }
      lock.lock();
      if (gone) {
        if (!ended) ended = now;
        return;
      }
      end_changed.wait_for(lock, std::chrono::milliseconds(100), [&] { return closing || stopping; });
    }
  }

  // Tells the windows that the recording has ended, with the files that
  // are whole, unless the stop has begun (it tells them itself). The event
  // goes out on a task: a listener may call the recorder's commands, and a
  // stop waits for this thread.
  void announce(Clock::time_point now) {
    const Answer answer = answer_files(output, seconds_between(started_at, now), false);
    {
      std::lock_guard lock(end_mutex);
      if (stopping || announced) return;
      announced = true;
    }
    runtime::spawn([core = app, files = final_names(output, answer.files)] {
      if (auto alive = core.lock()) emit_stopped(shell::App(alive), files);
    });
  }

  const std::weak_ptr<shell::AppCore> app;
  std::mutex end_mutex;
  std::condition_variable end_changed;
  bool closing = false;
  bool stopping = false;
  bool announced = false;
  std::optional<Clock::time_point> ended;
  std::optional<std::string> failed;
  std::thread watcher;
};

ScreenCaptureState::ScreenCaptureState() = default;

bool has_control_character(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}
ScreenCaptureState::~ScreenCaptureState() = default;

std::string recording_config_debug(const RecordingConfig& c) {
  return fmt::format(
      "RecordingConfig {{ output_dir: {}, record_microphone: {}, record_system_audio: {}, "
      "chunk_duration_seconds: {}, quality: {}, fps: {} }}",
      logging::quoted(c.output_dir), c.record_microphone, c.record_system_audio, c.chunk_duration_seconds,
      logging::quoted(c.quality), c.fps);
}

std::optional<std::uint64_t> chunk_number(std::string_view name, std::string_view stem) {
  constexpr std::string_view kExt = ".mp4";
  if (name.size() <= stem.size() + 1 + kExt.size() || !name.starts_with(stem) || name[stem.size()] != '_' ||
      !name.ends_with(kExt))
    return std::nullopt;
  const std::string_view digits = name.substr(stem.size() + 1, name.size() - stem.size() - 1 - kExt.size());
  if (digits.empty() || digits.size() > 18) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

std::vector<fs::path> list_recording_chunks(const fs::path& folder, std::string_view stem, bool log_entries) {
  std::vector<std::pair<std::uint64_t, fs::path>> found;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (log_entries) logging::info(kTarget, "Checking file: {}", name);
    auto n = chunk_number(name, stem);
    if (!n) continue;
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec)) continue;
    found.emplace_back(*n, it->path());
  }
  if (ec) logging::warn(kTarget, "Failed to read directory: {}", logging::quoted(folder.string()));
  std::sort(found.begin(), found.end());
  std::vector<fs::path> out;
  out.reserve(found.size());
  for (auto& f : found) out.push_back(std::move(f.second));
  return out;
}

std::string escape_segment_pattern(std::string_view text) { return text::double_percent_signs(text); }

runtime::Result<std::string> default_monitor_source(std::chrono::milliseconds wait) {
  auto ask = [&](std::vector<std::string> argv) -> runtime::Result<std::string> {
    auto run = platform::run_captured(argv, {}, wait);
    if (!run) return runtime::Err("the sound server cannot be asked (" + run.error() + ")");
    if (run->timed_out) return runtime::Err(std::string("the sound server did not answer in time"));
    if (!run->status.success()) {
      std::string reason = run->stderr_text;
      while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r')) reason.pop_back();
      if (auto nl = reason.rfind('\n'); nl != std::string::npos) reason = reason.substr(nl + 1);
      return runtime::Err("no sound server answered" + (reason.empty() ? std::string() : " (" + reason + ")"));
    }
    return run->stdout_text;
  };
  auto sink = ask({"pactl", "get-default-sink"});
  if (!sink) return sink;
  std::string name = *sink;
  while (!name.empty() && (name.back() == '\n' || name.back() == '\r' || name.back() == ' ')) name.pop_back();
  if (name.empty() || has_control_character(name)) return runtime::Err(std::string("there is no default output"));
  const std::string monitor = name + ".monitor";
  auto sources = ask({"pactl", "list", "short", "sources"});
  if (!sources) return sources;
  // Lines of "<index>\t<name>\t<driver>\t<format>\t<state>".
  std::size_t start = 0;
  while (start < sources->size()) {
    std::size_t end = sources->find('\n', start);
    if (end == std::string::npos) end = sources->size();
    std::string_view line(sources->data() + start, end - start);
    if (auto tab = line.find('\t'); tab != std::string_view::npos) {
      std::string_view rest = line.substr(tab + 1);
      if (rest.substr(0, rest.find('\t')) == monitor) return monitor;
    }
    start = end + 1;
  }
  return runtime::Err("the default output " + logging::quoted(name) + " has no monitor source");
}

namespace {

// How FFmpeg ended at stop.
struct Finish {
  std::optional<platform::ExitStatus> status;  // none: killed after the wait
  Clock::time_point asked_at;                  // when "q" was sent
  std::optional<Trouble> stall;                // no progress through the catch-up wait
  bool clean() const { return status && status->success(); }
};

// What FFmpeg encoded may trail what it captured: a loaded machine keeps
// the picture's encoder behind the sound, a sound source that hands over
// seconds at once keeps the picture waiting in FFmpeg's input queue until
// the sound of the same moment comes, and "q" drops what is queued. Before
// "q", give FFmpeg up to `settings.catch_up_wait` until a statistics line
// shows the picture handed to the encoder (its frames, at the recording's
// rate) up to the moment the stop was asked, within a frame, and within a
// quarter second of the time written so far ("time=", the sound when it
// runs ahead): the recording then holds all the user saw up to the stop,
// and its picture and sound end together. Neither measure alone will do:
// the time written is held back too while FFmpeg waits for a slow sound
// input, and a picture that has caught up with the stop only still ends
// short of the sound taken while it caught up. The picture's time line
// starts with FFmpeg, not when it was ready: the frames of the time it took
// to open its inputs are in the count too, repeated from the first.
//
// A picture that did not move at all through the whole wait is no picture
// falling behind: FFmpeg had stalled (an input that hangs, before the
// watcher's `stall_wait` ran out), and the stall is answered.
std::optional<Trouble> let_ffmpeg_catch_up(RecordingChild& child, const ScreenCaptureSettings& settings,
                                           Clock::time_point stop_asked) {
  std::unique_lock lock(child.tail->mutex);
  if (!child.tail->ready_at) return std::nullopt;
  const double stop_seconds = seconds_between(child.started_at, stop_asked) - 1.0 / child.fps;
  // Seconds the picture is behind, by the latest statistics line.
  auto behind = [&] {
    const double picture = static_cast<double>(child.tail->frames) / child.fps;
    const double written = child.tail->written_seconds.value_or(0) - 0.25;
    return std::max(stop_seconds, written) - picture;
  };
  const auto deadline = stop_asked + settings.catch_up_wait;
  const bool caught_up =
      child.tail->changed.wait_until(lock, deadline, [&] { return behind() <= 0 || child.process.exited(); });
  if (caught_up) return std::nullopt;
  logging::warn(kTarget,
                "FFmpeg had not caught up with the recording within {} ms of the stop: its picture was {:.1f} s "
                "behind when it was asked to finish",
                settings.catch_up_wait.count(), std::max(0.0, behind()));
  return child.tail->stall_by(Clock::now(), settings.catch_up_wait);
}

// Asks FFmpeg to finish its files ("q"), waits, and kills the tree when it
// does not end in time.
Finish finish_child(RecordingChild& child, const ScreenCaptureSettings& settings, Clock::time_point stop_asked) {
  logging::info(kTarget, "Stopping FFmpeg process...");
  // A recording that has failed (an input or a write) has nothing to catch
  // up with.
  Finish finish;
  if (!child.process.exited() && !child.failure()) finish.stall = let_ffmpeg_catch_up(child, settings, stop_asked);
  (void)child.process.write_stdin("q\n");
  finish.asked_at = Clock::now();
  logging::info(kTarget, "Sent 'q' command to FFmpeg");
  child.process.close_stdin();
  const auto deadline = Clock::now() + settings.quit_wait;
  for (;;) {
    finish.status = child.process.wait_for(settings.poll_interval);
    if (finish.status || Clock::now() > deadline) break;
  }
  if (finish.status) {
    logging::info(kTarget, "FFmpeg exited with status: {}", finish.status->describe());
    return finish;
  }
  logging::warn(kTarget, "FFmpeg did not exit in time, killing...");
  child.process.kill_tree();
  (void)child.process.wait_for(std::chrono::seconds(5));
  return finish;
}

}  // namespace

bool recording_plays(const fs::path& path) { return ffmpeg::read_mp4_file(path).plays; }

namespace {

// The work folder's name of a file in it, for the status and messages
// only: never a way in (another user may have renamed the folder away and
// put theirs at its name).
std::string shown_path(const RecordingOutput& output, const std::string& file) {
  return fmt::format("{}/{}", output.held->shown().string(), fs::path(file).filename().string());
}

// The recording's files in its work folder, reached through the folder's
// descriptor: what is read and placed, whatever became of its name.
std::vector<std::string> recording_files(const RecordingOutput& output, bool log_listing) {
  std::vector<std::string> files;
  if (!output.held) return files;
  const fs::path folder = output.held->held();
  if (output.chunked) {
    if (log_listing)
      logging::info(kTarget, "Looking for chunks in {} with base name '{}'",
                    logging::quoted(output.held->shown().string()), output.stem + "_");
    for (auto& chunk : list_recording_chunks(folder, output.stem, log_listing)) {
      if (log_listing) logging::info(kTarget, "Found chunk: {}", shown_path(output, chunk.string()));
      files.push_back(chunk.string());
    }
  } else {
    std::error_code ec;
    const fs::path file = folder / (output.stem + ".mp4");
    if (fs::exists(file, ec)) files.push_back(file.string());
  }
  return files;
}

}  // namespace

// A file without its index or without a single whole fragment does not
// play, and one whose picture stops well before its sound is not the
// recording either: neither is ever answered as a recording. The sound is
// compared up to the moment the recording ended (`recorded_seconds` on its
// time line, which each chunk continues from where the one before ended):
// a source that hands over its sound in long blocks has sound past it,
// which is no fault of the picture. A recording without sound has its
// picture held to that moment itself: the last file's picture (a chunk
// before it ends where the muxer cut it) must reach the recorded time
// left after the files before it.
Answer answer_files(const RecordingOutput& output, double recorded_seconds, bool log_listing) {
  Answer answer;
  answer.written = recording_files(output, log_listing);
  double file_starts = 0;
  for (std::size_t i = 0; i < answer.written.size(); ++i) {
    const std::string& file = answer.written[i];
    const bool last = i + 1 == answer.written.size();
    const ffmpeg::Mp4File found = ffmpeg::read_mp4_file(file);
    const double picture = found.picture_end.value_or(0);
    const double until_stop = std::max(0.0, recorded_seconds - file_starts);
    // Where the picture must reach: its sound, up to the stop; with no
    // sound, the stop itself.
    const std::optional<double> reach = found.sound_end ? std::optional(std::min(*found.sound_end, until_stop))
                                        : last          ? std::optional(until_stop)
                                                        : std::nullopt;
    file_starts += picture;
    const std::string name = (output.folder / fs::path(file).filename()).string();
    if (!found.plays) {
      if (log_listing) logging::warn(kTarget, "Left out {}: it does not play", logging::quoted(shown_path(output, file)));
    } else if (reach && *reach - picture > kMaxPictureShortfall) {
      const std::string what =
          found.sound_end ? fmt::format("the picture of {} ends {:.1f} s before its sound ({:.1f} s against {:.1f} s)",
                                        name, *reach - picture, picture, *reach)
                          : fmt::format("the picture of {} ends {:.1f} s before the recording did ({:.1f} s against "
                                        "{:.1f} s recorded)",
                                        name, *reach - picture, picture, *reach);
      if (log_listing) logging::warn(kTarget, "Left out {}", what);
      if (!answer.short_picture) answer.short_picture = what;
    } else {
      answer.files.push_back(file);
    }
  }
  return answer;
}

std::vector<std::string> final_names(const RecordingOutput& output, const std::vector<std::string>& files) {
  std::vector<std::string> out;
  for (const auto& file : files) out.push_back((output.folder / fs::path(file).filename()).string());
  return out;
}

// Every file FFmpeg left in the work folder takes its name in the
// recording's folder by rename, with the mode any new file of the user's
// gets: whatever another user made at that name (a link, a file of theirs
// in a folder that is not sticky) is replaced, never written through, and
// never holds the recording. Once all are in place the work folder goes.
// None when all are; otherwise why not, and the files that could not move
// stay in the work folder, which stays too.
std::optional<std::string> place_recording_files(const RecordingOutput& output) {
  if (!output.held) return std::nullopt;
  std::optional<std::string> failed;
  for (const auto& file : recording_files(output, false)) {
    const std::string name = fs::path(file).filename().string();
    const fs::path target = output.folder / name;
    auto placed = output.held->put_in_place(name, target, {.mode = platform::user_file_mode(), .replace = true,
                                                           .allow_empty = true});
    if (placed) continue;
    logging::error(kTarget, "Could not put {} in place: {}", logging::quoted(target.string()), placed.error());
    if (!failed)
      failed = fmt::format("{} could not take its name: {}; the recording is kept in {}", target.string(),
                           placed.error(), output.held->shown().string());
  }
  // Empty now: the folder goes while its name is still this folder (a
  // folder that still holds a file stays).
  if (!failed) output.held->remove_if_empty();
  return failed;
}

void emit_stopped(const shell::App& app, const std::vector<std::string>& files) {
  nlohmann::ordered_json payload = nlohmann::ordered_json::array();
  for (const auto& f : files) payload.push_back(f);
  (void)app.emit(std::string(kStoppedEvent), payload);
}

namespace {

runtime::Result<fs::path> recording_folder(const shell::App& app, const std::string& output_dir) {
  if (output_dir.empty()) {
    auto data = app.path().app_data_dir();
    if (!data) return runtime::Err(data.error());
    return *data / "recordings";
  }
  // A line feed or another control character in a folder name breaks every
  // list that names the files later (the chunk merge refuses them).
  if (has_control_character(output_dir))
    return runtime::Err("Invalid output directory: " + logging::quoted(output_dir));
  std::error_code ec;
  fs::path folder = fs::absolute(fs::path(output_dir), ec);
  if (ec) return runtime::Err("Failed to create output directory: " + ec.message());
  return folder.lexically_normal();
}

}  // namespace

runtime::Result<std::string> start_screen_capture(const shell::App& app, std::shared_ptr<ScreenCaptureState> state,
                                                  ffmpeg::ToolContext ctx, RecordingConfig config) {
  logging::info(kTarget, "Starting screen capture with config: {}", recording_config_debug(config));
  const ScreenCaptureSettings& settings = state->settings;
  if (wayland_session()) return runtime::Err(std::string(kWaylandUnsupported));
  if (config.fps < 1 || config.fps > kMaxFps)
    return runtime::Err(fmt::format("Invalid frame rate: {} (1 to {} frames per second)", config.fps, kMaxFps));
  const std::string display = settings.display.empty() ? env_or_empty("DISPLAY") : settings.display;
  if (display.empty()) return runtime::Err(std::string("No X display to record: DISPLAY is not set"));

  // The test and the store are one step: the cell stays locked from here
  // until the child is stored or the start has failed.
  auto child_cell = state->ffmpeg_child.lock();
  if (!child_cell) return runtime::Err(child_cell.error());
  if (auto& held = **child_cell) {
    // One that lost its picture is finishing its files: it is no
    // recording any more (the status says so), so it is let finish.
    if (!held->process.exited() && held->failure() && !held->process.wait_for(settings.quit_wait)) {
      held->process.kill_tree();
      (void)held->process.wait_for(std::chrono::seconds(5));
    }
    if (!held->process.exited()) return runtime::Err(std::string("Already recording"));
    logging::warn(kTarget, "The previous FFmpeg had exited by itself: {}", held->tail->last_line());
    if (auto left = place_recording_files(held->output)) logging::error(kTarget, "The previous recording: {}", *left);
    held.reset();
  }

  auto folder = recording_folder(app, config.output_dir);
  if (!folder) return runtime::Err(folder.error());
  std::error_code ec = platform::make_folders(*folder, platform::kUserFolderMode);
  if (ec || !fs::is_directory(*folder)) {
    if (!ec) ec = std::make_error_code(std::errc::not_a_directory);
    return runtime::Err("Failed to create output directory: " + ec.message());
  }

  RecordingOutput output;
  output.folder = *folder;
  output.stem = "recording_" + local_timestamp();
  output.chunked = config.chunk_duration_seconds != 0;
  const fs::path out_path = *folder / (output.stem + (output.chunked ? "_%03d.mp4" : ".mp4"));
  output.output_path = out_path.string();
  logging::info(kTarget, "Output path: {}", logging::quoted(output.output_path));
  // FFmpeg writes in a private folder beside the recording's names. Once
  // the recording runs it is kept whatever happens to this program (a
  // crash, an exit without a stop): it holds the recording until the files
  // take their names. A start that fails removes it.
  auto work = platform::WorkFolder::beside(*folder / (output.stem + ".mp4"));
  if (!work) return runtime::Err("Failed to create output directory: " + work.error());
  output.held = std::make_shared<platform::WorkFolder>(std::move(*work));

  // FFmpeg holds the work folder itself (handed at `kWorkFolderFd`) and
  // opens every file, each new chunk included, through it: never by the
  // folder's name, and never through a descriptor of ours, whose names end
  // with this program while FFmpeg may still finish its files. An absolute
  // path: never an option or another protocol. For chunks, only the
  // number added at the end is a pattern of the segment muxer.
  using platform::WorkFolder;
  const std::string output_arg =
      output.chunked ? escape_segment_pattern(WorkFolder::handed_file(kWorkFolderFd, output.stem).string()) + "_%03d.mp4"
                     : WorkFolder::handed_file(kWorkFolderFd, output.stem + ".mp4").string();

  std::string monitor;
  if (config.record_system_audio) {
    auto found = default_monitor_source(settings.sound_server_wait);
    if (!found) return runtime::Err("System sound cannot be recorded: " + found.error());
    monitor = *found;
  }

  // A cell that a failed task left poisoned would refuse the store below:
  // refuse before anything runs.
  if (state->active_config.poisoned() || state->started_at.poisoned() || state->output_paths.poisoned())
    return runtime::Err(std::string(kPoisonedLock));

  const fs::path program = ffmpeg::resolve_ffmpeg_path(ctx);
  logging::info(kTarget, "FFmpeg path: {}", logging::quoted(program.string()));
  // The recording's time line starts now: FFmpeg is started right after.
  const double wall_clock_origin =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  auto args = build_screen_capture_args(config, output_arg, display, monitor, wall_clock_origin);
  // Statistics lines tell when FFmpeg has opened its inputs and started,
  // and at a stop, when its picture has caught up: often enough that the
  // stop waits no longer than it must.
  args.insert(args.begin() + 4, {"-stats", "-stats_period", "0.1"});
  logging::info(kTarget, "FFmpeg args: {}", logging::quoted_list(args));

  // What FFmpeg calls each input when it fails (the addresses the
  // arguments give it).
  std::vector<RecordedInput> inputs{{display, "[x11grab", "the screen", "its size or the display changed"}};
  const std::string sound_gone = "the sound server or its source went away";
  const std::string pulse(kPulseTag);
  if (config.record_microphone) inputs.push_back({"default", pulse, "the microphone", sound_gone});
  if (!monitor.empty()) inputs.push_back({monitor, pulse, "the system sound", sound_gone});
  auto tail = std::make_shared<OutputTail>(std::move(inputs));
  platform::SpawnOptions options;
  options.stdin_mode = platform::StdinMode::Pipe;
  options.carriage_return_ends_line = true;
  options.capture_limit = 0;
  options.max_line_bytes = 4096;
  options.on_stderr_line = [tail](std::string_view line) { tail->add(line); };
  options.on_stdout_line = [tail](std::string_view line) { tail->add(line); };
  options.handed_fd = {output.held->descriptor(), kWorkFolderFd};
  std::vector<std::string> argv{program.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  auto process = platform::Process::spawn(argv, std::move(options));
  if (!process) return runtime::Err("Failed to start FFmpeg: " + platform::start_failure_reason(process.error(), program.string()));
  const Clock::time_point started_at = Clock::now();
  logging::info(kTarget, "FFmpeg process started with PID: {}", process->pid());

  // An FFmpeg that cannot open the display, the sound server or the output
  // ends within moments; one that says it is ready ("Press [q] to stop",
  // printed once its inputs and output are open) is recording.
  {
    const auto deadline = Clock::now() + settings.start_wait;
    std::unique_lock lock(tail->mutex);
    while (!tail->ready && !process->exited() && Clock::now() < deadline)
      tail->changed.wait_for(lock, std::chrono::milliseconds(20));
  }
  bool started = false;
  {
    std::lock_guard lock(tail->mutex);
    started = tail->ready;
  }
  if (!started && process->exited()) {
    auto status = process->wait_for(std::chrono::seconds(5));
    // A signal (the file-size limit's, a crash) left FFmpeg no word of
    // its own: its last line is about something else.
    std::string reason = status && status->signalled() ? std::string() : tail->last_line();
    if (reason.empty()) reason = status ? "FFmpeg ended by " + status->describe() : "FFmpeg ended";
    logging::error(kTarget, "FFmpeg ended at once: {}", reason);
    return runtime::Err("Failed to start FFmpeg: " + reason);
  }

  auto child = std::make_unique<RecordingChild>(std::move(*process), tail, started_at, config.fps, settings, output,
                                                app.core());
  {
    auto cell = state->active_config.lock();
    if (!cell) return runtime::Err(cell.error());  // `child` ends with its tree
    **cell = config;
  }
  {
    auto cell = state->started_at.lock();
    if (!cell) return runtime::Err(cell.error());
    **cell = started_at;
  }
  {
    auto cell = state->output_paths.lock();
    if (!cell) return runtime::Err(cell.error());
    **cell = output;
  }
  **child_cell = std::move(child);
  output.held->keep();
  (void)app.emit(std::string(kStartedEvent), nlohmann::ordered_json(output.output_path));
  return output.output_path;
}

runtime::Result<std::vector<std::string>> stop_screen_capture(const shell::App& app,
                                                              std::shared_ptr<ScreenCaptureState> state) {
  logging::info(kTarget, "Stopping screen capture");
  // The recording runs to this moment: what FFmpeg writes while it
  // finishes its files is more than was asked, never missing.
  const Clock::time_point stop_asked = Clock::now();
  Finish finish;
  std::string last_words;
  std::optional<std::string> ended_early;
  std::optional<std::string> trouble;  // a write that failed while FFmpeg finished its files
  std::optional<std::string> stalled;  // FFmpeg had stalled when the stop came
  RecordingChild::AtStop at_stop;
  double recorded_seconds = 0;
  std::unique_ptr<RecordingChild> child;
  {
    auto cell = state->ffmpeg_child.lock();
    if (!cell) return runtime::Err(cell.error());
    child = std::move(**cell);
    if (!child) return runtime::Err(std::string("Not recording"));
    // The cell stays locked through the wait: a start or a status query
    // meanwhile waits for it.
    at_stop = child->begin_stop();
    finish = finish_child(*child, state->settings, stop_asked);
    last_words = child->tail->last_line();
    const std::optional<Trouble> reported = child->tail->first_trouble();
    if (reported) trouble = trouble_text(*reported, child->started_at);
    if (finish.stall) stalled = trouble_text(*finish.stall, child->started_at);
    ended_early = child->failure();
    // An FFmpeg that had ended before the stop, unseen by the watcher.
    if (!ended_early && at_stop.ended_before)
      ended_early = early_end_text(reported, finish.status, last_words, child->started_at,
                                   child->ended_at().value_or(finish.asked_at));
    const auto recorded_until = at_stop.ended_before ? child->ended_at().value_or(finish.asked_at) : stop_asked;
    recorded_seconds = seconds_between(child->started_at, recorded_until);
  }
  child.reset();  // its watcher ends with it, outside the lock
  std::optional<RecordingOutput> output;
  {
    auto cell = state->output_paths.lock();
    if (!cell) return runtime::Err(cell.error());
    output = **cell;
  }
  const Answer answer = output ? answer_files(*output, recorded_seconds, true) : Answer{};
  const std::optional<std::string> not_placed = output ? place_recording_files(*output) : std::nullopt;
  const std::vector<std::string> files = output ? final_names(*output, answer.files) : std::vector<std::string>{};
  std::optional<std::string> failure;
  if (not_placed) {
    failure = "The recording failed: " + *not_placed;
  } else if (ended_early) {
    failure = "The recording failed: " + *ended_early;
  } else if (trouble) {
    failure = "The recording failed: " + *trouble;
  } else if (answer.short_picture) {
    failure = "The recording failed: " + *answer.short_picture;
  } else if (output && answer.written.empty() && finish.clean()) {
    // FFmpeg wrote them, and they were removed (or the folder replaced).
    failure = fmt::format("The recording failed: {} no longer in {}",
                          output->chunked ? "its files are" : "its file is", output->folder.string());
  } else if (files.empty() && (!answer.written.empty() || !finish.clean())) {
    std::string reason;
    if (!finish.status) {
      reason = fmt::format("FFmpeg did not finish its files within {} s of being asked and was ended",
                           std::chrono::duration_cast<std::chrono::seconds>(state->settings.quit_wait).count());
    } else if (!finish.status->success()) {
      reason = last_words.empty() ? "FFmpeg ended with " + finish.status->describe() : last_words;
    } else {
      reason = "the files FFmpeg left do not play";
    }
    failure = "The recording failed: " + reason;
  } else if (stalled) {
    // What it wrote plays, and ends where FFmpeg stopped moving, short of
    // the stop.
    failure = "The recording failed: " + *stalled;
  }
  if (failure) logging::error(kTarget, "{}", *failure);
  {
    auto cell = state->active_config.lock();
    if (!cell) return runtime::Err(cell.error());
    (*cell)->reset();
  }
  {
    auto cell = state->started_at.lock();
    if (!cell) return runtime::Err(cell.error());
    (*cell)->reset();
  }
  logging::info(kTarget, "Recording stopped, output files: {}", logging::quoted_list(files));
  // A recording that ended by itself has told the windows already.
  if (!at_stop.announced) emit_stopped(app, files);
  if (failure) return runtime::Err(*failure);
  return files;
}

runtime::Result<ScreenCaptureStatus> get_screen_capture_status(std::shared_ptr<ScreenCaptureState> state) {
  ScreenCaptureStatus status;
  std::optional<Clock::time_point> ended_at;
  bool held_child = false;
  {
    auto cell = state->ffmpeg_child.lock();
    if (!cell) return runtime::Err(cell.error());
    // A held FFmpeg that has exited by itself records nothing any more,
    // and its duration is the time it ran.
    held_child = static_cast<bool>(**cell);
    if (**cell) {
      ended_at = (**cell)->ended_at();
      status.is_recording = !ended_at && !(**cell)->process.exited();
      if (!status.is_recording && !ended_at) ended_at = (**cell)->note_ended(Clock::now());
    }
  }
  {
    auto cell = state->started_at.lock();
    if (!cell) return runtime::Err(cell.error());
    if (**cell) {
      const auto elapsed = ended_at.value_or(Clock::now()) - ***cell;
      status.duration_seconds =
          elapsed.count() > 0 ? static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count())
                              : 0;
    }
  }
  std::optional<RecordingOutput> output;
  {
    auto cell = state->output_paths.lock();
    if (!cell) return runtime::Err(cell.error());
    output = **cell;
  }
  if (output) {
    status.output_path = output->output_path;
    // Where the files are: in the work folder (found through its
    // descriptor, named by its name) while FFmpeg writes them and until
    // they take their names, at their names once the recording ended.
    const std::vector<std::string> in_work = recording_files(*output, false);
    if (held_child || !in_work.empty()) {
      status.chunk_count = output->chunked ? static_cast<std::uint32_t>(in_work.size()) : 1;
      status.current_chunk_path = in_work.empty() ? output->output_path : shown_path(*output, in_work.back());
    } else if (output->chunked) {
      const auto chunks = list_recording_chunks(output->folder, output->stem);
      status.chunk_count = static_cast<std::uint32_t>(chunks.size());
      status.current_chunk_path = chunks.empty() ? output->output_path : chunks.back().string();
    } else {
      status.chunk_count = 1;
      status.current_chunk_path = output->output_path;
    }
  }
  return status;
}

void finish_recording_at_exit(const shell::App& app) {
  auto state = app.try_state<ScreenCaptureState>();
  if (!state) return;
  auto cell = state->ffmpeg_child.lock();
  if (!cell) return;
  std::unique_ptr<RecordingChild> child = std::move(**cell);
  if (!child) return;
  logging::info(kTarget, "Finishing the recording still running at exit");
  (void)child->begin_stop();
  finish_child(*child, state->settings, Clock::now());
  if (auto left = place_recording_files(child->output)) logging::error(kTarget, "The recording at exit: {}", *left);
}

}  // namespace app_core::screen_capture
