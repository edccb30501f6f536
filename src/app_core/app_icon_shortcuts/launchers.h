// The program's launchers follow its custom icon.
//
// On this desktop a launcher is a desktop entry (a ".desktop" file as the
// freedesktop.org desktop-entry rules define it). The launchers of this executable (those
// whose `Exec` program is the running executable) are searched in:
//   the XDG desktop folder                            depth 0
//   ${XDG_DATA_HOME:-~/.local/share}/applications     depth 2
//   the "applications" folder of each XDG_DATA_DIRS entry (default
//   /usr/local/share:/usr/share)                      depth 2
// at most `kMaxLaunchersPerFolder` launchers per search folder, links to
// folders never entered.
//
// Setting an icon copies the ICO to "<id>.ico" in the icons folder and points
// the `Icon` key of each launcher's [Desktop Entry] group at it; only that
// value changes, every other byte stays, the file is replaced through a
// temporary file in its folder and keeps its mode. A launcher of a system
// folder (XDG_DATA_DIRS) is never written: it gets a copy under the same
// desktop-file id in the user's applications folder, which the desktops
// prefer, marked with `X-Velmora-Custom-Icon=true`. The icon a launcher had
// is written down in the icons folder before the launcher first changes; a
// launcher whose icon cannot be written down keeps it. Restoring puts back
// the icon each launcher had, touching only launchers whose icon lies in the
// icons folder and whose icon a readable record names (any other is left as
// it is, with a warn line, and so is the icon copy it shows), and removes the
// marked copies. Every other ".ico" file in the icons folder is removed at
// the end.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/folders.h"
#include "runtime/result.h"

namespace app_core::app_icon_shortcuts {

inline constexpr std::size_t kMaxLaunchersPerFolder = 2000;
// The key that marks a per-user copy made for a system launcher.
inline constexpr std::string_view kCustomIconKey = "X-Velmora-Custom-Icon";
// Where the icons each launcher had before are remembered (icons folder).
inline constexpr std::string_view kRememberedIconsFile = "launcher-icons.json";

// The icon that launchers are to show: its id and the whole ICO file.
struct ShortcutIcon {
  std::string id;
  std::vector<std::uint8_t> bytes;
};

// What the search needs of the environment, taken once on the thread that
// asks for an update.
struct LauncherEnvironment {
  std::optional<std::filesystem::path> desktop;
  std::optional<std::filesystem::path> user_applications;
  std::vector<std::filesystem::path> system_applications;
  std::string path_text;  // PATH, for bare program names
};
LauncherEnvironment launcher_environment(const platform::EnvReader& env = platform::process_env());

struct LauncherSearchDir {
  std::filesystem::path dir;
  unsigned max_depth = 0;
  bool system = false;  // never written: per-user copies instead
};
// In order: desktop, user applications, system applications; a folder named
// twice is searched once.
std::vector<LauncherSearchDir> launcher_search_dirs(const LauncherEnvironment& env);

// The ".desktop" files in `dir` and, for a depth above 0, in its sub-folders
// down to that many levels; a folder's files before its sub-folders', the
// last sub-folder found first. Entries that are links (to folders or files)
// are left out; unreadable folders are passed over. Stops at
// `kMaxLaunchersPerFolder` files.
std::vector<std::filesystem::path> find_launcher_files(const std::filesystem::path& dir, unsigned max_depth);

// The program an `Exec` value starts (its string escapes already undone):
// the first argument, unquoted by the Desktop Entry rules, field codes such
// as %u dropped. None when there is none.
std::optional<std::string> exec_program(std::string_view exec);

// The form two paths are compared in: blanks and double quotes trimmed at
// both ends, trailing "/" removed. No case folding.
std::string launcher_path_form(std::string_view path);
// True when `a`'s form is not empty and equals `b`'s.
bool same_launcher_path(std::string_view a, std::string_view b);

// One update: the icon copy written (with an icon), each launcher of `exe`
// pointed at it (or back at its own icon without one), stale copies removed.
// Answers how many launchers changed; an error only when the icon copy
// cannot be written ("failed to create {}: {}", "failed to write {}: {}").
runtime::Result<std::uint64_t> update_shortcut_icons(const std::filesystem::path& exe,
                                                     const std::filesystem::path& icons_dir,
                                                     const LauncherEnvironment& env,
                                                     std::optional<ShortcutIcon> icon);

}  // namespace app_core::app_icon_shortcuts
