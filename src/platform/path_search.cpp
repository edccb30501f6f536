/*
 * Looks a program up by trying the absolute PATH entries in order and taking the first that passes
 * is_executable_file; Process::spawn then hands the path found to judge_path before running it.
 */
#include "platform/path_search.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace platform {

bool is_executable_file(const std::filesystem::path& path) {
  struct stat st {};
  // The file type is tested because access with X_OK also succeeds on a folder that may be
  // entered.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return ::access(path.c_str(), X_OK) == 0;
}

std::optional<std::filesystem::path> find_program(std::string_view name,
                                                  std::string_view path_text) {
  if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  while (true) {
    auto colon = path_text.find(':');
    // At the last entry colon is npos, so substr takes the whole rest: "/a:/b" yields "/a", then
    // "/b".
    auto entry = path_text.substr(0, colon);
    // Empty and relative entries stand for the current folder: never searched.
    if (!entry.empty() && entry.front() == '/') {
      std::filesystem::path candidate(entry);
      candidate /= name;
      if (is_executable_file(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    path_text.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> find_program_on_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  return find_program(name, path);
}

runtime::Result<std::filesystem::path> current_exe() {
  std::error_code ec;
  // Once the running file has been unlinked, Linux ends this link's text in " (deleted)", and that
  // is returned unchanged.
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return runtime::Err("Failed to find the running executable: " + ec.message());
  return exe;
}

std::string exe_name(std::string_view tool) { return std::string(tool); }

}  // namespace platform
