// Records of the second capture engine's screen recording (snake_case). On
// this platform the commands read the config and then report the engine as
// unsupported; the status is always idle (`ScapRecordingStatus{}`).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "records/record.h"

namespace app_core::scap_capture {

inline constexpr std::string_view kUnsupported =
    "Screen capture is not supported on this platform yet (scap compatibility issue)";

// Every key may be left out and takes the default below; null is accepted
// only by the two optional keys.
struct ScapRecordingConfig {
  std::optional<uint32_t> target_id;
  std::string target_type = "display";
  bool record_microphone = true;
  uint32_t fps = 30;
  std::string resolution = "1080p";
  bool show_cursor = true;
  std::string output_dir;
  std::optional<std::array<double, 4>> crop_area;  // exactly four numbers
};
VELM_RECORD(ScapRecordingConfig,
            field(&ScapRecordingConfig::target_id, "target_id").with_default(),
            field(&ScapRecordingConfig::target_type, "target_type").with_default(),
            field(&ScapRecordingConfig::record_microphone, "record_microphone").with_default(),
            field(&ScapRecordingConfig::fps, "fps").with_default(),
            field(&ScapRecordingConfig::resolution, "resolution").with_default(),
            field(&ScapRecordingConfig::show_cursor, "show_cursor").with_default(),
            field(&ScapRecordingConfig::output_dir, "output_dir").with_default(),
            field(&ScapRecordingConfig::crop_area, "crop_area").with_default());

struct ScapRecordingStatus {
  bool is_recording = false;
  std::optional<std::string> output_path;
  uint64_t duration_seconds = 0;
  uint64_t frame_count = 0;
  std::optional<std::string> target_name;
};
VELM_RECORD(ScapRecordingStatus, field(&ScapRecordingStatus::is_recording, "is_recording"),
            field(&ScapRecordingStatus::output_path, "output_path"),
            field(&ScapRecordingStatus::duration_seconds, "duration_seconds"),
            field(&ScapRecordingStatus::frame_count, "frame_count"),
            field(&ScapRecordingStatus::target_name, "target_name"));

}  // namespace app_core::scap_capture
