// The plug-in "finder-ext": installs, detects and removes the companion
// extension bundle "Marbleops+.app" of the macOS file manager, and brings
// that file manager forward. The commands run as written on every system,
// without a platform check; where there is no "/Applications" folder and no
// `osascript` (Linux) they find nothing installed, fail to start the script
// runner, and the install finds no bundle unless a package carries one.
//
// The bundle is searched for in the "finder-extension" folder of the
// application's resource folder, then of a development folder fixed at build
// time (VELMORA_FINDER_EXTENSION_DEV_DIR; empty, and so not searched, unless
// a developer sets it), so that no release build copies and makes executable
// a bundle from a folder another user could create.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "runtime/result.h"
#include "shell/app.h"

namespace app_core::finder_extension {

inline constexpr std::string_view kLogTarget = "app_core::finder_extension";
inline constexpr std::string_view kBundleName = "Marbleops+.app";
inline constexpr std::string_view kResourceFolder = "finder-extension";

// Where the commands look and how long they wait for `cp`, `chmod` and
// `osascript`. `finder_extension_places()` gives the system's; tests point
// them into a temporary folder.
struct FinderExtensionPlaces {
  std::filesystem::path applications = "/Applications";
  std::filesystem::path dev_dir;  // empty: not searched
  std::chrono::milliseconds copy_timeout{std::chrono::minutes(5)};
  std::chrono::milliseconds tool_timeout{std::chrono::minutes(1)};
};
FinderExtensionPlaces finder_extension_places();

// "Contents/MacOS/launcher" exists in the bundle (links followed), or else
// "Contents/launcher".
bool is_valid_extension_bundle(const std::filesystem::path& bundle);
// Every entry below `folder` to the log, depth first, in listing order;
// links to folders are not followed, unreadable folders are passed over.
void log_directory_tree(const std::filesystem::path& folder);
// The source bundle, or the text naming the places checked.
runtime::Result<std::filesystem::path> locate_finder_extension(const shell::App& app,
                                                              const FinderExtensionPlaces& places);

// The AppleScript that activates the file manager and opens a window.
std::string finder_window_script();

// ---- the plug-in's commands ----
// Copies the bundle into the applications folder with `cp -R` and makes its
// launcher executable with `chmod +x`; answers the installed path.
runtime::Result<std::string> install_finder_extension(const shell::App& app);
runtime::Result<std::string> install_finder_extension_into(const shell::App& app,
                                                           const FinderExtensionPlaces& places);
runtime::Result<void> uninstall_finder_extension();
runtime::Result<void> uninstall_finder_extension_from(const FinderExtensionPlaces& places);
bool check_finder_extension_installed();
bool finder_extension_installed_in(const FinderExtensionPlaces& places);
runtime::Result<void> open_finder_toolbar_customization();

}  // namespace app_core::finder_extension
