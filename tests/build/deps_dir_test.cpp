// The dependency folder as the build finds it: from VELMORA_DEPS_DIR in the
// environment of each configure (as scripts/setup-deps.sh does), never from
// what an earlier configure of the same build folder kept, and a folder that
// lacks a library the program needs ends the configure, naming the file.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/generated_media.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

struct Configured {
  bool ok = false;
  std::string output;
};

// CMake on the project's sources into `build`, with `deps` as VELMORA_DEPS_DIR.
Configured configure(const fs::path& build, const fs::path& deps) {
  const std::string out = test_support::command_output(
      "VELMORA_DEPS_DIR='" + deps.string() + "' '" VELMORA_TEST_CMAKE "' -S '" VELMORA_TEST_SOURCE_DIR "' -B '" +
      build.string() + "' -G Ninja 2>&1; echo \"exit=$?\"");
  return {out.ends_with("exit=0\n"), out};
}

// A folder of links to every entry of the real dependency folder: the same
// files under another name.
fs::path linked_deps(const fs::path& where) {
  fs::create_directories(where);
  for (const auto& entry : fs::directory_iterator(VELMORA_TEST_DEPS_DIR))
    fs::create_symlink(entry.path(), where / entry.path().filename());
  return where;
}

const std::string kSherpa = "sherpa-onnx-linux-x64-1.13.8";

// The configure's report of a missing file: the whole path on a line of its own.
std::string missing(const fs::path& file) { return "Missing file the build needs:\n\n    " + file.string() + "\n"; }

TEST(DepsDir, AnEmptyFolderEndsTheConfigureNamingTheFile) {
  test_support::TempDir dir("velmora-deps-check");
  fs::create_directories(dir / "empty");
  const auto run = configure(dir / "build", dir / "empty");
  EXPECT_FALSE(run.ok) << run.output;
  EXPECT_NE(run.output.find(missing(dir / "empty" / kSherpa / "libsherpa-onnx-c-api.so")),
            std::string::npos)
      << run.output;
}

// A folder with the speech library but without llama.cpp or the ONNX
// Runtime: each missing file is named in its turn.
TEST(DepsDir, EachMissingLibraryIsNamed) {
  test_support::TempDir dir("velmora-deps-check");
  const fs::path deps = dir / "deps";
  fs::create_directories(deps / kSherpa);
  fs::create_symlink(fs::path(VELMORA_TEST_DEPS_DIR) / kSherpa / "libsherpa-onnx-c-api.so",
                     deps / kSherpa / "libsherpa-onnx-c-api.so");
  auto run = configure(dir / "build", deps);
  EXPECT_FALSE(run.ok);
  EXPECT_NE(run.output.find(missing(deps / kSherpa / "libonnxruntime.so")), std::string::npos)
      << run.output;
  fs::create_symlink(fs::path(VELMORA_TEST_DEPS_DIR) / kSherpa / "libonnxruntime.so",
                     deps / kSherpa / "libonnxruntime.so");
  run = configure(dir / "build", deps);
  EXPECT_FALSE(run.ok);
  EXPECT_NE(run.output.find(missing(deps / "llama.cpp-<digest>/bin/libllama.so")), std::string::npos)
      << run.output;
}

// One build folder configured under one dependency folder, then another:
// the second configure follows the environment, not the first one's cache.
TEST(DepsDir, AChangedFolderIsFollowedByTheSameBuildFolder) {
  test_support::TempDir dir("velmora-deps-check");
  const fs::path build = dir / "build";
  const fs::path first = linked_deps(dir / "first");
  auto run = configure(build, first);
  ASSERT_TRUE(run.ok) << run.output;
  const fs::path bundled = build / "src/main/binaries/libonnxruntime.so";
  EXPECT_EQ(fs::read_symlink(bundled), first / kSherpa / "libonnxruntime.so");

  fs::create_directories(dir / "empty");
  run = configure(build, dir / "empty");
  EXPECT_FALSE(run.ok) << run.output;
  EXPECT_NE(run.output.find(missing(dir / "empty" / kSherpa / "libsherpa-onnx-c-api.so")),
            std::string::npos)
      << run.output;

  const fs::path second = linked_deps(dir / "second");
  run = configure(build, second);
  ASSERT_TRUE(run.ok) << run.output;
  EXPECT_EQ(fs::read_symlink(bundled), second / kSherpa / "libonnxruntime.so");
  const std::string rules = test_support::read_file(build / "build.ninja");
  EXPECT_NE(rules.find((second / kSherpa).string()), std::string::npos);
  EXPECT_EQ(rules.find(first.string()), std::string::npos) << "a path of the first folder is left in build.ninja";
}

}  // namespace
