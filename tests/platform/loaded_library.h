// Loads a shared library into the global scope the way a desktop toolkit
// loads its modules: on a thread that has allocated enough for a memory
// arena of its own. The dynamic linker's list of loaded objects then lives
// in that arena, memory a supervisor gives back after it is forked, so a
// supervisor that still needed the dynamic linker would fault.
#pragma once

#include <dlfcn.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace platform_test {

// The dynamic linker's error, or "" once loaded.
inline std::string load_a_library_on_a_thread(const char* name = "libz.so.1") {
  std::string error;
  std::thread([&] {
    std::vector<std::unique_ptr<char[]>> kept;
    for (int i = 0; i < 4096; ++i) kept.emplace_back(new char[1024]);
    if (!::dlopen(name, RTLD_NOW | RTLD_GLOBAL)) error = ::dlerror();
    for (auto& k : kept) k.release();  // the arena stays as it is
  }).join();
  return error;
}

}  // namespace platform_test
