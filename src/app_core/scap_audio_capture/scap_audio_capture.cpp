#include "app_core/scap_audio_capture/scap_audio_capture.h"

#include <string>

namespace app_core::scap_audio_capture {

runtime::Result<void> scap_start_audio_recording(std::shared_ptr<ScapAudioCaptureState>, ScapAudioConfig) {
  return runtime::Err(std::string(kUnsupported));
}

runtime::Result<void> scap_stop_audio_recording(std::shared_ptr<ScapAudioCaptureState>) {
  return runtime::Err(std::string(kUnsupported));
}

}  // namespace app_core::scap_audio_capture
