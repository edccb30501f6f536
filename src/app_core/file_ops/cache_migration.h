// A cache migration that a kill cannot leave half done.
//
// Before the first sub-folder moves, a journal in the application data
// folder ("cache-migration.json": the two roots and the names that move)
// is written and held (flock) for the migration's life. Each sub-folder
// moves by one rename or, across file systems, by a copy into
// ".<name>.velmora-migrating" in the new root, renamed to its name once
// whole; whatever goes (a source after its copy, a target put back) is
// first renamed to ".<name>.velmora-trash" and removed from there. So a
// name of the four always holds a whole tree, and where both roots hold
// one, both are whole.
//
// A journal whose lock is free is a migration that a kill stopped. The
// next start undoes it (every sub-folder back in the old root, which the
// program still reads: the cache folder setting changes only after a
// migration succeeded), and a migration asked again between the same two
// roots goes on from where it stopped; one between other roots undoes it
// first.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "runtime/result.h"

namespace app_core::file_ops {

struct MigrationPlan {
  std::string from;
  std::string to;
  std::vector<std::string> names;
};

class MigrationJournal {
 public:
  // Written and held, in `data_dir`.
  static runtime::Result<MigrationJournal> begin(const std::filesystem::path& data_dir, MigrationPlan plan);
  // What a stopped migration left: none when there is no journal; an error
  // when another migration holds it now.
  static runtime::Result<std::optional<MigrationJournal>> left(const std::filesystem::path& data_dir);

  MigrationJournal(MigrationJournal&& other) noexcept;
  MigrationJournal& operator=(MigrationJournal&&) = delete;
  MigrationJournal(const MigrationJournal&) = delete;
  ~MigrationJournal();  // releases it, the file kept (unless ended)

  const MigrationPlan& plan() const { return plan_; }
  // The migration is done or undone: the journal goes.
  void end();

 private:
  MigrationJournal(std::filesystem::path path, int fd, MigrationPlan plan)
      : path_(std::move(path)), fd_(fd), plan_(std::move(plan)) {}
  std::filesystem::path path_;
  int fd_ = -1;
  MigrationPlan plan_;
};

// Moves `name` from the old root to the new one as above; a name already
// moved (by a run that stopped) counts as moved. Its size (measured at its
// source, or at the new root when it was there already), or the error texts
// of a migration.
runtime::Result<std::uint64_t> move_cache_subfolder(const MigrationPlan& plan, const std::string& name);

// Puts every name of `plan` back in the old root and removes what the
// migration made in both. The first failure's text.
runtime::Result<void> undo_migration(const MigrationPlan& plan);

}  // namespace app_core::file_ops
