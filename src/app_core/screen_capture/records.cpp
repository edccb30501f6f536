/*
 * Takes a recording's defaults from the struct's own member initialisers.
 */
#include "app_core/screen_capture/records.h"

namespace app_core::screen_capture {

// An empty `output_dir` stays empty here; `recording_folder` resolves it.
RecordingConfig recording_config_default() { return RecordingConfig{}; }

}  // namespace app_core::screen_capture
