#include "shell/store.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace shell {

namespace fs = std::filesystem;

runtime::Result<void> write_file_atomically(const fs::path& path, std::string_view text) {
  std::error_code ec;
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
  if (ec) return runtime::Err("Failed to create folder " + path.parent_path().string() + ": " + ec.message());

  static std::atomic<unsigned> counter{0};
  fs::path temp = path;
  temp += ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
  // 0600: the settings file holds credentials.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return runtime::Err("Failed to write " + path.string() + ": " + std::strerror(errno));
  auto fail = [&](const char* what) {
    std::string error = std::string("Failed to ") + what + " " + path.string() + ": " + std::strerror(errno);
    ::close(fd);
    ::unlink(temp.c_str());
    return runtime::Err(error);
  };
  const char* data = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write");
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return fail("flush");
  if (::close(fd) != 0) {
    ::unlink(temp.c_str());
    return runtime::Err("Failed to write " + path.string() + ": " + std::strerror(errno));
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    std::string error = "Failed to replace " + path.string() + ": " + std::strerror(errno);
    ::unlink(temp.c_str());
    return runtime::Err(error);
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
