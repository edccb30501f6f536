// The program's own state files (window state, the pet's settings, the
// settings file, the bridge file and the rest), read by one rule.
//
// A state file is a regular file of bounded size, or a link to one (users
// keep their configuration in linked folders). Anything else found under
// its name (a FIFO, which would stop a plain read until some writer came, a
// link to a device such as /dev/zero, which never ends, a folder, a socket,
// a file too long to be ours) is no state, and so is text that does not
// read. Such a file is kept aside as "<name>.bad" (an older one replaced)
// before the program writes the name afresh, so the user still has what was
// there, and the log says so. A missing file is simply no state.
//
// A file the program may not read (a mode the user chose) and a link that
// leads nowhere (a dotfiles folder not there yet) are the user's: they are
// logged once and left as they are, and the caller saves nothing to them
// for the rest of the run. In either case, and when something went aside,
// what the user had set is unknown: callers keep to the safe side of it.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// What reading a state file found.
struct StateRead {
  std::optional<std::string> text;  // the file's bytes, when it read
  // Something stood under the name that is no usable state file: kept
  // aside (or, when that failed, left in place with `left_alone` set).
  bool set_aside = false;
  // Not to be written over: a file we may not read, a link to nothing, or
  // one that could not be kept aside. Logged once, saved to never.
  bool left_alone = false;
  // Whatever stood there, what the user had set there is unknown.
  bool unknown() const { return set_aside || left_alone; }
};

// The file's text; nothing when it is missing or is no usable state file,
// which is then kept aside, or left alone, and logged at warning level under
// `log_target`. Never waits on a FIFO or reads from a device.
StateRead read_state_file(const std::filesystem::path& path, std::size_t max_bytes, std::string_view log_target);

// The name a state file that did not read is kept under: "<name>.bad".
std::filesystem::path set_aside_path(const std::filesystem::path& path);

// Keeps the state file at `path`, which did not read (`why`: "not JSON",
// "a FIFO"), aside under `set_aside_path`, replacing an older one, and logs
// it at warning level under `log_target`. A failure to move it is logged
// too; the file is then left in place and the answer is false (it must not
// be written over either).
bool set_aside_state_file(const std::filesystem::path& path, std::string_view why, std::string_view log_target);

}  // namespace platform
