/*
 * Joins the stored record, reached through load_pet_config and update_pet_config, with the window,
 * looked up by its label. A change of the switch or the position is saved before the window is
 * touched, and a failed save ends the command there. Expanding changes only the window and the
 * resize mark in PetState.
 */
#include "app_core/velm_pet/commands.h"

#include "app_core/content_windows.h"
#include "app_core/velm_pet/pet_state.h"
#include "app_core/velm_pet/pet_window.h"

namespace app_core::velm_pet {

runtime::Result<bool> pet_ensure(const shell::App& app) {
  auto state = pet_state(app);
  // Taken before the state's mutex, which load_pet_config locks and releases inside;
  // pet_set_enabled keeps the same order.
  std::lock_guard window_ops(state->window_ops);
  const bool enabled = load_pet_config(app).enabled;
  if (enabled) {
    if (auto opened = open_pet_window(app); !opened) return runtime::Err(opened.error());
  }
  return enabled;
}

runtime::Result<void> pet_set_enabled(const shell::App& app, bool enabled) {
  auto state = pet_state(app);
  std::lock_guard window_ops(state->window_ops);
  // A switch that could not be saved is not made: the pet stays as the
  // file has it and the command answers why.
  if (auto saved = update_pet_config(app, [&](PetConfig& c) { c.enabled = enabled; }); !saved)
    return runtime::Err(saved.error());
  if (!enabled) {
    close_pet_window(app);
    return {};
  }
  // The switch is already saved as on, so after a failed opening a later pet_ensure tries again.
  return open_pet_window(app);
}

bool pet_get_enabled(const shell::App& app) { return load_pet_config(app).enabled; }

runtime::Result<void> pet_set_expanded(const shell::App& app, bool expanded) {
  auto window = app.window(std::string(kPetWindowLabel));
  if (!window) return runtime::Err("pet window missing");
  const auto now = pet_window_rect(*window);
  if (!now) return runtime::Err("pet window geometry unavailable");
  // A 112 × 148 pet at (1000, 700) has its corner at (1112, 848); expanded, its top-left becomes
  // (812, 508) if the work area allows.
  const BottomRight anchor = bottom_right_of(*now);
  const double width = expanded ? kPetExpandedWidth : kPetWindowWidth;
  const double height = expanded ? kPetExpandedHeight : kPetWindowHeight;
  const PetPosition at = anchored_top_left(anchor, width, height, current_work_area(*window));
  // Until the window has both its new size and its new place, what it
  // reports in between is not saved.
  auto state = pet_state(app);
  auto mark = [&](std::optional<PetState::Resize> change) {
    std::lock_guard lock(state->mutex);
    state->resizing = change;
  };
  const PetRect to{at.x, at.y, width, height};
  // Marked before the first window call, so on_pet_window_moved already knows both ends when
  // reports arrive.
  if (!same_size(*now, to)) mark(PetState::Resize{*now, to});
  auto done = window->set_size(width, height);
  if (done) done = window->set_position(at.x, at.y);
  // A mark left behind would make on_pet_window_moved ignore reports from the old place.
  if (!done) mark(std::nullopt);
  return done;
}

runtime::Result<void> pet_reset_position(const shell::App& app) {
  auto saved = update_pet_config(app, [](PetConfig& c) {
    c.x.reset();
    c.y.reset();
  });
  if (!saved) return runtime::Err(saved.error());
  const PetPosition at = pet_default_position(std::nullopt, monitor_work_areas(app), pet_monitor_work_area(app));
  auto window = app.window(std::string(kPetWindowLabel));
  // A closed pet needs no move: open_pet_window works out the default place from the cleared
  // record.
  if (!window) return {};
  return window->set_position(at.x, at.y);
}

void pet_show_main(const shell::App& app) { (void)reveal_or_recreate_content_window(app); }

}  // namespace app_core::velm_pet
