#include "platform/module.h"

#include "platform/created_files.h"

#include <dlfcn.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <vector>

namespace platform {

namespace {

namespace fs = std::filesystem;

runtime::Result<const void*> load(std::string_view file_name, std::string_view built_path, std::size_t table_size) {
  std::vector<fs::path> places;
  std::error_code ec;
  fs::path beside;
  const auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    beside = exe.parent_path();
    places.push_back(beside / file_name);
  }
  if (!built_path.empty()) places.emplace_back(built_path);
  for (const auto& place : places) {
    if (!fs::is_regular_file(place, ec)) continue;
    auto handle = load_library(place);
    if (!handle) return runtime::Err(handle.error());
    using Entry = const void* (*)();
    auto entry = reinterpret_cast<Entry>(::dlsym(*handle, kModuleEntry));
    const void* table = entry ? entry() : nullptr;
    std::size_t size = 0;
    if (table) std::memcpy(&size, table, sizeof size);
    if (!table || size != table_size) return runtime::Err(place.string() + " is not a module of this build");
    return table;
  }
  return runtime::Err(std::string(file_name) + " was not found beside the program (" +
                      (beside.empty() ? std::string("unknown folder") : beside.string()) + ")" +
                      (built_path.empty() ? std::string() : " nor at " + std::string(built_path)));
}

}  // namespace

runtime::Result<void*> load_library(const fs::path& file) {
  // One that is not there is left to the loader's own words.
  std::error_code ec;
  if (file.string().find('/') != std::string::npos && fs::exists(file, ec))
    if (auto why = why_others_can_change(file))
      return runtime::Err("cannot load " + file.string() + ": another user could change it: " + *why);
  void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();
    return runtime::Err("cannot load " + file.string() + ": " + (why ? why : "unknown error"));
  }
  return handle;
}

runtime::Result<const void*> module_table(std::string_view file_name, std::string_view built_path,
                                          std::size_t table_size) {
  static std::mutex mutex;
  static std::map<std::string, runtime::Result<const void*>, std::less<>> loaded;
  std::lock_guard lock(mutex);
  auto found = loaded.find(file_name);
  if (found == loaded.end())
    found = loaded.emplace(std::string(file_name), load(file_name, built_path, table_size)).first;
  return found->second;
}

}  // namespace platform
