// The application's own icon: a PNG or ICO picture the user chooses, named
// by a short id, put on every window, kept across restarts in the cache
// folder "app-icon" of the application-data folder ("icon.bin" as given,
// "id.txt" the id), and handed to the launchers (ICO only).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include "shell/invoke.h"
#include "runtime/result.h"
#include "shell/app.h"

namespace app_core::app_icon {

inline constexpr std::size_t kMaxAppIconBytes = 4'194'304;
inline constexpr std::string_view kIconIdHeader = "x-app-icon-id";

enum class AppIconKind { Png, Ico };

// 1 to 48 bytes of a-z, 0-9 and "-"; else "invalid app icon id: " and the
// id in quoted debug form.
runtime::Result<void> validate_app_icon_id(std::string_view id);
// By length and first bytes only: "app icon too large: {} bytes", or
// "app icon must be a PNG or ICO file".
runtime::Result<AppIconKind> validate_app_icon_bytes(std::span<const std::uint8_t> bytes);

// ---- the cache ----
runtime::Result<std::filesystem::path> app_icon_cache_dir(const shell::App& app);
// Both files are written into a fresh folder beside the cache folder and
// swapped in by one rename, so the cache holds the old pair or the new one,
// never a mix, whatever fails or stops the program on the way.
runtime::Result<void> save_app_icon_cache(const shell::App& app, std::string_view id,
                                          std::span<const std::uint8_t> bytes);
// The same for a given cache folder; `between_writes` runs after "icon.bin"
// and before "id.txt" (tests put a failure there).
runtime::Result<void> write_app_icon_cache(const std::filesystem::path& cache_dir, std::string_view id,
                                           std::span<const std::uint8_t> bytes,
                                           const std::function<runtime::Result<void>()>& between_writes = {});
// Removes the cache folder; a failure is logged.
void clear_app_icon_cache(const shell::App& app);

// ---- the windows ----
// Decodes the bytes (or takes the application's default window icon) and
// gives every open window a copy; a window that refuses is logged. When
// every open window refuses (the display took the icon on none), it fails
// with `kIconNotShown` and the reason, and nothing changes.
inline constexpr std::string_view kIconNotShown = "failed to show app icon: ";
runtime::Result<void> set_icon_on_all_windows(const shell::App& app,
                                              std::optional<std::span<const std::uint8_t>> bytes);

// ---- commands and set-up ----
// What `set_app_icon` reads of its call: the body as it came and the
// request headers. Views into the call, which outlives the command.
struct AppIconUpload {
  bool raw = false;  // false: the body was a JSON value
  std::string_view body;
  const shell::Headers* headers = nullptr;
};
runtime::Result<void> set_app_icon(const shell::App& app, const AppIconUpload& upload);
runtime::Result<void> reset_app_icon(const shell::App& app);
// Puts the cached icon back on the windows at launch; throws an unusable
// cache away.
void apply_saved_app_icon(const shell::App& app);

}  // namespace app_core::app_icon
