// The FFmpeg screen recorder: the desktop (x11grab of the X display), the
// microphone (PulseAudio's "default" source, PipeWire through its PulseAudio
// server) and the system's sound (the monitor source of the default output),
// into one MP4 file or numbered MP4 chunks.
//
// One recording at a time. Start runs FFmpeg in a process group of its own
// with a pipe on its standard input, notes the start time at once, and waits
// only until FFmpeg says its inputs and output are open or exits; an FFmpeg
// that exits is a failed start. Stop writes "q" so FFmpeg finishes its files,
// waits up to ten seconds and then kills the whole tree; it answers the
// files written that play, in playing order, and a failure when none does.
// A recording that FFmpeg ends or cuts before the stop (a full disk, the
// file-size limit, the sound server or the display gone or hung) ends there, with
// the stopped event, and its stop answers the cause. The files are
// fragmented MP4, so even a killed FFmpeg leaves files that play. A recording still running when the application exits is finished
// the same way.
//
// The state's four cells each have their own lock (see cell.h); no command
// holds two at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_core/ffmpeg/context.h"
#include "app_core/screen_capture/cell.h"
#include "app_core/screen_capture/records.h"
#include "platform/work_folder.h"
#include "runtime/result.h"

namespace shell {
class App;
}

namespace app_core::screen_capture {

inline constexpr std::string_view kStartedEvent = "screen-capture:started";
inline constexpr std::string_view kStoppedEvent = "screen-capture:stopped";
inline constexpr std::string_view kWaylandUnsupported =
    "Screen recording of a Wayland session is not supported yet";

// Zero or empty means the default throughout.
struct ScreenCaptureSettings {
  // The X display to record; empty: $DISPLAY.
  std::string display;
  // After "q", how long FFmpeg may take to finish its files before the
  // tree is killed, and how often it is looked at meanwhile.
  std::chrono::milliseconds quit_wait{std::chrono::seconds(10)};
  std::chrono::milliseconds poll_interval{200};
  // How long start waits for FFmpeg to open its inputs and output. An
  // FFmpeg still running without saying so by then counts as started.
  std::chrono::milliseconds start_wait{std::chrono::seconds(8)};
  // Before "q", how long FFmpeg may take to write what it has captured up to
  // the stop (a sound source that delivers seconds at once holds the
  // picture back in FFmpeg's queue, which "q" drops).
  std::chrono::milliseconds catch_up_wait{std::chrono::seconds(3)};
  // While recording, how long FFmpeg may go without a new frame before
  // the recording counts as stalled and is ended: an input that stopped
  // answering without going away (a sound server that hangs) holds FFmpeg
  // back without a word. Far above the pauses of a sound source that hands
  // over two seconds at once, or of a loaded machine.
  std::chrono::milliseconds stall_wait{std::chrono::seconds(15)};
  // The sound-server query for the default output's name.
  std::chrono::milliseconds sound_server_wait{std::chrono::seconds(5)};
};

// The running FFmpeg: the process (its group, its stdin pipe) and the tail
// of what it printed. Defined in the .cpp.
struct RecordingChild;

// Where the recording's files are: what start answered, and how the files
// FFmpeg writes are named, so they are found by name and not by pattern
// matching on the answered text.
// Where a recording goes. FFmpeg writes only inside `held`, a private
// folder beside the final names (`platform::WorkFolder`: another user can
// plant no name in it), which it holds open itself and enters only through
// its own descriptor; ours are read and moved through ours. The files take
// their names in `folder` by rename when the recording ends
// (`place_recording_files`).
struct RecordingOutput {
  std::string output_path;        // the path start answered (the pattern when chunked)
  std::filesystem::path folder;
  std::string stem;               // "recording_20260116_143005"
  bool chunked = false;
  std::shared_ptr<platform::WorkFolder> held;  // where FFmpeg writes; kept once recording
};

struct ScreenCaptureState {
  ScreenCaptureState();
  ~ScreenCaptureState();
  static std::shared_ptr<ScreenCaptureState> make() { return std::make_shared<ScreenCaptureState>(); }

  ScreenCaptureSettings settings;

  Cell<std::unique_ptr<RecordingChild>> ffmpeg_child;
  Cell<std::optional<RecordingConfig>> active_config;
  // The last recording's files; kept after stop until the next start.
  Cell<std::optional<RecordingOutput>> output_paths;
  Cell<std::optional<std::chrono::steady_clock::time_point>> started_at;
};

// Command "start_screen_capture": argument `config`; answers the output path.
runtime::Result<std::string> start_screen_capture(const shell::App& app,
                                                  std::shared_ptr<ScreenCaptureState> state,
                                                  ffmpeg::ToolContext ctx, RecordingConfig config);
// Command "stop_screen_capture": answers the recording's files in order.
runtime::Result<std::vector<std::string>> stop_screen_capture(const shell::App& app,
                                                              std::shared_ptr<ScreenCaptureState> state);
// Command "get_screen_capture_status".
runtime::Result<ScreenCaptureStatus> get_screen_capture_status(std::shared_ptr<ScreenCaptureState> state);

// The exit handling: a recording still running is stopped as the stop
// command would (its files finished), without events. Never fails.
void finish_recording_at_exit(const shell::App& app);

// ---- naming of the files ----

// The number of a chunk named exactly `stem` + "_" + digits + ".mp4".
std::optional<std::uint64_t> chunk_number(std::string_view file_name, std::string_view stem);
// The chunks of `stem` in `folder`, by number (…_999 before …_1000). With
// `log_entries` the name of every entry listed is logged ("Checking file:
// {}"), as the stop does.
std::vector<std::filesystem::path> list_recording_chunks(const std::filesystem::path& folder,
                                                         std::string_view stem, bool log_entries = false);
// `text` for FFmpeg's segment muxer: every "%" doubled, so only the chunk
// number's "%03d" added after it is a pattern.
std::string escape_segment_pattern(std::string_view text);

// Whether an MP4 file has what a player needs: its whole index and at
// least one whole fragment (or, unfragmented, its data). What stop answers.
bool recording_plays(const std::filesystem::path& path);

// A byte below 0x20 or DEL: no path of a recording may hold one.
bool has_control_character(std::string_view text);

// The single-line debug text of a configuration, as the start's log shows it.
std::string recording_config_debug(const RecordingConfig& config);

// The name of the default output's monitor source ("<sink>.monitor"),
// asked from the sound server; an error text saying why there is none.
runtime::Result<std::string> default_monitor_source(std::chrono::milliseconds wait);

}  // namespace app_core::screen_capture
