// Records of the second capture engine's audio recording (snake_case). On
// this platform the start command reads the config and then fails with
// `kUnsupported`; the status is always idle (`ScapAudioRecordingStatus{}`).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "records/record.h"

namespace app_core::scap_audio_capture {

inline constexpr std::string_view kUnsupported =
    "Audio recording via scap is only supported on macOS yet";

// Both keys may be left out and take the defaults below; null is refused.
struct ScapAudioConfig {
  bool record_microphone = true;
  std::string output_dir;
};
VELM_RECORD(ScapAudioConfig,
            field(&ScapAudioConfig::record_microphone, "record_microphone").with_default(),
            field(&ScapAudioConfig::output_dir, "output_dir").with_default());

struct ScapAudioRecordingStatus {
  bool is_recording = false;
  std::optional<std::string> output_path;
  uint64_t duration_seconds = 0;
};
VELM_RECORD(ScapAudioRecordingStatus,
            field(&ScapAudioRecordingStatus::is_recording, "is_recording"),
            field(&ScapAudioRecordingStatus::output_path, "output_path"),
            field(&ScapAudioRecordingStatus::duration_seconds, "duration_seconds"));

}  // namespace app_core::scap_audio_capture
