// Paths and names of exported notes: the base folder the user typed, the
// sub-folder inside it, the note's file stem, and a free note name.
//
// Names from the interface never leave their folder: separators and the
// characters file names cannot hold become "_", dots at the ends go (so
// "." and ".." cannot remain), device names of other systems get a "_" in
// front, and a stem is cut so that the note, its numbered variants and their
// temporary files all fit the file system's limit of 255 bytes a name.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace app_core::obsidian {

namespace fs = std::filesystem;

// A leading "~" (alone, or followed by "/" or "\") becomes `home`; the rest
// is appended part by part, empty and "." parts skipped. Blanks around the
// text are trimmed. Empty for an empty text, or for "~" without a home.
fs::path expand_home_path(std::string_view text, const std::optional<fs::path>& home);

// The sub-folder's parts (split at "/" and "\", trimmed), without empty,
// "." and ".." parts, as a relative path.
fs::path sanitize_subfolder(std::string_view text);

// A file stem of 1 to 200 characters and at most kMaxStemBytes bytes.
std::string sanitize_note_filename(std::string_view title);
// The most a note's name can take: the longest name the file system takes
// (255 bytes) less the longest ending a free name adds, "-<seconds>.md".
inline constexpr std::size_t kMaxStemBytes = 241;

// "<stem>.md" when free, else "<stem>-2.md" .. "<stem>-999.md", else
// "<stem>-<unix seconds>.md". Free means no entry is there (links followed).
fs::path unique_note_path(const fs::path& folder, const std::string& stem);

}  // namespace app_core::obsidian
