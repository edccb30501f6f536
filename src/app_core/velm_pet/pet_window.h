// The pet window: opening it at its place, closing it, the monitors' work
// areas, its place and size, and what its window events do (a move
// saves the position, a drop of link files becomes an event for the page).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_core/velm_pet/geometry.h"
#include "runtime/result.h"
#include "shell/app.h"

namespace app_core::velm_pet {

inline constexpr std::string_view kPetWindowLabel = "velm-pet";
inline constexpr std::string_view kPetPage = "desktop-pet.html";
inline constexpr std::string_view kPetTitle = "Velm";
// To every listener: {"type": "drop-text", "text": the links, one a line}.
inline constexpr std::string_view kPetCommandEvent = "velm-pet:command";

// The window's options at `at` (logical): collapsed, frameless, transparent,
// without shadow, fixed size, above all windows and on every workspace, no
// taskbar entry, not focused when it opens.
shell::WindowConfig pet_window_config(PetPosition at);

// Brings the pet back when it exists (shown, un-minimised and raised; not
// moved, resized or focused); otherwise
// creates it where `pet_default_position` puts it. The error is
// "create pet window: " and the shell's text.
runtime::Result<void> open_pet_window(const shell::App& app);
// Closes the pet when it exists; the settings do not change.
void close_pet_window(const shell::App& app);

// Every monitor's work area in the shell's order (empty when they cannot be
// listed), and the primary monitor's.
std::vector<WorkArea> monitor_work_areas(const shell::App& app);
std::optional<WorkArea> pet_monitor_work_area(const shell::App& app);

// The work area of the monitor the window is on; nothing when the shell
// cannot say.
std::optional<WorkArea> current_work_area(const shell::Window& window);

// The outer frame's place and size divided by the window's scale factor;
// nothing when a query fails.
std::optional<PetRect> pet_window_rect(const shell::Window& window);

// A move or a resize of the pet window: saves the collapsed pet's top-left
// for the window's bottom-right corner, whatever its size. Position and size
// are asked of the window, never taken from the event: a move event can
// arrive while a size asked with it is still on its way, and a size that
// arrives after the move changes the corner without moving the window.
// While a change of `pet_set_expanded` is on its way (`PetState::resizing`)
// only its new corner is saved. A window that is gone or cannot answer
// saves nothing.
void on_pet_window_moved(const shell::App& app);
// Files dropped on the pet: their links, in drop order, as one event.
void on_pet_drag_drop(const shell::App& app, const std::vector<std::filesystem::path>& paths);
void emit_pet_drop_text(const shell::App& app, const std::string& text);

}  // namespace app_core::velm_pet
