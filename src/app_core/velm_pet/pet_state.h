// The pet's settings at run time: `PetState`, the managed state that caches
// the `PetConfig` of "velm-pet.json", and the loading and saving of that file.
//
// The cache is filled by the first load and afterwards changed only by
// saves; edits of the file by hand during a run are not read again. Every
// change of the cached record and the write of the file that follows it are
// one step under the state's lock, so the file always ends with the last
// record, and a read-change-write (`update_pet_config`) never works on a
// stale record: a move saving the position cannot undo a switch made at the
// same moment.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app_core/velm_pet/geometry.h"
#include "app_core/velm_pet/records.h"
#include "platform/atomic_file.h"
#include "runtime/result.h"
#include "shell/app.h"

namespace app_core::velm_pet {

inline constexpr std::string_view kLogTarget = "app_core::velm_pet";

// The file is a few dozen bytes; anything longer than this is not ours and
// reads as a missing file.
inline constexpr std::uint64_t kMaxPetConfigBytes = 1 << 20;

struct PetState {
  std::mutex mutex;
  std::optional<PetConfig> config;  // empty until the first load
  bool launch_pending = false;      // set up; the launch task waits for Ready
  // Where the file is, resolved on first use (an empty path: the folder
  // cannot be resolved, and nothing is read or written).
  std::optional<std::filesystem::path> file;
  // The writer of that file and the buffer its text is made in, both kept
  // from save to save (a move saves many times a second).
  std::optional<platform::FileReplacer> writer;
  std::string text;
  // The file is the user's as it is (one we may not read, a link to
  // nothing, one that could not be kept aside): the run never writes the
  // file, and every save answers why (`left_alone_why`).
  bool left_alone = false;
  std::string left_alone_why;
  // A change of size and place that `pet_set_expanded` asked and the window
  // has not wholly reached yet (logical pixels). On its way the window
  // reports the new place with the old size, or the old place with the new
  // size, whose corners nobody chose: at the new place the new corner is
  // saved, at the old one nothing, and a report of another place (the user
  // or the window manager moved it) ends the change.
  struct Resize {
    PetRect from;
    PetRect to;
  };
  std::optional<Resize> resizing;
  // Held by the tasks that open or close the window for the switch (the
  // launch task, `pet_ensure`, `pet_set_enabled`) from reading the switch
  // to the end of the opening or closing, so a switch-off racing the launch
  // never leaves the pet open. Never taken on the shell's main thread.
  std::mutex window_ops;
};

// The application's state, registered on first use when the plug-in's setup
// has not done it yet (a state registered earlier stays in place).
std::shared_ptr<PetState> pet_state(const shell::App& app);

// "velm-pet.json" in the application's configuration folder.
runtime::Result<std::filesystem::path> pet_config_path(const shell::App& app);

// The cached record; the first call reads the file (`read_state_file`),
// field by field (`read_pet_config_fields`: a field that does not read
// takes its default, the others are kept). The default record only when
// the folder cannot be resolved or the file is missing. When the switch is
// unknown (a file that did not read, one we may not read, a link to
// nothing, a switch that did not read) the pet is off. A file that did not
// wholly read is kept aside as "velm-pet.json.bad" and what did read is
// written back at once; one left alone is never written. Never fails.
PetConfig load_pet_config(const shell::App& app);

// Replaces the cached record and writes the file (through a temporary file
// beside it, renamed into place). A failed write is logged and answered,
// and so is a save that writes nothing (a file left alone, no configuration
// folder); the cache keeps the new record either way.
runtime::Result<void> save_pet_config(const shell::App& app, const PetConfig& config);

// Loads, lets `change` edit the record and saves it, all under one hold of
// the lock. Answers the record saved; a failed write is logged and
// answered, and the cache goes back to the record before the change, so
// what the run goes on with is what the file holds.
runtime::Result<PetConfig> update_pet_config(const shell::App& app, const std::function<void(PetConfig&)>& change);

}  // namespace app_core::velm_pet
