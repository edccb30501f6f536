/*
 * Turns a recording's settings into one ordered list of FFmpeg arguments: inputs first, then the
 * audio mix, the encoders, the chunking options and last the output path. Nothing is run here. The
 * order carries meaning, since FFmpeg applies options to the input or output that follows them and
 * numbers inputs as they appear.
 */
#include "app_core/ffmpeg/screen_capture_args.h"

#include <cstdlib>

#include "app_core/ffmpeg/args.h"

namespace app_core::ffmpeg {

std::vector<std::string> build_screen_capture_args(const screen_capture::RecordingConfig& config,
                                                   const std::filesystem::path& output,
                                                   std::string_view display,
                                                   std::string_view system_audio_source) {
  std::string screen(display);
  if (screen.empty()) {
    const char* env = std::getenv("DISPLAY");
    // A DISPLAY that is set but empty counts as unset.
    screen = (env && *env) ? env : ":0";
  }
  std::string preset = "veryfast", crf = "23";
  // Any other quality text keeps veryfast and 23. The comma puts both assignments under the one
  // if; a lower crf means better quality and larger files.
  if (config.quality == "high") preset = "fast", crf = "18";
  if (config.quality == "low") preset = "ultrafast", crf = "28";

  std::vector<std::string> args{"-y", "-hide_banner", "-loglevel", "warning",
                                "-f", "x11grab", "-framerate", std::to_string(config.fps),
                                "-i", screen};
  // Must stay between the screen and the system source, because the mix below addresses inputs by
  // position.
  if (config.record_microphone) args.insert(args.end(), {"-f", "pulse", "-i", "default"});
  // Without a source name the request is dropped and the recording goes on without system sound.
  const bool system_audio = config.record_system_audio && !system_audio_source.empty();
  if (system_audio) args.insert(args.end(), {"-f", "pulse", "-i", std::string(system_audio_source)});
  if (config.record_microphone && system_audio) {
    // Input 1 is the microphone, input 2 the system's sound.
    args.insert(args.end(), {"-filter_complex", "[1:a][2:a]amix=inputs=2:duration=longest[aout]", "-map",
                             "0:v", "-map", "[aout]"});
  }
  // x11grab gives BGR pixels; 4:2:0 keeps the file playable everywhere.
  args.insert(args.end(), {"-c:v", "libx264", "-preset", preset, "-crf", crf, "-pix_fmt", "yuv420p"});
  // The segment muxer cuts only at a key frame; libx264 puts one every 250
  // frames (25 s at 10 fps), so chunks would be far longer than asked.
  if (config.chunk_duration_seconds != 0)
    args.insert(args.end(), {"-force_key_frames",
                             "expr:gte(t,n_forced*" + std::to_string(config.chunk_duration_seconds) + ")"});
  if (config.record_microphone || system_audio) args.insert(args.end(), {"-c:a", "aac", "-b:a", "128k"});
  // With 60, key frames are forced at 0, 60, 120 s and so on, and the muxer cuts there, so both
  // options must use the same number.
  if (config.chunk_duration_seconds != 0)
    args.insert(args.end(), {"-f", "segment", "-segment_time",
                             std::to_string(config.chunk_duration_seconds), "-segment_format", "mp4",
                             "-reset_timestamps", "1"});
  args.push_back(format_path_for_ffmpeg(output.string()));
  return adapt_ffmpeg_args(std::move(args));
}

}  // namespace app_core::ffmpeg
