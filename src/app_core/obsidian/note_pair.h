// A note and its subtitles published together: after a failure or a kill
// at any moment the folder holds the older pair or the newer pair, never
// one file of each.
//
// The new files are staged in a private folder of the run beside the note,
// ".<note name>.velmora-pair-XXXXXX" (0700, held by flock while the run
// lives). The old files are kept there as second links (copies where the
// file system has no links), then a journal in it says "forward", and only
// then do the new files take their names, one rename each. A failed rename
// turns the journal to "back" and puts the old files back. What a killed
// run left is finished by the next write into the same folder
// (`finish_left_writes`): with no journal nothing was published and the
// folder goes; "forward" publishes what is still staged; "back" restores
// what was already replaced.
//
//   journal:  "forward" | "back", then one line per file: "<1|0> <name>"
//             (1: a file stood at the name before and is kept as "old-<i>")
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <optional>

#include "platform/atomic_file.h"

namespace app_core::obsidian {

struct PairedFile {
  std::filesystem::path path;  // all in one folder
  std::string_view content;
  bool only_if_free = false;   // never replaces a file there (EEXIST)
};

// Publishes `files` (all in one folder) as one change. Fails at the step
// "write" while staging (nothing at a final name changed) or "replace" when
// a rename failed (the older files are back by then; EEXIST for a file
// `only_if_free` whose name was taken).
std::optional<platform::WriteFailure> publish_together(const std::vector<PairedFile>& files);

// In `folder` (not below it): finishes or undoes the pair writes a killed
// run left, and removes the temporary files of single writes whose writer
// is gone. Writes of live runs are left alone. Failures are silent: what
// cannot be done stays for the next write.
void finish_left_writes(const std::filesystem::path& folder);

// Whether `name` is the staging folder form above.
bool is_pair_folder_name(std::string_view name);

}  // namespace app_core::obsidian
