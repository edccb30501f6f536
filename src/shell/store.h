// The key-value store: one JSON object kept in a file (".settings.json" in
// the application-data folder by default).
//
// Reads and writes go to the in-memory object under a lock; `save` writes the
// whole object to a temporary file in the same folder, flushes it and renames
// it over the old one (mode 0600), so the file is never half-written. Other
// programs (the command-line face) may rewrite the file: every save takes
// the advisory lock on the file's folder (`store_lock_folder`) that they take too,
// reads the file again and writes back only the keys this store changed
// since its last save or reload; the other keys take the file's values. A
// missing file is an empty store; an unreadable one is an error at `open`
// and is left untouched on disk.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "runtime/result.h"

namespace shell {

inline constexpr const char* kDefaultStoreFile = ".settings.json";

class KeyValueStore {
 public:
  static runtime::Result<std::shared_ptr<KeyValueStore>> open(std::filesystem::path path);

  const std::filesystem::path& path() const { return path_; }

  std::optional<nlohmann::ordered_json> get(const std::string& key) const;
  void set(const std::string& key, nlohmann::ordered_json value);
  bool remove(const std::string& key);  // true when the key existed
  bool has(const std::string& key) const;
  std::vector<std::string> keys() const;
  nlohmann::ordered_json entries() const;  // a copy of the whole object
  void clear();

  runtime::Result<void> save() const;
  runtime::Result<void> reload();

 private:
  explicit KeyValueStore(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
  mutable std::mutex mutex_;
  // Mutable: a save takes in the keys another program changed on disk.
  mutable nlohmann::ordered_json data_ = nlohmann::ordered_json::object();
  // Keys set or removed since the last save or reload; `cleared_` when the
  // whole object was replaced.
  mutable std::set<std::string> changed_;
  mutable bool cleared_ = false;
};

// What writers of a store file lock: the folder that holds it.
std::filesystem::path store_lock_folder(const std::filesystem::path& store_file);
// How long a writer waits for another one to finish.
inline constexpr std::chrono::seconds kStoreLockWait{10};
// A store file is read whole only up to this size.
inline constexpr std::size_t kMaxStoreFileBytes = 16u << 20;

// Changes a store file in place for a writer outside the store (the command
// line): under the lock, reads the object (a missing or blank file is an
// empty object), lets `change` edit it, and writes it back as pretty JSON
// (two-space indentation, no final line end) through a temporary file and a
// rename, mode 0600. A file that cannot be read or holds no JSON object is
// refused and stays untouched.
enum class StoreUpdateStep { CreateFolder, Lock, Read, Serialize, Write };
struct StoreUpdateError {
  StoreUpdateStep step = StoreUpdateStep::Read;
  std::string message;  // the system's or the parser's description
};
tl::expected<void, StoreUpdateError> update_store_file(const std::filesystem::path& path,
                                                       const std::function<void(nlohmann::ordered_json&)>& change);

// Writes `text` to `path` through a temporary file in the same folder, flushed
// and renamed into place. Creates missing parent folders.
runtime::Result<void> write_file_atomically(const std::filesystem::path& path, std::string_view text);

}  // namespace shell
