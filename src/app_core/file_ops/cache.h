// The bulk of the cache: its four sub-folders audio_transcription,
// downloads, playback and subtitles under the cache root, measured, cleared
// and moved to a new root.
//
// The user's own folders are never cache: the download folder in effect,
// the default download folder (the default cache root's `downloads`, still
// holding videos downloaded before another folder was chosen), and the
// custom export and screenshot folders. Measuring and clearing leave them
// and everything in them out, so clearing the cache never deletes downloaded
// videos; a cache that lies inside one of them is still cleared. No walk
// follows a link: a link is counted and removed as itself, so nothing
// outside the cache root is ever counted or deleted, and the size shown is
// what clearing frees.
#pragma once

#include <cstdint>
#include <string>

#include "app_core/file_ops/records.h"
#include "runtime/result.h"
#include "shell/app.h"

namespace app_core::file_ops {

// The four sub-folders, in the order every cache command walks them.
inline constexpr const char* kCacheSubfolders[] = {"audio_transcription", "downloads", "playback",
                                                   "subtitles"};

// Command "get_all_cache_size": the bytes the cache holds (what a clear frees).
runtime::Result<std::uint64_t> get_all_cache_size(const shell::App& app);

// Command "clear_all_cache": removes the cache's sub-folders; answers the
// bytes freed. A part that cannot be removed is logged and left out.
runtime::Result<std::uint64_t> clear_all_cache(const shell::App& app);

// Command "migrate_cache_to_new_folder" (fromPath, toPath): moves the four
// sub-folders from the old root to the new one, by rename or, across file
// systems, by copy and removal. Refuses a new root that is, lies inside or
// contains the old one, and a new root whose sub-folder of one of the four
// names already holds something that is not this migration's (nothing of
// the new root is ever deleted). A migration that a kill stopped goes on
// when asked again between the same roots, and is undone first when asked
// between others (cache_migration.h).
runtime::Result<CacheMigrationResult> migrate_cache_to_new_folder(const shell::App& app,
                                                                  const std::string& from_path,
                                                                  const std::string& to_path);

// At start: undoes a migration that a kill stopped, so the program finds
// the whole cache in the root it reads. Nothing while another migration
// runs.
void finish_left_cache_migration(const shell::App& app);

}  // namespace app_core::file_ops
