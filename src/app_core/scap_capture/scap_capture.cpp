#include "app_core/scap_capture/scap_capture.h"

#include <string>

namespace app_core::scap_capture {

runtime::Result<void> scap_get_targets() { return runtime::Err(std::string(kUnsupported)); }

runtime::Result<void> scap_start_recording(std::shared_ptr<ScapCaptureState>, ScapRecordingConfig) {
  return runtime::Err(std::string(kUnsupported));
}

runtime::Result<void> scap_stop_recording(std::shared_ptr<ScapCaptureState>) {
  return runtime::Err(std::string(kUnsupported));
}

}  // namespace app_core::scap_capture
