// The note export commands: a Markdown note (and for the local command an
// SRT file beside it) written into a vault or any folder the user chose,
// inside a sub-folder that can never lead out of it.
//
// Write modes: "new" (exactly) gives the note a name that is free and takes
// it exclusively, so two writers never share one; any other value, or none,
// replaces "<stem>.md" only when its bytes differ ("skipped" otherwise).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "app_core/obsidian/records.h"
#include "runtime/result.h"

namespace app_core::obsidian {

runtime::Result<ObsidianNoteResult> write_obsidian_note(std::string vault_path, std::string folder,
                                                        std::string filename, std::string content,
                                                        std::optional<std::string> write_mode);

runtime::Result<LocalNoteResult> write_local_note(std::string folder_path, std::string subfolder,
                                                  std::string filename, std::string content,
                                                  std::optional<std::string> srt_content,
                                                  std::optional<std::string> write_mode);

}  // namespace app_core::obsidian
