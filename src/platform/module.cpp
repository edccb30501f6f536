#include "platform/module.h"

#include "platform/path_judge.h"

#include <dlfcn.h>
#include <unistd.h>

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
  std::string name = file.string();
  int folder_fd = -1;
  if (name.find('/') != std::string::npos) {
    // Judged all the way (platform/path_judge.h) and loaded through the
    // folder judged: the loader opens "/proc/self/fd/<folder>/<name>",
    // which no one else can change after the check. The folder stays open
    // as long as the library (never unloaded): the library's "$ORIGIN" and
    // the name it finds itself by lead there. One that is not there is
    // left to the loader's own words.
    JudgedPath judged = judge_path(file);
    if (judged.refusal)
      return runtime::Err("cannot load " + file.string() + ": another user could change it: " + *judged.refusal);
    if (judged.passed()) {
      folder_fd = judged.folder.release();
      name = descriptor_path(folder_fd, judged.name);
    }
  }
  void* handle = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();
    if (folder_fd >= 0) ::close(folder_fd);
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
