// The `velm` command shim: a small "#!/bin/sh" script that `exec`s the
// running executable with all its arguments, so the command-line face can be
// called by its short name from any terminal.
//
// It goes into ~/.local/bin (the user's own executables folder, on PATH in
// the usual login profiles). When that folder cannot be written, it goes into
// "${XDG_DATA_HOME:-~/.local/share}/Programs/<product name without blanks>/bin"
// and the interface is told through "cli-path-setup-needed" which line to add
// to ~/.profile. PATH itself is never edited. The shim is rewritten at every
// launch of the `velmora` executable so it always points at it; another
// program running this code (the invoke harness, a test, a benchmark) never
// writes it. The shim carries a marker line, and only a file with that
// marker is ever replaced: ~/.local/bin is shared with the user's own
// scripts, and a name already taken there is reported, not overwritten.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app_core/cli_shim_records.h"
#include "runtime/result.h"

namespace shell {
class App;
}

namespace app_core::setup {

inline constexpr std::string_view kMethodUserBin = "windows-apps-alias";  // the wire value the interface knows
inline constexpr std::string_view kMethodFallback = "local-app-data";
inline constexpr std::string_view kProfileFile = "~/.profile";

// What the install reads from the process: HOME, XDG_DATA_HOME, PATH and the
// running executable's path.
struct ShimEnvironment {
  std::optional<std::string> home;
  std::optional<std::string> xdg_data_home;
  std::optional<std::string> path;
  runtime::Result<std::filesystem::path> exe;

  static ShimEnvironment from_process();
};

// Full Unicode lower-casing of UTF-8 text (bytes that are not UTF-8 stay).
std::string lowercase_unicode(std::string_view text);
// The lower-cased product name; "velmora" gives "velm", "marbleops" "marbleo".
std::string cli_command_name(std::string_view product_name);
// The configured product name, or "app" when there is none.
std::string app_product_name(const shell::App& app);

// The executable the shim leads to, and the marker line of a shim of ours.
inline constexpr std::string_view kExecutableName = "velmora";
inline constexpr std::string_view kShimMarker = "# Velmora command shim: rewritten at each launch of Velmora";

// What lies at a shim's path: nothing, our own shim, or anything else (the
// user's script, a link, a folder) that must be left alone.
enum class ShimSlot { Free, Ours, Taken };
ShimSlot shim_slot(const std::filesystem::path& shim);
// Whether `exe` is the application's own executable (by file name).
bool is_velmora_executable(const std::filesystem::path& exe);

// The text in single quotes for /bin/sh ("'" becomes "'\''").
std::string shell_single_quote(std::string_view text);
// "#!/bin/sh", the marker line and one `exec` line that passes every
// argument on.
std::string shim_script(const std::filesystem::path& exe);

// Whether `dir` is an entry of `path_var` (split on ":"; trailing "/"
// ignored on both sides; compared exactly, as Linux paths are case-sensitive).
bool dir_on_path(const std::filesystem::path& dir, std::string_view path_var);

// The two folders the shim may live in; empty when HOME is not set.
std::filesystem::path user_bin_dir(const ShimEnvironment& env);
std::filesystem::path fallback_bin_dir(const ShimEnvironment& env, std::string_view product_name);

// command: cli_get_install_status. Reads the file system and PATH only.
CliInstallStatus cli_install_status(const shell::App& app);
CliInstallStatus cli_install_status(std::string_view product_name, const ShimEnvironment& env);

// command: cli_install_now. Writes the shim; never fails (every outcome is a
// result). Emits "cli-path-setup-needed" through the content window when the
// shim's folder is not on PATH.
CliInstallResult install_cli_shim(const shell::App& app);
CliInstallResult install_cli_shim(const shell::App& app, const ShimEnvironment& env);

// The launch-time install, logged as "[CLI Install] ...".
void install_cli_on_launch(const shell::App& app);

}  // namespace app_core::setup
