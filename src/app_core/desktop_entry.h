// The application's desktop entry, so that links of its schemes opened in a
// browser start it (or reach the running instance by the second-launch road).
//
// `<identifier>.desktop` in the user's `applications` folder
// (`${XDG_DATA_HOME:-~/.local/share}/applications`) is written when its text
// differs, atomically, and only when the file there is ours (it carries our
// marker) or absent. The `Icon` line an existing entry of ours has (the
// custom icon the launchers follow) is kept. Each scheme is given to it with `xdg-mime default` only
// where no application handles that scheme yet: another application's
// handler is never replaced.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.h"

namespace app_core {

// The marker line that makes a desktop entry ours.
inline constexpr std::string_view kDesktopEntryMarker = "X-Velmora-Managed=true";

// One Exec argument by the Desktop Entry rules: `%` is doubled; an argument
// holding a reserved character (blank, quote, `\`, `$`, `;`, ...) is put in
// double quotes, inside which `"`, `` ` ``, `$` and `\` are escaped, and one
// without is written bare; the result is escaped again as a string value.
// Nothing for a path with control characters.
std::optional<std::string> quote_exec_argument(std::string_view argument);

// The whole entry. Fails for an executable path that cannot be quoted, and
// for one that holds "%": GLib's openers look the program up by the Exec
// text before its "%%" is undone, and xdg-open takes the text as it is, so
// neither would find it.
runtime::Result<std::string> desktop_entry_text(std::string_view product_name, std::string_view executable,
                                                 const std::vector<std::string>& schemes);

// The program the entry names: `executable` itself, or, when its path holds
// "%", the link `<application data>/bin/velmora` to it, made or pointed at
// it anew (a link left there by an earlier such start goes once the
// program's path is plain). Fails when the data folder's path holds "%" as
// well, or the link cannot be made (anything but a link in its place stays).
runtime::Result<std::filesystem::path> program_for_links(std::string_view identifier,
                                                         const std::filesystem::path& executable);

enum class DesktopEntryOutcome { Written, Unchanged, NotOurs };

// Writes `<applications>/<identifier>.desktop` when needed.
runtime::Result<DesktopEntryOutcome> write_desktop_entry(const std::filesystem::path& applications,
                                                         std::string_view identifier, std::string_view text);

// Gives every scheme that no other application handles to
// `<identifier>.desktop` through `xdg-mime`; answers the schemes it gave.
// Each run has a time limit.
std::vector<std::string> claim_unhandled_schemes(std::string_view identifier, const std::vector<std::string>& schemes);

// The user's applications folder.
std::filesystem::path user_applications_folder();

// All of it, for the windowed face on a desktop: the program for the entry,
// the entry, then the schemes. Failures are logged, never fatal; without a
// program the openers can start, no entry is written.
void register_desktop_entry(std::string_view identifier, std::string_view product_name,
                            const std::vector<std::string>& schemes);

}  // namespace app_core
