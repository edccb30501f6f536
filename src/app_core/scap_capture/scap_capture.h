// The native screen-capture commands. The system capture they stand for has
// no counterpart on this platform: each reads its arguments as the
// interface sends them and then fails with `kUnsupported`; the interface
// sees `scap_is_supported` false and uses the FFmpeg recorder instead.
#pragma once

#include <memory>

#include "app_core/scap_capture/records.h"
#include "runtime/result.h"

namespace app_core::scap_capture {

// The module's managed state: empty on this platform.
struct ScapCaptureState {};

// Command "scap_get_targets" (synchronous): fails with `kUnsupported`.
runtime::Result<void> scap_get_targets();
// Command "scap_start_recording": argument `config`, read strictly.
runtime::Result<void> scap_start_recording(std::shared_ptr<ScapCaptureState> state, ScapRecordingConfig config);
// Command "scap_stop_recording".
runtime::Result<void> scap_stop_recording(std::shared_ptr<ScapCaptureState> state);

}  // namespace app_core::scap_capture
