// The native audio-recording commands: macOS only. Each reads its arguments
// as the interface sends them and then fails with `kUnsupported`.
#pragma once

#include <memory>

#include "app_core/scap_audio_capture/records.h"
#include "runtime/result.h"

namespace app_core::scap_audio_capture {

// The module's managed state: empty on this platform.
struct ScapAudioCaptureState {};

// Command "scap_start_audio_recording": argument `config`, read strictly.
runtime::Result<void> scap_start_audio_recording(std::shared_ptr<ScapAudioCaptureState> state, ScapAudioConfig config);
// Command "scap_stop_audio_recording".
runtime::Result<void> scap_stop_audio_recording(std::shared_ptr<ScapAudioCaptureState> state);

}  // namespace app_core::scap_audio_capture
