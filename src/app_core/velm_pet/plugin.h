// The plug-in "velm-pet": no commands of its own; its setup registers
// `PetState` and opens the pet at launch when it is switched on, and its
// run-event hook handles the events of the window labelled exactly
// "velm-pet" (moves and file drops).
#pragma once

#include "shell/app.h"
#include "shell/plugin.h"

namespace app_core::velm_pet {

shell::Plugin velm_pet_plugin();

// The launch task: opens the pet when the settings say it is switched on; a
// failure is logged.
void open_pet_on_startup(const shell::App& app);

}  // namespace app_core::velm_pet
