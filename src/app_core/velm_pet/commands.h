// The interface's commands of the desktop pet. The two that open or close
// the window run as tasks; the four others answer at once.
#pragma once

#include "runtime/result.h"
#include "shell/app.h"

namespace app_core::velm_pet {

// Opens the pet when it is switched on (never closes it); answers the switch.
runtime::Result<bool> pet_ensure(const shell::App& app);
// Stores the switch, then opens or closes the pet.
runtime::Result<void> pet_set_enabled(const shell::App& app, bool enabled);
bool pet_get_enabled(const shell::App& app);
// 300 × 340 or 112 × 148 around the bottom-right corner, kept inside the
// current monitor's work area. Errors: "pet window missing", "pet window
// geometry unavailable", or the shell's text of a failed resize or move.
runtime::Result<void> pet_set_expanded(const shell::App& app, bool expanded);
// Forgets the saved position and moves an open pet to the default corner.
runtime::Result<void> pet_reset_position(const shell::App& app);
// Brings up a content window, or starts creating one.
void pet_show_main(const shell::App& app);

}  // namespace app_core::velm_pet
