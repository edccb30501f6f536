// Designated initializers leave the other fields at their defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "test_support.h"

namespace fs = std::filesystem;

namespace {

// Checks the key-value store against real files in a temporary folder: opening, changing keys,
// saving, reloading, and replacing a file in one step. Two helpers look at the disk directly, one
// for a file's text and one for a folder's names, so the results do not rest on the store's own
// view. The usual path is to open, set keys and save, then compare the file or read it again
// through the store.
std::string read(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Sorted because a directory iterator gives no fixed order, and callers compare against exact
// lists.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

TEST(KeyValueStore, RoundTripThroughTheFile) {
  shell_test::TempDir dir;
  // The nested folder does not exist yet, so it has to be made by the time save succeeds.
  auto path = dir.path() / "nested" / ".settings.json";
  auto store = shell::KeyValueStore::open(path);
  ASSERT_TRUE(store) << store.error();
  EXPECT_TRUE((*store)->keys().empty());  // a missing file is an empty store
  (*store)->set("VelmoraApiToken", "tok");
  (*store)->set("window", {{"w", 800}});
  (*store)->set("gone", true);
  EXPECT_TRUE((*store)->remove("gone"));
  // The result tells whether the key was there, so a second removal gives false.
  EXPECT_FALSE((*store)->remove("gone"));
  ASSERT_TRUE((*store)->save());

  EXPECT_EQ(nlohmann::ordered_json::parse(read(path)), nlohmann::ordered_json({{"VelmoraApiToken", "tok"}, {"window", {{"w", 800}}}}));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // it holds credentials
  EXPECT_EQ(names_in(path.parent_path()), std::vector<std::string>{".settings.json"});  // no temp left

  auto again = shell::KeyValueStore::open(path);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->get("window"), nlohmann::ordered_json({{"w", 800}}));
  EXPECT_EQ((*again)->get("missing"), std::nullopt);
}

TEST(KeyValueStore, ReloadSeesAnotherWriter) {
  shell_test::TempDir dir;
  auto path = dir.path() / ".settings.json";
  auto store = *shell::KeyValueStore::open(path);
  store->set("a", 1);
  ASSERT_TRUE(store->save());
  // The command-line face rewrites the file behind our back.
  ASSERT_TRUE(shell::write_file_atomically(path, R"({"a": 2, "VelmoraApp": "{}"})"));
  // The store had set a to 1; after the reload the file's 2 must win.
  ASSERT_TRUE(store->reload());
  EXPECT_EQ(store->get("a"), 2);
  EXPECT_TRUE(store->has("VelmoraApp"));
}

TEST(KeyValueStore, UnreadableFileIsAnErrorAndStaysUntouched) {
  shell_test::TempDir dir;
  struct Case {
    std::string content, error;
  };
  // The first text does not parse at all; the second parses, but its top level is an array.
  for (const auto& c : std::vector<Case>{{"{not json", "invalid JSON"}, {"[1,2]", "not a JSON object"}}) {
    auto path = dir.path() / "broken.json";
    std::ofstream(path) << c.content;
    auto store = shell::KeyValueStore::open(path);
    ASSERT_FALSE(store);
    EXPECT_NE(store.error().find(c.error), std::string::npos) << store.error();
    EXPECT_EQ(read(path), c.content);
  }
  auto empty = dir.path() / "empty.json";
  // Only white space counts as an empty store, not as invalid JSON.
  std::ofstream(empty) << "  \n";
  EXPECT_TRUE(shell::KeyValueStore::open(empty));
}

TEST(KeyValueStore, AtomicWriteReplacesWholeAndFailsCleanly) {
  shell_test::TempDir dir;
  auto path = dir.path() / "f.json";
  // Much longer than the next write, so any leftover of the old content would show in the
  // comparison.
  ASSERT_TRUE(shell::write_file_atomically(path, std::string(100000, 'x')));
  ASSERT_TRUE(shell::write_file_atomically(path, "short"));
  EXPECT_EQ(read(path), "short");
  // A folder where the file should be: the rename fails, nothing is left behind.
  fs::create_directories(dir.path() / "taken" / "inner");
  auto failed = shell::write_file_atomically(dir.path() / "taken", "x");
  ASSERT_FALSE(failed);
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"f.json", "taken"}));
}

TEST(KeyValueStore, AppStoresLiveInTheDataFolderAndAreShared) {
  shell_test::HeadlessFixture f;
  auto a = f.app.store();
  auto b = f.app.store(".settings.json");
  ASSERT_TRUE(a && b);
  // This compares the pointers, not the contents: the default name and the explicit one must lead
  // to the same store object.
  EXPECT_EQ(*a, *b);
  EXPECT_EQ((*a)->path(), f.dir.path() / "data" / ".settings.json");
  auto other = f.app.store("other.json");
  EXPECT_NE(*other, *a);
}
