#include "app_core/local_history/store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app_core/file_ops/local_fs.h"
#include "platform/regular_file.h"
#include "runtime/log.h"
#include "text/utf8.h"
#include "platform/created_files.h"

namespace app_core::local_history::store {
namespace {

namespace fs = std::filesystem;
using file_ops::os_error_text;
using Json = records::Json;

constexpr std::size_t kMaxIdBytes = 128;
// No record the interface keeps comes near this; a bigger file is not one of ours.
constexpr std::uint64_t kMaxRecordBytes = 1ull << 30;

runtime::Result<void> write_all(int fd, std::string_view text) {
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return runtime::Err(os_error_text(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// Opens the id's temporary file and takes its lock. A writer that waited
// for the lock while the holder renamed the file into place finds a
// different file at the path and opens again, so it never writes into the
// record file itself.
runtime::Result<int> open_locked_temp(const fs::path& temp) {
  for (;;) {
    // A FIFO or a link in the temporary file's place is refused, never waited on.
    platform::RegularFile file = platform::open_regular_file_for_write(temp, O_CREAT);
    if (file.not_regular) return runtime::Err(std::string(platform::kNotRegularFileText));
    if (!file) return runtime::Err(os_error_text(file.error));
    const int fd = std::exchange(file.fd, -1);
    while (::flock(fd, LOCK_EX) != 0) {
      if (errno != EINTR) {
        const int err = errno;
        ::close(fd);
        return runtime::Err(os_error_text(err));
      }
    }
    struct stat held {}, at_path {};
    if (::fstat(fd, &held) == 0 && ::lstat(temp.c_str(), &at_path) == 0 &&
        held.st_dev == at_path.st_dev && held.st_ino == at_path.st_ino)
      return fd;
    ::close(fd);
  }
}

}  // namespace

bool is_valid_record_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxIdBytes) return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

runtime::Result<void> local_history_put(const fs::path& folder, const std::string& id,
                                        const records::JsonValue& record) {
  if (!is_valid_record_id(id)) return runtime::Err(fmt::format("非法的记录 ID: {}", id));
  std::error_code ec = platform::make_folders(folder);
  if (ec) return runtime::Err(fmt::format("无法创建历史目录: {}", os_error_text(ec)));
  const fs::path target = folder / (id + ".json");
  const fs::path temp = folder / (id + ".json.tmp");
  const std::string text = record.get().dump(-1, ' ', false, Json::error_handler_t::replace);

  auto fd = open_locked_temp(temp);
  if (!fd) return runtime::Err(fmt::format("写入历史失败: {}", fd.error()));
  // A write that fails leaves no half record behind: the temporary file
  // goes (under its lock, so a waiting writer opens a fresh one).
  auto fail = [&](std::string error) {
    ::unlink(temp.c_str());
    ::close(*fd);
    return runtime::Err(fmt::format("写入历史失败: {}", error));
  };
  if (::ftruncate(*fd, 0) != 0) return fail(os_error_text(errno));
  if (auto written = write_all(*fd, text); !written) return fail(written.error());
  if (::fsync(*fd) != 0) return fail(os_error_text(errno));
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail(os_error_text(errno));
  ::close(*fd);  // releases the lock only after the rename
  return {};
}

records::JsonValue local_history_list(const fs::path& folder) {
  Json listing = Json::object();
  // Ids are file names, so they are unique: members are appended without the
  // ordered map's linear search for an existing key.
  auto& members = static_cast<std::vector<std::pair<const std::string, Json>>&>(
      listing.get_ref<Json::object_t&>());
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return records::JsonValue(std::move(listing));
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name(e->d_name);
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || name.substr(dot + 1) != "json") continue;
    const std::string_view stem = name.substr(0, dot);
    if (!is_valid_record_id(stem)) continue;  // ASCII only, so valid text too
    const fs::path path = folder / name;
    auto text = file_ops::read_whole_file(path, kMaxRecordBytes);
    if (text && !text::utf8::is_valid(*text))
      text = runtime::Err(std::string("stream did not contain valid UTF-8"));
    if (!text) {
      logging::warn(kStoreTarget, "[local_history] skip {}: {}", file_ops::path_text(path),
                    text.error());
      continue;
    }
    try {
      members.emplace_back(std::string(stem), Json::parse(*text));
    } catch (const Json::exception& error) {
      logging::warn(kStoreTarget, "[local_history] skip unreadable {}: {}",
                    file_ops::path_text(path), error.what());
    }
  }
  ::closedir(dir);
  return records::JsonValue(std::move(listing));
}

runtime::Result<void> local_history_delete(const fs::path& folder, const std::string& id) {
  if (!is_valid_record_id(id)) return runtime::Err(fmt::format("非法的记录 ID: {}", id));
  const fs::path target = folder / (id + ".json");
  if (::unlink(target.c_str()) != 0 && errno != ENOENT)
    return runtime::Err(fmt::format("删除历史失败: {}", os_error_text(errno)));
  return {};
}

}  // namespace app_core::local_history::store
