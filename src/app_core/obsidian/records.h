// Result records of the note commands write_local_note and
// write_obsidian_note.
#pragma once

#include <optional>
#include <string>

#include "records/record.h"

namespace app_core::obsidian {

// Outcome of one note export, written as a bare string.
enum class NoteWriteStatus {
  Written,  // at least one file was written
  Skipped,  // every file already held exactly the new content
};
VELM_ENUM(NoteWriteStatus, {NoteWriteStatus::Written, "written"},
          {NoteWriteStatus::Skipped, "skipped"});

struct LocalNoteResult {
  std::string md_path;
  std::optional<std::string> srt_path;  // null without non-blank SRT content
  NoteWriteStatus status = NoteWriteStatus::Written;
};
VELM_RECORD(LocalNoteResult,
            field(&LocalNoteResult::md_path, "md_path"),
            field(&LocalNoteResult::srt_path, "srt_path"),
            field(&LocalNoteResult::status, "status"));

struct ObsidianNoteResult {
  std::string path;
  NoteWriteStatus status = NoteWriteStatus::Written;
};
VELM_RECORD(ObsidianNoteResult,
            field(&ObsidianNoteResult::path, "path"),
            field(&ObsidianNoteResult::status, "status"));

}  // namespace app_core::obsidian
