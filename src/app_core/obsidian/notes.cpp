/*
 * Turns a base folder, a sub-folder and a file name given as text into a checked folder and stem,
 * then writes a note there, alone or with subtitles beside it. Both commands call prepare first,
 * and an error from it ends the command before the new note is written. The write mode then picks
 * the road: new mode looks for free names until one is taken exclusively, the other mode goes to
 * the fixed name and reports whether anything changed. The bytes are written by the note_write
 * functions; the code here keeps no state between calls.
 */
#include "app_core/obsidian/notes.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "app_core/file_ops/local_fs.h"
#include "app_core/obsidian/note_pair.h"
#include "app_core/obsidian/note_paths.h"
#include "app_core/obsidian/note_write.h"
#include "text/utf8.h"
#include "platform/folders.h"
#include "platform/created_files.h"

namespace app_core::obsidian {
namespace {

// The error texts of one command: the base folder's name in them differs.
struct Texts {
  // `empty` and `escapes` are returned as they stand. The other three are fmt patterns filled at
  // run time, so the compiler does not check them: each may hold one {} and no more, or formatting
  // throws instead of returning an error.
  const char* empty;
  const char* not_accessible;
  const char* not_directory;
  const char* unresolved;
  const char* escapes;
};
constexpr Texts kVault = {"vault path is empty", "vault path not accessible: {}", "vault path is not a directory: {}",
                          "failed to resolve vault path: {}", "target folder escapes vault path"};
constexpr Texts kFolder = {"folder_path is empty", "folder_path not accessible: {}",
                           "folder_path is not a directory: {}", "failed to resolve folder_path: {}",
                           "target folder escapes folder_path"};

std::string message_of(const std::error_code& ec) { return file_ops::os_error_text(ec); }

std::optional<fs::path> home() {
  auto h = platform::home_dir();
  return h ? std::optional<fs::path>(*h) : std::nullopt;
}

// `inner` equals `outer` or lies below it, component by component.
bool inside(const fs::path& inner, const fs::path& outer) {
  // Comparing whole components keeps /a/vault2 from passing as inside /a/vault, which a text
  // prefix test would allow. The comparison does not touch the disk, so links and ".." must be
  // resolved in both paths beforehand.
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // a trailing separator
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

// What prepare hands on: a folder that exists and lies inside the base, and a cleaned name to
// which the extension is still to be added.
struct Target {
  fs::path folder;  // canonical
  std::string stem;
};

// The order matters: canonical needs a base that exists, the containment checks need the canonical
// base, and left-over writes are dealt with only once the folder is known to lie inside.
runtime::Result<Target> prepare(const std::string& base_text, const std::string& sub_text,
                                const std::string& filename, const Texts& texts) {
  fs::path base = expand_home_path(base_text, home());
  if (base.empty()) return runtime::Err(texts.empty);
  // Text that cannot serve as a path gets the same answer as a missing folder and does not reach
  // stat.
  if (!file_ops::usable_path_text(base.native())) return runtime::Err(fmt::format(fmt::runtime(texts.not_accessible), file_ops::os_error_text(ENOENT)));
  // stat follows links, so a base that is itself a link to a folder is accepted.
  struct stat st {};
  if (::stat(base.c_str(), &st) != 0)
    return runtime::Err(fmt::format(fmt::runtime(texts.not_accessible), file_ops::os_error_text(errno)));
  if (!S_ISDIR(st.st_mode)) return runtime::Err(fmt::format(fmt::runtime(texts.not_directory), file_ops::path_text(base)));
  fs::path target = base / sanitize_subfolder(sub_text);
  std::error_code ec;
  // The base is resolved because the target will be too. With a base /home/u/v linking to /data/v,
  // the target resolves to /data/v/sub, which would look like an escape from the unresolved base.
  fs::path canonical_base = fs::canonical(base, ec);
  if (ec) return runtime::Err(fmt::format(fmt::runtime(texts.unresolved), message_of(ec)));
  // The part of the target that exists already (a link in it resolved) must
  // lie inside before any folder is made, so nothing is created outside.
  fs::path existing = fs::weakly_canonical(target, ec);
  if (!ec && !inside(existing, canonical_base)) return runtime::Err(texts.escapes);
  ec = platform::make_folders(target, platform::kUserFolderMode);
  if (ec) return runtime::Err(fmt::format("failed to create folder {}: {}", file_ops::path_text(target), message_of(ec)));
  fs::path canonical_target = fs::canonical(target, ec);
  if (ec) return runtime::Err(fmt::format("failed to resolve target folder: {}", message_of(ec)));
  // Checked again now that the whole path exists: a link put in place after the first check shows
  // up in this resolved path.
  if (!inside(canonical_target, canonical_base)) return runtime::Err(texts.escapes);
  // What a killed write left in this folder is finished or undone first.
  finish_left_writes(canonical_target);
  return Target{canonical_target, sanitize_note_filename(filename)};
}

bool is_new_mode(const std::optional<std::string>& mode) { return mode && *mode == "new"; }

// New mode: the first free name, taken exclusively (another writer may
// take a name between the look and the write: then the next is tried).
runtime::Result<fs::path> write_new_note(const Target& t, const std::string& content) {
  // False from create_file_exclusive means the name was taken after the look, so the next round
  // looks again; an error ends the loop at once. The bound keeps constant rivalry from hanging the
  // command: after 1000 lost names the caller gets the EEXIST text.
  for (int attempt = 0; attempt < 1000; ++attempt) {
    fs::path path = unique_note_path(t.folder, t.stem);
    auto created = create_file_exclusive(path, content);
    if (!created) return runtime::Err(created.error());
    if (*created) return path;
  }
  return runtime::Err("failed to finalize file: " + file_ops::os_error_text(EEXIST));
}

}  // namespace

runtime::Result<ObsidianNoteResult> write_obsidian_note(std::string vault_path, std::string folder,
                                                        std::string filename, std::string content,
                                                        std::optional<std::string> write_mode) {
  auto target = prepare(vault_path, folder, filename, kVault);
  if (!target) return runtime::Err(target.error());
  ObsidianNoteResult result;
  if (is_new_mode(write_mode)) {
    auto path = write_new_note(*target, content);
    if (!path) return runtime::Err(path.error());
    // The status keeps its default, Written, because success in new mode means a file was created.
    result.path = file_ops::path_text(*path);
    return result;
  }
  // The extension is appended, not replaced, so a stem "v1.2" becomes "v1.2.md" and keeps its
  // ".2".
  fs::path path = target->folder / (target->stem + ".md");
  auto written = write_file_if_changed(path, content);
  if (!written) return runtime::Err(written.error());
  result.path = file_ops::path_text(path);
  result.status = *written ? NoteWriteStatus::Written : NoteWriteStatus::Skipped;
  return result;
}

runtime::Result<LocalNoteResult> write_local_note(std::string folder_path, std::string subfolder,
                                                  std::string filename, std::string content,
                                                  std::optional<std::string> srt_content,
                                                  std::optional<std::string> write_mode) {
  auto target = prepare(folder_path, subfolder, filename, kFolder);
  if (!target) return runtime::Err(target.error());
  const bool new_mode = is_new_mode(write_mode);
  // Trimming serves this test only: subtitles of nothing but white space count as none and leave
  // srt_path null, while other subtitles are written untrimmed.
  const bool with_srt = srt_content && !text::utf8::trim(*srt_content).empty();
  LocalNoteResult result;
  if (!with_srt) {
    // In new mode this call already writes the note; otherwise it only builds the path, and the
    // write follows below.
    auto note = new_mode ? write_new_note(*target, content)
                         : runtime::Result<fs::path>(target->folder / (target->stem + ".md"));
    if (!note) return runtime::Err(note.error());
    bool wrote = true;
    if (!new_mode) {
      auto written = write_file_if_changed(*note, content);
      if (!written) return runtime::Err(written.error());
      wrote = *written;
    }
    result.md_path = file_ops::path_text(*note);
    result.status = wrote ? NoteWriteStatus::Written : NoteWriteStatus::Skipped;
    return result;
  }
  // The note and its subtitles change together or not at all.
  auto srt_of = [](fs::path note) { return note.replace_extension(".srt"); };
  // srt_of takes its path by value, so replace_extension changes a copy. It swaps just the last
  // extension: "v1.2.md" gives "v1.2.srt".
  fs::path note = target->folder / (target->stem + ".md");
  bool wrote = true;
  if (new_mode) {
    for (int attempt = 0;; ++attempt) {
      if (attempt == 1000) return runtime::Err("failed to finalize file: " + file_ops::os_error_text(EEXIST));
      note = unique_note_path(target->folder, target->stem);
      // The subtitle name is derived afresh from the name tried in this round, so both files share
      // a stem even after a lost race.
      auto created = create_pair_exclusive(note, content, srt_of(note), *srt_content);
      if (!created) return runtime::Err(created.error());
      if (*created) break;
    }
  } else {
    auto written = write_pair_if_changed(note, content, srt_of(note), *srt_content);
    if (!written) return runtime::Err(written.error());
    // One status covers both files: a change in either the note or the subtitles gives Written.
    wrote = *written;
  }
  result.md_path = file_ops::path_text(note);
  result.srt_path = file_ops::path_text(srt_of(note));
  result.status = wrote ? NoteWriteStatus::Written : NoteWriteStatus::Skipped;
  return result;
}

}  // namespace app_core::obsidian
