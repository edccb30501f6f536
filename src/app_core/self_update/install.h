// Replacing the installation folder with a verified release archive.
//
// The archive holds the installation folder's contents (a leading "./" is
// fine). It is unpacked, from the very descriptor that was verified, into a
// fresh staging folder beside the installation; entries that would land
// outside it (absolute paths, "..", links pointing up or out, hard links,
// devices, FIFOs) refuse the whole release. When the staging folder holds
// the executable, it and the installation swap places in one atomic rename
// (RENAME_EXCHANGE) and the old tree is removed. On any failure before the
// swap the staging folder is removed and the installation is untouched.
//
// Only an installation that belongs to the user is replaced: a folder owned
// by someone else or not writable (a package manager's /usr/lib/...) is left
// to its owner.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "runtime/result.h"

namespace app_core::self_update {

// Why the folder cannot be replaced by us; empty when it can.
std::string installation_not_replaceable(const std::filesystem::path& install_dir);

// Told when the run makes a folder of its own (the download, the unpacked
// release) and when that folder is gone or handed over, so that a command
// line that is interrupted can remove it. Either may be empty.
struct FolderWatch {
  std::function<void(const std::filesystem::path&)> made;
  std::function<void(const std::filesystem::path&)> gone;
};

struct InstallLimits {
  std::uint64_t max_unpacked_bytes = 16ull << 30;
  std::size_t max_entries = 200000;
};

runtime::Result<void> install_release_archive(int archive_fd, const std::filesystem::path& install_dir,
                                              std::string_view executable_name, const InstallLimits& limits = {},
                                              const FolderWatch& folders = {});

}  // namespace app_core::self_update
