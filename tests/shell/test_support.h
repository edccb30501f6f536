// Helpers shared by the shell tests: a unique temporary folder and a headless
// application whose folders live in it.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "shell/headless.h"

namespace shell_test {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "shell-test-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

struct HeadlessFixture {
  TempDir dir;
  shell::HeadlessApp headless{shell::AppConfig{}, shell::Paths::under(dir.path())};
  const shell::App& app = headless.app();
};

}  // namespace shell_test
