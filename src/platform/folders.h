// Known folders, the XDG way.
//
//   application data  ${XDG_DATA_HOME:-~/.local/share}/<identifier>
//   config            ${XDG_CONFIG_HOME:-~/.config}/<identifier>
//   cache             ${XDG_CACHE_HOME:-~/.cache}/<identifier>
//   log               <application data>/logs
//   Pictures, Documents, Downloads, Desktop: ${XDG_CONFIG_HOME:-~/.config}/user-dirs.dirs,
//                     falling back to ~/<Name>
//
// An XDG variable that is empty or holds a relative path is ignored. Nothing
// here creates a folder.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/result.h"

namespace platform {

// Reads one environment variable; none when unset.
using EnvReader = std::function<std::optional<std::string>(const std::string& name)>;
// Reads this process's environment.
EnvReader process_env();

// $HOME when set and absolute, else the password database's home folder.
runtime::Result<std::filesystem::path> home_dir(const EnvReader& env = process_env());

runtime::Result<std::filesystem::path> data_home(const EnvReader& env = process_env());
runtime::Result<std::filesystem::path> config_home(const EnvReader& env = process_env());
runtime::Result<std::filesystem::path> cache_home(const EnvReader& env = process_env());

// The dependency folder that scripts/setup-deps.sh fills (the speech
// library, llama.cpp): $VELMORA_DEPS_DIR when set and not empty, else
// "velmora-deps" in `cache_home`. The build finds it the same way.
runtime::Result<std::filesystem::path> dependency_dir(const EnvReader& env = process_env());

runtime::Result<std::filesystem::path> app_data_dir(std::string_view identifier,
                                                    const EnvReader& env = process_env());
runtime::Result<std::filesystem::path> app_config_dir(std::string_view identifier,
                                                      const EnvReader& env = process_env());
runtime::Result<std::filesystem::path> app_cache_dir(std::string_view identifier,
                                                     const EnvReader& env = process_env());
runtime::Result<std::filesystem::path> app_log_dir(std::string_view identifier,
                                                   const EnvReader& env = process_env());

// The folder for this session's sockets, locks and short-lived files:
// $XDG_RUNTIME_DIR when it is an absolute path to a folder of this user's
// that no one else may write (a value kept from another account, or a
// shared folder, would let another user plant or replace what goes there),
// else <temporary folder>/<identifier>-<uid>, made 0700. That name anyone
// can guess: when another user made it first, the next of the names
// `own_folder_or_beside` tries (".2" to ".16" after it) that is, or can be
// made, a folder of this user's is taken instead, the same one by every
// launch. "unsafe runtime folder: <reason>" when none can be had.
runtime::Result<std::filesystem::path> user_runtime_dir(std::string_view identifier);

enum class UserDir { Desktop, Documents, Downloads, Pictures, Videos };

// The user folder from user-dirs.dirs, or ~/<Name> ("Desktop", "Documents",
// "Downloads", "Pictures", "Videos") when the file or its entry is missing or unusable.
runtime::Result<std::filesystem::path> user_dir(UserDir which,
                                                const EnvReader& env = process_env());

// Reads the text of a user-dirs.dirs file: `XDG_<NAME>_DIR="$HOME/sub"` or
// `XDG_<NAME>_DIR="/absolute"` per line, "#" comments. The key of the result
// is <NAME> ("PICTURES"). Values that are neither home-relative nor absolute
// are left out. No shell is involved.
std::map<std::string, std::filesystem::path> parse_user_dirs(std::string_view text,
                                                             const std::filesystem::path& home);

}  // namespace platform
