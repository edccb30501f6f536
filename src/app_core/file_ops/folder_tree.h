// Measuring, copying and removing folder trees for the cache commands.
//
// Walks follow links into linked folders (a cache may hold a link to a
// folder elsewhere) but never enter a folder that is already on the current
// path of the walk, so a link back to one of its own ancestors is passed over
// instead of recursing without end.
#pragma once

#include <cstdint>
#include <filesystem>

#include "runtime/result.h"

namespace app_core::file_ops {

// Total of the sizes the folder listings report for every file below
// `folder` (a link counts with its own size). 0 for a missing folder or a
// path that is no folder; unreadable parts count 0. Never fails.
std::uint64_t dir_size(const std::filesystem::path& folder);

// Copies the tree at `source` into `target` (created with its parents),
// replacing files of the same name there and keeping files the source lacks.
// Stops at the first failure, keeping what was copied: "创建目录失败: {}",
// "读取源目录失败: {}", "读取目录项失败: {}" or "复制文件失败: {}".
runtime::Result<void> copy_dir_recursive(const std::filesystem::path& source,
                                         const std::filesystem::path& target);

// Removes a folder and everything below it. Links inside are removed as
// links, never followed; a path that is not a folder (a file, or a link even
// when it points to a folder) is not removed and fails. The error is an
// os_error_text.
runtime::Result<void> remove_folder_tree(const std::filesystem::path& folder);

}  // namespace app_core::file_ops
