#include "app_core/velm_pet/plugin.h"

#include "app_core/velm_pet/pet_state.h"
#include "app_core/velm_pet/pet_window.h"
#include "runtime/log.h"
#include "runtime/runtime.h"

#include <utility>

namespace app_core::velm_pet {

void open_pet_on_startup(const shell::App& app) {
  auto state = pet_state(app);
  std::lock_guard window_ops(state->window_ops);
  if (!load_pet_config(app).enabled) {
    logging::info(kLogTarget, "[VelmPet] switched off: not opened at start");
    return;
  }
  if (auto opened = open_pet_window(app); !opened)
    logging::error(kLogTarget, "[VelmPet] open on startup failed: {}", opened.error());
}

namespace {

void start_launch_task(const shell::App& app) {
  // Reading the settings and building the window wait on the disk and on
  // the main thread: blocking work, off the task pool.
  (void)runtime::spawn_blocking([app] { open_pet_on_startup(app); });
}

runtime::Result<void> pet_startup_closure(const shell::App& app) {
  auto state = pet_state(app);
  // The launch task starts once the start is over (at Ready), so what it
  // logs reaches the log file that the setup step opens after the plug-ins
  // are set up. A plug-in added later starts it at once.
  if (app.is_ready()) {
    start_launch_task(app);
  } else {
    std::lock_guard lock(state->mutex);
    state->launch_pending = true;
  }
  return {};
}

void pet_event_hook(const shell::App& app, const shell::RunEvent& event) {
  if (event.kind == shell::RunEvent::Kind::Ready) {
    auto state = pet_state(app);
    bool pending = false;
    {
      std::lock_guard lock(state->mutex);
      pending = std::exchange(state->launch_pending, false);
    }
    if (pending) start_launch_task(app);
    return;
  }
  if (event.kind != shell::RunEvent::Kind::Window || event.label != kPetWindowLabel) return;
  switch (event.window.kind) {
    case shell::WindowEvent::Kind::Moved:
    case shell::WindowEvent::Kind::Resized:
      on_pet_window_moved(app);
      break;
    case shell::WindowEvent::Kind::FilesDropped:
      on_pet_drag_drop(app, std::vector<std::filesystem::path>(event.window.paths.begin(), event.window.paths.end()));
      break;
    default:
      break;
  }
}

}  // namespace

shell::Plugin velm_pet_plugin() {
  shell::Plugin plugin;
  plugin.name = "velm-pet";
  plugin.setup = pet_startup_closure;
  plugin.on_event = pet_event_hook;
  return plugin;
}

}  // namespace app_core::velm_pet
