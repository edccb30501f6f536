#include "shell/store.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/atomic_file.h"

namespace shell {

namespace fs = std::filesystem;

runtime::Result<void> write_file_atomically(const fs::path& path, std::string_view text) {
  std::error_code ec;
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
  if (ec) return runtime::Err("Failed to create folder " + path.parent_path().string() + ": " + ec.message());
  // 0600 whatever the umask: the settings file holds credentials.
  if (auto failed = platform::replace_file_atomically(path, text, {0600, true})) {
    return runtime::Err(std::string("Failed to ") + failed->step + " " + path.string() + ": " +
                        std::strerror(failed->error));
  }
  return {};
}

namespace {

runtime::Result<nlohmann::ordered_json> read_object(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (!fs::exists(path)) return nlohmann::ordered_json::object();
    return runtime::Err("Failed to read store " + path.string() + ": " + std::strerror(errno));
  }
  std::stringstream text;
  text << in.rdbuf();
  if (text.str().find_first_not_of(" \t\r\n") == std::string::npos) return nlohmann::ordered_json::object();
  auto parsed = nlohmann::ordered_json::parse(text.str(), nullptr, /*allow_exceptions=*/false);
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
}

bool KeyValueStore::remove(const std::string& key) {
  std::lock_guard lock(mutex_);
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
}

runtime::Result<void> KeyValueStore::save() const {
  std::lock_guard lock(mutex_);
  return write_file_atomically(path_, data_.dump(2));
}

runtime::Result<void> KeyValueStore::reload() {
  auto data = read_object(path_);
  if (!data) return runtime::Err(data.error());
  std::lock_guard lock(mutex_);
  data_ = std::move(*data);
  return {};
}

}  // namespace shell
