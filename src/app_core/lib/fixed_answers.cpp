/*
 * Answers with constants or value-initialised records and reads no application state, so callers
 * need no setup first.
 */
#include "app_core/lib/fixed_answers.h"

namespace app_core::fixed_answers {

records::JsonValue get_frontmost_app_icon() { return {}; }
bool scap_unsupported() { return false; }
scap_capture::ScapRecordingStatus scap_get_status() { return {}; }
scap_audio_capture::ScapAudioRecordingStatus scap_get_audio_status() { return {}; }

}  // namespace app_core::fixed_answers
