// The local record store: JSON records of the interface kept as one file per
// record, "<id>.json", in a flat record folder.
//
// A record is any JSON value, written compact (members in the order they
// arrived, no spaces, no final line feed, characters beyond ASCII as they
// are). A put writes "<id>.json.tmp" and renames it over "<id>.json", so a
// record file only ever holds one whole record. Puts of the same id are
// serialised with a lock on the temporary file (also between processes), so
// concurrent writers never mix their bytes; the last rename wins.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "records/record.h"
#include "runtime/result.h"

namespace app_core::local_history::store {

inline constexpr std::string_view kStoreTarget = "app_core::local_history::store";

// 1 to 128 characters, each an ASCII letter, digit, "-" or "_".
bool is_valid_record_id(std::string_view id);

// "非法的记录 ID: {id}", "无法创建历史目录: {}", "写入历史失败: {}".
runtime::Result<void> local_history_put(const std::filesystem::path& folder, const std::string& id,
                                        const records::JsonValue& record);

// Every readable record, by id, in the order the folder lists them. A
// missing folder gives {}; files that cannot be read or parsed are skipped
// with a warning ("[local_history] skip {}: {}", "[local_history] skip
// unreadable {}: {}"); other names are skipped silently. Never fails.
records::JsonValue local_history_list(const std::filesystem::path& folder);

// "非法的记录 ID: {id}", "删除历史失败: {}". A missing file or folder is success.
runtime::Result<void> local_history_delete(const std::filesystem::path& folder,
                                           const std::string& id);

}  // namespace app_core::local_history::store
