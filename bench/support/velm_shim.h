// `velm` as users start it: through the command shim the windowed face
// writes (a "#!/bin/sh" script that `exec`s the executable with its
// arguments), so a start-up figure counts the shell's start too. Link
// `app_core_base` beside `bench_support`.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include "app_core/cli_shim.h"

namespace bench_support {

// Writes the shim for `exe` as `folder`/velm (mode 0755) and answers its path.
inline std::string write_velm_shim(const std::filesystem::path& folder, const std::filesystem::path& exe) {
  namespace fs = std::filesystem;
  fs::create_directories(folder);
  const fs::path shim = folder / "velm";
  std::ofstream(shim, std::ios::trunc) << app_core::setup::shim_script(exe);
  fs::permissions(shim, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  return shim.string();
}

}  // namespace bench_support
