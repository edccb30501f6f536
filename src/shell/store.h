// The key-value store: one JSON object kept in a file (".settings.json" in
// the application-data folder by default).
//
// Reads and writes go to the in-memory object under a lock; `save` writes the
// whole object to a temporary file in the same folder, flushes it and renames
// it over the old one, so the file is never half-written. Other programs (the
// command-line face) may rewrite the file; `reload` reads it again. A missing
// file is an empty store; an unreadable one is an error at `open` and is left
// untouched on disk.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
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
  nlohmann::ordered_json data_ = nlohmann::ordered_json::object();
};

// Writes `text` to `path` through a temporary file in the same folder, flushed
// and renamed into place. Creates missing parent folders.
runtime::Result<void> write_file_atomically(const std::filesystem::path& path, std::string_view text);

}  // namespace shell
