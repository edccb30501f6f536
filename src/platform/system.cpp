#include "platform/system.h"

#include <dlfcn.h>
#include <sys/utsname.h>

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
  if (::uname(&u) != 0) return {};
  return u;
}
}  // namespace

std::string os_name() { return uname_or_empty().sysname; }
std::string os_version() { return uname_or_empty().release; }
std::string arch() { return uname_or_empty().machine; }

}  // namespace platform
