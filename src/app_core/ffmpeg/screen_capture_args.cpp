#include "app_core/ffmpeg/screen_capture_args.h"

#include <cstdlib>

#include "app_core/ffmpeg/args.h"

namespace app_core::ffmpeg {

std::vector<std::string> build_screen_capture_args(const screen_capture::RecordingConfig& config,
                                                   const std::filesystem::path& output,
                                                   std::string_view display) {
  std::string screen(display);
  if (screen.empty()) {
    const char* env = std::getenv("DISPLAY");
    screen = (env && *env) ? env : ":0";
  }
  std::string preset = "veryfast", crf = "23";
  if (config.quality == "high") preset = "fast", crf = "18";
  if (config.quality == "low") preset = "ultrafast", crf = "28";

  std::vector<std::string> args{"-y", "-hide_banner", "-loglevel", "warning",
                                "-f", "x11grab", "-framerate", std::to_string(config.fps),
                                "-i", screen};
  if (config.record_microphone) args.insert(args.end(), {"-f", "pulse", "-i", "default"});
  // x11grab gives BGR pixels; 4:2:0 keeps the file playable everywhere.
  args.insert(args.end(), {"-c:v", "libx264", "-preset", preset, "-crf", crf, "-pix_fmt", "yuv420p"});
  if (config.record_microphone) args.insert(args.end(), {"-c:a", "aac", "-b:a", "128k"});
  if (config.chunk_duration_seconds != 0)
    args.insert(args.end(), {"-f", "segment", "-segment_time",
                             std::to_string(config.chunk_duration_seconds), "-segment_format", "mp4",
                             "-reset_timestamps", "1"});
  args.push_back(format_path_for_ffmpeg(output.string()));
  return adapt_ffmpeg_args(std::move(args));
}

}  // namespace app_core::ffmpeg
