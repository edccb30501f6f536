/*
 * Answers small questions about the machine and the process straight from the C library, keeping
 * no result between calls. A failed query gives a plain answer instead of an error: false for the
 * library, empty strings for the names.
 */
#include "platform/system.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <sys/utsname.h>

#include <cstdio>
#include <cstring>
#include <mutex>

namespace platform {

bool libcuda_loadable() {
  void* handle = ::dlopen("libcuda.so.1", RTLD_LAZY | RTLD_LOCAL);
  if (handle == nullptr) return false;
  ::dlclose(handle);
  return true;
}

namespace {
struct utsname uname_or_empty() {
  struct utsname u {};
  // On failure a zeroed struct goes back, so its character arrays read as empty strings.
  if (::uname(&u) != 0) return {};
  return u;
}
}  // namespace

std::string os_name() { return uname_or_empty().sysname; }
std::string os_version() { return uname_or_empty().release; }
std::string arch() { return uname_or_empty().machine; }

unsigned current_umask() {
  // Linux 4.7 and later print it in /proc/self/status.
  if (std::FILE* f = std::fopen("/proc/self/status", "re")) {
    char line[256];
    unsigned mask = 0;
    bool found = false;
    while (!found && std::fgets(line, sizeof line, f))
      found = std::strncmp(line, "Umask:", 6) == 0 && std::sscanf(line + 6, "%o", &mask) == 1;
    std::fclose(f);
    if (found) return mask & 0777;
  }
  // No /proc: the classic read, serialised at least among our own callers.
  static std::mutex m;
  std::lock_guard lock(m);
  // umask() can only be read by setting it, so the old mask is put back at once.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask & 0777;
}

std::string os_error_text(int err) {
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

std::string os_error_text(const std::error_code& ec) {
  // On Linux both categories carry errno numbers, so strerror fits either.
  if (ec.category() == std::system_category() || ec.category() == std::generic_category())
    return os_error_text(ec.value());
  return ec.message();
}

}  // namespace platform
