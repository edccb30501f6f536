/*
 * Keeps a JSON object in memory and folds its changes into a file that other processes may write
 * too. `open` and `reload` take the object from disk; `set`, `remove` and `clear` only edit memory
 * and note what changed; `save` uses those notes to merge with the file's present content. `save`
 * and `update_store_file` both make the folder, lock it, and only then read and write. A read
 * before the lock could miss another writer's change and overwrite it.
 */
#include "shell/store.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/atomic_file.h"
#include "platform/file_lock.h"
#include "platform/regular_file.h"
#include "platform/created_files.h"

namespace shell {

namespace fs = std::filesystem;

runtime::Result<void> write_file_atomically(const fs::path& path, std::string_view text) {
  std::error_code ec;
  if (path.has_parent_path()) ec = platform::make_folders(path.parent_path());
  if (ec) return runtime::Err("Failed to create folder " + path.parent_path().string() + ": " + ec.message());
  // 0600 whatever the umask: the settings file holds credentials.
  if (auto failed = platform::replace_file_atomically(path, text, {0600, true})) {
    return runtime::Err(std::string("Failed to ") + failed->step + " " + path.string() + ": " +
                        std::strerror(failed->error));
  }
  return {};
}

namespace {

// The object in a store file: a missing or blank file is an empty object.
// `missing` tells the two apart from a file that holds "{}".
runtime::Result<nlohmann::ordered_json> read_object(const fs::path& path, bool* missing = nullptr) {
  auto file = platform::read_regular_file(path, kMaxStoreFileBytes);
  if (missing) *missing = file.error == ENOENT;
  if (file.error == ENOENT) return nlohmann::ordered_json::object();
  if (file.too_large) return runtime::Err("Failed to read store " + path.string() + ": file too large");
  if (file.not_regular) return runtime::Err("Failed to read store " + path.string() + ": not a regular file");
  if (file.error) return runtime::Err("Failed to read store " + path.string() + ": " + std::strerror(file.error));
  // Tested before parsing, because the parser treats blank text as an error.
  if (file.bytes.find_first_not_of(" \t\r\n") == std::string::npos) return nlohmann::ordered_json::object();
  auto parsed = nlohmann::ordered_json::parse(file.bytes, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) return runtime::Err("Failed to read store " + path.string() + ": invalid JSON");
  if (!parsed.is_object()) return runtime::Err("Failed to read store " + path.string() + ": not a JSON object");
  return parsed;
}

}  // namespace

runtime::Result<std::shared_ptr<KeyValueStore>> KeyValueStore::open(fs::path path) {
  auto data = read_object(path);
  if (!data) return runtime::Err(data.error());
  std::shared_ptr<KeyValueStore> store(new KeyValueStore(std::move(path)));
  store->data_ = std::move(*data);
  return store;
}

std::optional<nlohmann::ordered_json> KeyValueStore::get(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto it = data_.find(key);
  if (it == data_.end()) return std::nullopt;
  return *it;
}

void KeyValueStore::set(const std::string& key, nlohmann::ordered_json value) {
  std::lock_guard lock(mutex_);
  data_[key] = std::move(value);
  changed_.insert(key);
}

bool KeyValueStore::remove(const std::string& key) {
  std::lock_guard lock(mutex_);
  // Noted even when the key is not in memory: another program may have added it to the file, and
  // `save` must then erase it there.
  changed_.insert(key);
  return data_.erase(key) > 0;
}

bool KeyValueStore::has(const std::string& key) const {
  std::lock_guard lock(mutex_);
  return data_.contains(key);
}

std::vector<std::string> KeyValueStore::keys() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> keys;
  for (auto it = data_.begin(); it != data_.end(); ++it) keys.push_back(it.key());
  return keys;
}

nlohmann::ordered_json KeyValueStore::entries() const {
  std::lock_guard lock(mutex_);
  return data_;
}

void KeyValueStore::clear() {
  std::lock_guard lock(mutex_);
  data_ = nlohmann::ordered_json::object();
  // Makes `save` skip the merge and write `data_` alone, so the notes on single keys are no longer
  // needed. Keys set after this are in `data_` anyway.
  cleared_ = true;
  changed_.clear();
}

runtime::Result<void> KeyValueStore::save() const {
  std::lock_guard lock(mutex_);
  std::error_code ec;
  if (path_.has_parent_path()) ec = platform::make_folders(path_.parent_path());
  if (ec) return runtime::Err("Failed to create folder " + path_.parent_path().string() + ": " + ec.message());
  // The folder must exist before it can be locked. The mutex stays held throughout, so no thread
  // can change `data_` between the merge and the resets below.
  auto file_lock = platform::FileLock::on_folder(store_lock_folder(path_), kStoreLockWait);
  if (!file_lock) return runtime::Err("Failed to save store " + path_.string() + ": " + file_lock.error());
  // Another program may have changed keys since we read the file: start from
  // what is on disk and lay our own changes over it. A file that became
  // unreadable is replaced by our copy, as before.
  nlohmann::ordered_json merged = data_;
  if (!cleared_) {
    if (auto disk = read_object(path_)) {
      merged = std::move(*disk);
      // With {"a":1,"b":2} on disk and only a set to 5 here, the result is {"a":5,"b":2}, whatever
      // old b memory holds. A noted key absent from `data_` was removed, so it is erased.
      for (const auto& key : changed_) {
        auto it = data_.find(key);
        if (it == data_.end()) merged.erase(key);
        else merged[key] = *it;
      }
    }
  }
  std::string text;
  try {
    // dump throws on strings that are not valid UTF-8; the file is untouched at this point.
    text = merged.dump(2);
  } catch (const std::exception& e) {
    return runtime::Err("Failed to save store " + path_.string() + ": " + e.what());
  }
  if (auto written = write_file_atomically(path_, text); !written) return written;
  // Reached only after a successful write. After a failure the notes remain, so the next `save`
  // tries the same changes again.
  data_ = std::move(merged);
  changed_.clear();
  cleared_ = false;
  return {};
}

runtime::Result<void> KeyValueStore::reload() {
  // A failed read leaves memory unchanged; a good one discards changes not yet saved.
  auto data = read_object(path_);
  if (!data) return runtime::Err(data.error());
  std::lock_guard lock(mutex_);
  data_ = std::move(*data);
  changed_.clear();
  cleared_ = false;
  return {};
}

// Writers lock the folder because the rename replaces the file itself, and a lock on the old file
// would not hold back someone opening the new one. A bare name such as a.json gives ".".
fs::path store_lock_folder(const fs::path& store_file) {
  return store_file.has_parent_path() ? store_file.parent_path() : fs::path(".");
}

tl::expected<void, StoreUpdateError> update_store_file(const fs::path& path,
                                                       const std::function<void(nlohmann::ordered_json&)>& change) {
  using Step = StoreUpdateStep;
  auto fail = [](Step step, std::string message) {
    return tl::unexpected<StoreUpdateError>(StoreUpdateError{step, std::move(message)});
  };
  std::error_code ec;
  if (path.has_parent_path()) ec = platform::make_folders(path.parent_path());
  if (ec) return fail(Step::CreateFolder, ec.message());
  auto file_lock = platform::FileLock::on_folder(store_lock_folder(path), kStoreLockWait);
  if (!file_lock) return fail(Step::Lock, file_lock.error());
  auto data = read_object(path);
  if (!data) return fail(Step::Read, data.error());
  // Runs with the folder lock held, so other writers that take it wait until this returns.
  change(*data);
  std::string text;
  try {
    text = data->dump(2);
  } catch (const std::exception& e) {
    return fail(Step::Serialize, e.what());
  }
  if (auto failed = platform::replace_file_atomically(path, text, {0600, true}))
    return fail(Step::Write, std::string(failed->step) + ": " + std::strerror(failed->error));
  return {};
}

}  // namespace shell
