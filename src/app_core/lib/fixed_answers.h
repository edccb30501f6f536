// Commands whose answer is fixed on this platform: there is no frontmost-app
// icon and no system screen or audio capture of this kind to ask.
#pragma once

#include "app_core/scap_audio_capture/records.h"
#include "app_core/scap_capture/records.h"
#include "records/record.h"

namespace app_core::fixed_answers {

// get_frontmost_app_icon: always null.
records::JsonValue get_frontmost_app_icon();
// scap_check_permission, scap_is_supported, scap_request_permission: always false.
bool scap_unsupported();
// scap_get_status / scap_get_audio_status: idle, whatever else is recording.
scap_capture::ScapRecordingStatus scap_get_status();
scap_audio_capture::ScapAudioRecordingStatus scap_get_audio_status();

}  // namespace app_core::fixed_answers
