// Measuring, copying and removing folder trees for the cache commands.
//
// Every walk here is iterative and holds a bounded number of descriptors, so
// a tree of any depth (20,000 nested folders included) is walked without
// deep recursion and without running out of open files; the way back up
// goes through ".." and is checked against the folder it came from, so a
// folder moved during the walk stops it instead of leading it elsewhere.
//
// No walk ever follows a link: a link is measured with its own size, copied
// as a link and removed as a link. A walk stays on the file system of its
// root: a mount below it is left alone (neither counted nor removed), like a
// folder the caller asks to keep.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/result.h"

namespace app_core::file_ops {

// A folder by identity (device and inode), as a walk meets it.
using FolderId = std::pair<dev_t, ino_t>;

// The identity of the folder at `path`, links followed; none when it is no
// folder.
std::optional<FolderId> folder_id(const std::filesystem::path& path);

// What one sweep of a tree did.
struct SweepResult {
  std::uint64_t bytes = 0;  // measured, or removed when removing
  std::optional<std::string> error;  // first failure (os_error_text), when removing
  bool kept_something = false;  // a kept folder or a mount lies below
};

// Measures (`remove` false) or removes (`remove` true) the tree at `folder`
// without following links, leaving out every folder whose identity is in
// `keep` and everything below it; the folders on the way to a kept one stay
// too. `folder` itself must be a real folder (a link to one is not
// entered). Measuring and removing walk the same entries under the same
// rules, so the bytes measured are the bytes a removal frees. A removal goes
// on past what it cannot remove and reports the first failure; the removed
// bytes count only what was really removed. `folder` itself is removed last,
// unless something is kept below it.
SweepResult sweep_tree(const std::filesystem::path& folder, const std::vector<FolderId>& keep, bool remove);

// Total of the sizes of every entry below `folder` that is not a folder
// (a link counts with its own size; links are not followed). 0 for a
// missing folder or a path that is no folder; unreadable parts count 0.
// Never fails.
std::uint64_t dir_size(const std::filesystem::path& folder);

// Copies the tree at `source` into `target` (created with its parents),
// replacing files of the same name there and keeping files the source lacks.
// Links are copied as links; FIFOs, devices and sockets are skipped; the
// target tree itself is never copied into itself. Stops at the first
// failure, keeping what was copied: "创建目录失败: {}", "读取源目录失败: {}",
// "读取目录项失败: {}" or "复制文件失败: {}".
runtime::Result<void> copy_dir_recursive(const std::filesystem::path& source,
                                         const std::filesystem::path& target);

// Removes a folder and everything below it. Links inside are removed as
// links, never followed; a path that is not a folder (a file, or a link even
// when it points to a folder) is not removed and fails. The error is an
// os_error_text.
runtime::Result<void> remove_folder_tree(const std::filesystem::path& folder);

}  // namespace app_core::file_ops
