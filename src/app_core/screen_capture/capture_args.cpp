#include "app_core/screen_capture/capture_args.h"

#include <chrono>
#include <cstdlib>

#include <fmt/format.h>

#include "app_core/ffmpeg/args.h"

namespace app_core::screen_capture {

namespace {

// Packets an input may queue while FFmpeg works on another input: enough
// for a sound source that delivers seconds at once without the screen
// grabber stalling (and frames being duplicated) meanwhile.
constexpr std::string_view kQueuePackets = "1024";
// PulseAudio delivers what it captured in fragments of this many bytes
// (20 ms of 48 kHz stereo 16-bit sound) instead of its default of seconds.
constexpr std::string_view kPulseFragmentBytes = "3840";

void add_pulse_input(std::vector<std::string>& args, std::string source) {
  args.insert(args.end(), {"-thread_queue_size", std::string(kQueuePackets), "-f", "pulse", "-fragment_size",
                           std::string(kPulseFragmentBytes), "-i", std::move(source)});
}

}  // namespace

std::vector<std::string> build_screen_capture_args(const RecordingConfig& config,
                                                   const std::filesystem::path& output,
                                                   std::string_view display,
                                                   std::string_view system_audio_source,
                                                   std::optional<double> wall_clock_origin) {
  std::string screen(display);
  if (screen.empty()) {
    const char* env = std::getenv("DISPLAY");
    screen = (env && *env) ? env : ":0";
  }
  std::string preset = "veryfast", crf = "23";
  if (config.quality == "high") preset = "fast", crf = "18";
  if (config.quality == "low") preset = "ultrafast", crf = "28";
  const bool system_audio = config.record_system_audio && !system_audio_source.empty();
  const int audio_inputs = (config.record_microphone ? 1 : 0) + (system_audio ? 1 : 0);

  // "info" shows "Press [q] to stop", the sign that every input is open.
  std::vector<std::string> args{"-y", "-hide_banner", "-loglevel", "info", "-copyts"};
  args.insert(args.end(), {"-thread_queue_size", std::string(kQueuePackets), "-f", "x11grab", "-framerate",
                           std::to_string(config.fps), "-i", screen});
  if (config.record_microphone) add_pulse_input(args, "default");
  if (system_audio) add_pulse_input(args, std::string(system_audio_source));
  // One time line from the moment FFmpeg started. A sound input is placed
  // by the time stamp of its first packet and runs on by its own samples
  // from there: PulseAudio stamps a packet with the time it arrived less a
  // latency that a source handing over seconds at once reports late, or
  // not at all, so the stamps of later packets jump back and forth by up
  // to a block, and stretching the sound to them pads and cuts it at
  // random. A first stamp before the start (such a late latency) counts as
  // the start. The start is padded with silence (from 0, so the sound
  // starts with the recording); two inputs are mixed at their own levels
  // for as long as either lasts.
  const double origin_seconds = wall_clock_origin.value_or(
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count());
  const std::string origin = fmt::format("{:.6f}", origin_seconds);
  std::string graph = "[0:v]setpts=PTS-" + origin + "/TB[vout]";
  if (audio_inputs > 0) {
    for (int i = 1; i <= audio_inputs; ++i)
      graph += fmt::format(";[{0}:a]asetpts=N/SR/TB+max(STARTPTS-{1}/TB\\,0),aresample=async=1:first_pts=0[a{0}]",
                           i, origin);
    if (audio_inputs == 2) {
      graph += ";[a1][a2]amix=inputs=2:duration=longest:dropout_transition=0:normalize=0[aout]";
    } else {
      graph += ";[a1]anull[aout]";
    }
  }
  args.insert(args.end(), {"-filter_complex", graph, "-map", "[vout]"});
  if (audio_inputs > 0) args.insert(args.end(), {"-map", "[aout]"});
  // x11grab gives BGR pixels; 4:2:0 keeps the file playable everywhere.
  args.insert(args.end(), {"-c:v", "libx264", "-preset", preset, "-crf", crf, "-pix_fmt", "yuv420p"});
  // The segment muxer cuts only at a key frame; libx264 puts one every 250
  // frames (25 s at 10 fps), so chunks would be far longer than asked.
  if (config.chunk_duration_seconds != 0)
    args.insert(args.end(), {"-force_key_frames",
                             "expr:gte(t,n_forced*" + std::to_string(config.chunk_duration_seconds) + ")"});
  if (audio_inputs > 0) args.insert(args.end(), {"-c:a", "aac", "-b:a", "128k"});
  if (config.chunk_duration_seconds != 0) {
    args.insert(args.end(), {"-f", "segment", "-segment_time", std::to_string(config.chunk_duration_seconds),
                             "-segment_format", "mp4", "-segment_format_options",
                             fmt::format("movflags={}:frag_duration={}:flush_packets=1", kFragmentedMp4Flags,
                                         kFragmentMicroseconds),
                             "-reset_timestamps", "1"});
  } else {
    args.insert(args.end(), {"-movflags", std::string(kFragmentedMp4Flags), "-frag_duration",
                             std::string(kFragmentMicroseconds), "-flush_packets", "1"});
  }
  args.push_back(ffmpeg::format_path_for_ffmpeg(output.string()));
  return ffmpeg::adapt_ffmpeg_args(std::move(args));
}

}  // namespace app_core::screen_capture
