// Shared by the application-core tests: a temporary folder, a log file that
// captures what the code logs, and a headless application with windows.
#pragma once

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/log.h"
#include "shell/headless.h"

#include "support/temp_dir.h"

namespace app_core_test {

namespace fs = std::filesystem;

using TempDir = test_support::TempDir;

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Installs a file logger for the test's life; `text()` is what was logged.
class LogCapture {
 public:
  LogCapture() : file_(dir_ / "test.log") {
    logging::reset_logger_for_tests();
    logging::install_file_logger(file_.string(), logging::Filter::parse("trace"));
  }
  ~LogCapture() { logging::reset_logger_for_tests(); }
  std::string text() const { return read_file(file_); }
  bool contains(const std::string& needle) const { return text().find(needle) != std::string::npos; }

 private:
  TempDir dir_;
  fs::path file_;
};

// A headless application whose folders live in a temporary folder.
struct Headless {
  TempDir dir;
  shell::HeadlessApp headless;
  explicit Headless(shell::AppConfig config = {}) : headless(std::move(config), shell::Paths::under(dir.path())) {}
  const shell::App& app() const { return headless.app(); }

  shell::Window window(const std::string& label, bool visible = true, bool focused = false,
                       shell::WindowConfig config = {}) {
    config.visible = visible;
    config.focused = focused;
    auto w = app().create_window(label, config);
    if (!w) throw std::runtime_error(w.error());
    return *w;
  }
  std::vector<shell::RecordedEvent> events_named(const std::string& name) const {
    std::vector<shell::RecordedEvent> out;
    for (auto& e : headless.events())
      if (e.event == name) out.push_back(e);
    return out;
  }
};

// Polls `done` until it holds or a generous time passes.
template <class F>
bool eventually(F done, std::chrono::seconds limit = std::chrono::seconds(30)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

}  // namespace app_core_test
