// The ONNX Runtime set-up from the application's resources and the loader,
// each case in a fresh process of its own (the loader and the one-time step
// are process-wide), checked by the log lines it leaves.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <thread>

#include "app_core/ort_init/loader.h"
#include "app_core/ort_init/ort_init.h"
#include "app_core/ort_init/session.h"
#include "runtime/log.h"
#include "shell/headless.h"
#include "support/temp_dir.h"

using test_support::TempDir;
namespace fs = std::filesystem;

namespace {

const fs::path kLibrary = VELMORA_ORT_TEST_LIBRARY;

// Lines of the log file without the time stamp: "LEVEL target] message".
std::vector<std::string> log_lines(const fs::path& file) {
  std::istringstream in(test_support::read_file(file));
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) {
    // "[date time offset LEVEL target] message": drop the first three words.
    std::size_t at = 0;
    for (int i = 0; i < 3 && at != std::string::npos; ++i) at = line.find(' ', at + 1);
    out.push_back(at == std::string::npos ? line : line.substr(at + 1));
  }
  return out;
}

class OrtInit : public ::testing::Test {
 protected:
  // Death tests fork: the child starts from this process, which never touched
  // the loader.

  // Runs `scenario` in a new process with the logger writing to `log_`.
  template <class F>
  void isolated(F scenario) {
    EXPECT_EXIT(
        {
          logging::install_file_logger(log_.string(), logging::Filter::parse("info"));
          scenario();
          std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
  }
  shell::Paths paths() const { return shell::Paths::under(dir_ / "root"); }
  fs::path binaries() const { return dir_ / "root" / "resources" / "binaries"; }

  TempDir dir_{"velmora-ort"};
  fs::path log_ = dir_ / "log.txt";
};

}  // namespace

TEST_F(OrtInit, BundledLibraryIsLoadedOnceAndTheEnvironmentInstalled) {
  fs::create_directories(binaries());
  fs::create_symlink(kLibrary, binaries() / "libonnxruntime.so");
  isolated([&] {
    shell::HeadlessApp app({}, paths());
    std::thread other([&] { app_core::ort_init::ensure_onnxruntime(app.app()); });
    app_core::ort_init::ensure_onnxruntime(app.app());
    other.join();
    app_core::ort_init::ensure_onnxruntime(app.app());
    if (app_core::ort_init::library_version().rfind("1.", 0) != 0) std::exit(3);
    if (app_core::ort_init::library_file() != binaries() / "libonnxruntime.so") std::exit(4);
  });
  const auto lib = (binaries() / "libonnxruntime.so").string();
  EXPECT_EQ(log_lines(log_), (std::vector<std::string>{
                                 "INFO app_core::ort_init] [ort] loading ONNX Runtime from " + lib,
                                 "INFO app_core::ort_init] [ort] loaded ONNX Runtime from " + lib +
                                     " (this thread installed: true)",
                             }));
}

TEST_F(OrtInit, AnEnvironmentMadeEarlierIsReportedAsNotInstalledHere) {
  fs::create_directories(binaries());
  fs::create_symlink(kLibrary, binaries() / "libonnxruntime.so");
  isolated([&] {
    if (!app_core::ort_init::load_library(binaries() / "libonnxruntime.so")) std::exit(3);
    if (!app_core::ort_init::install_environment()) std::exit(4);
    shell::HeadlessApp app({}, paths());
    app_core::ort_init::ensure_onnxruntime(app.app());
  });
  const auto lines = log_lines(log_);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find("(this thread installed: false)"), std::string::npos) << lines[1];
}

TEST_F(OrtInit, FailuresAreOnlyLoggedAndLeaveTheDefaultLookup) {
  const struct {
    const char* name;
    std::function<void()> arrange;
    bool no_resources;
    std::vector<std::string> expected_prefixes;
  } cases[] = {
      {"absent", [] {}, false, {"INFO app_core::ort_init] [ort] bundled DLL not found at "}},
      {"folder", [&] { fs::create_directories(binaries() / "libonnxruntime.so"); }, false,
       {"INFO app_core::ort_init] [ort] loading ONNX Runtime from ",
        "WARN app_core::ort_init] [ort] loading failed ("}},
      {"no resources", [] {}, true, {"WARN app_core::ort_init] [ort] resource directory not available (unknown path: resources)"}},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir_ / "root");
    fs::remove(log_);
    c.arrange();
    isolated([&] {
      auto p = paths();
      if (c.no_resources) p.resources.clear();
      shell::HeadlessApp app({}, p);
      app_core::ort_init::ensure_onnxruntime(app.app());
      app_core::ort_init::ensure_onnxruntime(app.app());
      // The default lookup still finds a library for the sessions.
      if (!app_core::ort_init::api()) std::exit(5);
    });
    const auto lines = log_lines(log_);
    ASSERT_EQ(lines.size(), c.expected_prefixes.size()) << c.name;
    for (std::size_t i = 0; i < lines.size(); ++i)
      EXPECT_EQ(lines[i].rfind(c.expected_prefixes[i], 0), 0u) << c.name << ": " << lines[i];
  }
}

TEST_F(OrtInit, LoaderRefusesAnotherFileAndNamesWhatItTried) {
  isolated([&] {
    ::setenv("VELMORA_ONNXRUNTIME_LIB", kLibrary.c_str(), 1);
    if (!app_core::ort_init::load_library(kLibrary)) std::exit(3);
    if (!app_core::ort_init::load_library(kLibrary)) std::exit(4);  // the same file again is fine
    if (app_core::ort_init::load_library("/nonexistent/libonnxruntime.so")) std::exit(5);
    auto session = app_core::ort_init::Session::open("/nonexistent/model.onnx");
    if (session) std::exit(6);
  });
  isolated([&] {
    if (app_core::ort_init::load_library("/nonexistent/libonnxruntime.so")) std::exit(3);
  });
}

// A resource folder whose name is not UTF-8 is named with U+FFFD in its place.
TEST_F(OrtInit, PathsAreLoggedAsText) {
  const fs::path root = dir_ / "root\xff";
  isolated([&] {
    shell::HeadlessApp app({}, shell::Paths::under(root));
    app_core::ort_init::ensure_onnxruntime(app.app());
  });
  EXPECT_EQ(log_lines(log_),
            (std::vector<std::string>{"INFO app_core::ort_init] [ort] bundled DLL not found at " + dir_.path().string() +
                                      "/root\uFFFD/resources/binaries/libonnxruntime.so, relying on default search (a "
                                      "development build copies libonnxruntime.so into the build output's "
                                      "resources/binaries folder)"}));
}
