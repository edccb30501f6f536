// A private world per test: a fresh temporary root with HOME and the XDG
// folders inside it, a headless application whose path resolver points
// there, and the log written to a file the test can read.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "runtime/log.h"
#include "shell/headless.h"
#include "support/temp_dir.h"

namespace local_files_test {

namespace fs = std::filesystem;

inline std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void spit(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline bool running_as_root() { return ::geteuid() == 0; }

class LocalFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    root_dir = std::make_unique<test_support::TempDir>("velmora-localfiles");
    root = root_dir->path();
    paths = shell::Paths::under(root);
    fs::create_directories(paths.home);
    ::setenv("HOME", paths.home.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root / "xdg-data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (root / "xdg-cache").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root / "xdg-config").c_str(), 1);
    logging::reset_logger_for_tests();
    log_path = root / "test.log";
    ASSERT_TRUE(logging::install_file_logger(log_path.string(), logging::Filter::parse("trace")));
    make_app();
  }

  void TearDown() override {
    logging::reset_logger_for_tests();
    app_holder.reset();
    root_dir.reset();  // folders a test made read-only included
  }

  // Rebuilds the application, e.g. after changing `paths`.
  void make_app() {
    app_holder = std::make_unique<shell::HeadlessApp>(shell::AppConfig{}, paths);
  }
  shell::HeadlessApp& headless() { return *app_holder; }
  const shell::App& app() { return app_holder->app(); }

  std::string log_text() const { return slurp(log_path); }

  std::unique_ptr<test_support::TempDir> root_dir;
  fs::path root;
  shell::Paths paths;
  fs::path log_path;
  std::unique_ptr<shell::HeadlessApp> app_holder;
};

}  // namespace local_files_test
