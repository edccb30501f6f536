#include "app_core/velm_pet/pet_window.h"

#include <fmt/core.h>

#include "app_core/velm_pet/drop_links.h"
#include "app_core/velm_pet/pet_state.h"
#include "text/utf8.h"
#include "runtime/log.h"

namespace app_core::velm_pet {
namespace {

std::optional<shell::Window> pet_window(const shell::App& app) { return app.window(std::string(kPetWindowLabel)); }

WorkArea work_area_of(const shell::Monitor& monitor) {
  const auto& area = monitor.work_area;
  return logical_work_area(area.position.x, area.position.y, area.size.width, area.size.height,
                           monitor.scale_factor);
}

// Characters, as the interface counts them: code points.
std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); ++n) text::utf8::decode(text, i);
  return n;
}

}  // namespace

shell::WindowConfig pet_window_config(PetPosition at) {
  shell::WindowConfig c;
  c.url = std::string(kPetPage);
  c.title = std::string(kPetTitle);
  c.width = kPetWindowWidth;
  c.height = kPetWindowHeight;
  c.x = at.x;
  c.y = at.y;
  // Its place is the one velm-pet.json keeps, written at every move.
  c.placed_by_application = true;
  c.place_kept_by_application = true;
  c.decorations = false;
  c.transparent = true;
  c.webview_transparent = true;
  c.shadow = false;
  c.resizable = false;
  c.always_on_top = true;
  c.visible_on_all_workspaces = true;
  c.skip_taskbar = true;
  c.focused = false;
  c.webview_focused = false;
  c.use_https_scheme = true;  // as the content windows
  return c;
}

runtime::Result<void> open_pet_window(const shell::App& app) {
  if (auto existing = pet_window(app)) {
    // Shown, un-minimised and raised: the pet has no taskbar entry, so a pet
    // the window manager minimised has no other way back.
    (void)existing->raise();
    return {};
  }
  const PetPosition at =
      pet_default_position(saved_position(load_pet_config(app)), monitor_work_areas(app), pet_monitor_work_area(app));
  if (auto made = app.create_window(std::string(kPetWindowLabel), pet_window_config(at)); !made)
    return runtime::Err("create pet window: " + made.error());
  logging::info(kLogTarget, "[VelmPet] window created at ({}, {})", at.x, at.y);
  return {};
}

void close_pet_window(const shell::App& app) {
  if (auto window = pet_window(app)) (void)window->close();
}

std::vector<WorkArea> monitor_work_areas(const shell::App& app) {
  std::vector<WorkArea> areas;
  auto monitors = app.available_monitors();
  if (!monitors) return areas;
  for (const auto& m : *monitors) areas.push_back(work_area_of(m));
  return areas;
}

std::optional<WorkArea> pet_monitor_work_area(const shell::App& app) {
  auto primary = app.primary_monitor();
  if (!primary || !*primary) return std::nullopt;
  return work_area_of(**primary);
}

std::optional<WorkArea> current_work_area(const shell::Window& window) {
  auto monitor = window.current_monitor();
  if (!monitor || !*monitor) return std::nullopt;
  return work_area_of(**monitor);
}

std::optional<PetRect> pet_window_rect(const shell::Window& window) {
  auto scale = window.scale_factor();
  if (!scale) return std::nullopt;
  auto position = window.outer_position();
  if (!position) return std::nullopt;
  auto size = window.outer_size();
  if (!size) return std::nullopt;
  return PetRect{logical(position->x, *scale), logical(position->y, *scale), logical(size->width, *scale),
                 logical(size->height, *scale)};
}

void on_pet_window_moved(const shell::App& app) {
  // No look-up of the window list first: a pet that is gone fails the queries.
  const shell::Window window(app, std::string(kPetWindowLabel));
  // Full screen or maximised, the pet is where the window manager put it, not
  // where the user left it: the file keeps the place it comes back to.
  for (const auto& state : {window.is_fullscreen(), window.is_maximized()})
    if (state && *state) return;
  const auto r = pet_window_rect(window);
  if (!r) return;
  PetRect at = *r;
  auto state = pet_state(app);
  {
    std::lock_guard lock(state->mutex);
    if (const auto& change = state->resizing) {
      if (same_place(*r, change->to)) {
        // At its new place: its corner is the new one, whichever size the
        // window reports yet.
        at = change->to;
        if (same_size(*r, change->to)) state->resizing.reset();
      } else if (same_place(*r, change->from)) {
        return;  // not moved yet (at its old size or already at the new one)
      } else {
        state->resizing.reset();  // placed elsewhere since: by the user or the window manager
      }
    }
  }
  const BottomRight corner = bottom_right_of(at);
  const PetPosition collapsed{corner.right - kPetWindowWidth, corner.bottom - kPetWindowHeight};
  const std::vector<WorkArea> areas = monitor_work_areas(app);
  if (!areas.empty() && !work_area_showing(collapsed, areas)) {
    // No monitor would show the collapsed pet there (one reset while
    // expanded reaches past the screen's corner): no place is kept, so a
    // start opens it at its default place, as it would for that place.
    // A failed save is logged; a move has nobody to answer.
    (void)update_pet_config(app, [](PetConfig& c) {
      c.x.reset();
      c.y.reset();
    });
    return;
  }
  (void)update_pet_config(app,
                          [&](PetConfig& c) { c = with_position_from_bottom_right(c, corner.right, corner.bottom); });
}

void on_pet_drag_drop(const shell::App& app, const std::vector<std::filesystem::path>& paths) {
  const std::vector<std::string> links = dropped_links(paths);
  if (links.empty()) return;
  std::string text;
  for (const auto& link : links) {
    if (!text.empty()) text += '\n';
    text += link;
  }
  emit_pet_drop_text(app, text);
}

void emit_pet_drop_text(const shell::App& app, const std::string& text) {
  logging::info(kLogTarget, "[VelmPet] text dropped ({} chars)", char_count(text));
  nlohmann::ordered_json payload;
  payload["type"] = "drop-text";
  payload["text"] = text;
  if (auto sent = app.emit(std::string(kPetCommandEvent), payload); !sent)
    logging::error(kLogTarget, "[VelmPet] emit drop-text failed: {}", sent.error());
}

}  // namespace app_core::velm_pet
