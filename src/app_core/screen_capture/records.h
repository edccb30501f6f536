// Records of the FFmpeg screen capture (snake_case): the `config` argument of
// `start_screen_capture` and the result of `get_screen_capture_status`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "records/record.h"

namespace app_core::screen_capture {

// Every key may be left out (object form) or left off the end (array form)
// and then takes the value of `recording_config_default`; null is refused.
struct RecordingConfig {
  std::string output_dir;              // empty: "recordings" in app data
  bool record_microphone = true;
  bool record_system_audio = false;    // adds the default output's monitor as a sound input
  uint32_t chunk_duration_seconds = 300;  // 0: one file
  std::string quality = "medium";      // "high" and "low" are recognised
  uint32_t fps = 30;
};
VELM_RECORD(RecordingConfig, field(&RecordingConfig::output_dir, "output_dir").with_default(),
            field(&RecordingConfig::record_microphone, "record_microphone").with_default(),
            field(&RecordingConfig::record_system_audio, "record_system_audio").with_default(),
            field(&RecordingConfig::chunk_duration_seconds, "chunk_duration_seconds")
                .with_default(),
            field(&RecordingConfig::quality, "quality").with_default(),
            field(&RecordingConfig::fps, "fps").with_default());

RecordingConfig recording_config_default();

struct ScreenCaptureStatus {
  bool is_recording = false;
  std::optional<std::string> output_path;         // first path of the output list
  uint64_t duration_seconds = 0;
  uint32_t chunk_count = 0;
  std::optional<std::string> current_chunk_path;  // last path of the output list
};
VELM_RECORD(ScreenCaptureStatus, field(&ScreenCaptureStatus::is_recording, "is_recording"),
            field(&ScreenCaptureStatus::output_path, "output_path"),
            field(&ScreenCaptureStatus::duration_seconds, "duration_seconds"),
            field(&ScreenCaptureStatus::chunk_count, "chunk_count"),
            field(&ScreenCaptureStatus::current_chunk_path, "current_chunk_path"));

}  // namespace app_core::screen_capture
