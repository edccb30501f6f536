// Helpers shared by the shell tests: a unique temporary folder and a headless
// application whose folders live in it.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "shell/headless.h"

#include "support/temp_dir.h"

namespace shell_test {

using TempDir = test_support::TempDir;

struct HeadlessFixture {
  TempDir dir;
  shell::HeadlessApp headless{shell::AppConfig{}, shell::Paths::under(dir.path())};
  const shell::App& app = headless.app();
};

}  // namespace shell_test
