// Modules loaded on first use: found, loaded once, and every way of not
// finding one is an error that names the file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "module_loader/sample_table.h"
#include "platform/module.h"
#include "support/temp_dir.h"

namespace {

TEST(ModuleLoader, LoadsAModuleOnceFromWhereTheBuildPutIt) {
  auto table = platform::module_table<SampleTable>(VELM_SAMPLE_MODULE_NAME, VELM_SAMPLE_MODULE);
  ASSERT_TRUE(table) << table.error();
  EXPECT_EQ((*table)->answer(), 42);
  auto again = platform::module_table<SampleTable>(VELM_SAMPLE_MODULE_NAME, VELM_SAMPLE_MODULE);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *table);
}

TEST(ModuleLoader, WhatCannotBeLoadedIsAnErrorNamingTheFile) {
  test_support::TempDir dir("velmora-module");
  const auto beside = std::filesystem::read_symlink("/proc/self/exe").parent_path();
  const auto not_elf = dir / "libvelm_broken.so";
  std::ofstream(not_elf) << "not a shared object\n";
  // A module of another build: the same file under another name, read as a
  // table of another size.
  const auto copy = dir / "libvelm_other_build.so";
  std::filesystem::copy_file(VELM_SAMPLE_MODULE, copy);
  const struct {
    const char* name;
    std::string built;
    std::string error_start;
  } cases[] = {
      {"libvelm_missing.so", (dir / "libvelm_missing.so").string(),
       "libvelm_missing.so was not found beside the program (" + beside.string() + ") nor at " +
           (dir / "libvelm_missing.so").string()},
      {"libvelm_broken.so", not_elf.string(), "cannot load " + not_elf.string() + ": "},
      {"libvelm_other_build.so", copy.string(), copy.string() + " is not a module of this build"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto table = platform::module_table<LargerSampleTable>(c.name, c.built);
    ASSERT_FALSE(table);
    EXPECT_EQ(table.error().rfind(c.error_start, 0), 0u) << table.error();
    // The answer is kept: a second call says the same.
    auto again = platform::module_table<LargerSampleTable>(c.name, c.built);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), table.error());
  }
}

}  // namespace
