// Where the driver sends a `summarize` input, and where the command line
// finds its files for this build's identifier.
#include <gtest/gtest.h>

#include "app_core/app_version.h"
#include "app_core/cli_mode/driver.h"
#include "app_core/cli_mode/paths.h"
#include "support/temp_dir.h"

using namespace app_core::cli_mode;
namespace fs = std::filesystem;

namespace {

// Changes the working folder for one scope.
class InFolder {
 public:
  explicit InFolder(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~InFolder() { fs::current_path(old_); }

 private:
  fs::path old_;
};

TEST(SummarizeRoute, LinksAndLocalFiles) {
  test_support::TempHome home;
  test_support::write_file(home.path() / "www.example.com" / "a", "x");
  test_support::write_file(home.path() / "lecture", "x");
  fs::create_directories(home.path() / "folder");
  InFolder here(home.path());
  struct Case {
    const char* input;
    SummarizeRoute route;
  };
  const Case cases[] = {
      {"https://v.test/watch?v=1", SummarizeRoute::Link},
      {"www.example.com/a", SummarizeRoute::Link},  // a bare web address even though such a file exists
      {"example.com/watch", SummarizeRoute::Link},
      {"podcast", SummarizeRoute::Link},             // names nothing on disk, no path form
      {"lecture", SummarizeRoute::LocalFile},        // an existing file
      {"folder", SummarizeRoute::LocalFile},         // an existing folder: the local flow refuses it
      {"./talk.mp4", SummarizeRoute::LocalFile},     // a path form, even when missing
      {"~/lecture", SummarizeRoute::LocalFile},
      {"C:\\media\\talk.mp4", SummarizeRoute::LocalFile},
      {"talk.MKV", SummarizeRoute::LocalFile},
      {"HTTPS://v.test/a", SummarizeRoute::Link},    // no link form and no path form: a word for the link flow
  };
  for (const Case& c : cases) EXPECT_EQ(summarize_route(c.input), c.route) << c.input;
}

// The command line and the windowed face agree on the identifier, so a
// branded build reads and writes its own settings and bridge file.
TEST(CliPaths, FollowTheIdentifierAndTheXdgFolders) {
  test_support::TempHome home;
  app_core::set_app_identifier("co.kovix.desktop");
  ASSERT_EQ(app_core::app_identifier(), "co.kovix.desktop");
  EXPECT_EQ(desktop_settings_path(), home.data_home() / "co.kovix.desktop" / ".settings.json");
  EXPECT_EQ(cli_bridge_file_path(), home.data_home() / "co.kovix.desktop" / "cli-bridge.json");
  EXPECT_EQ(cli_manifest_cache_path(), home.cache_home() / "velmora" / "cli-manifest.json");
  EXPECT_EQ(cli_extraction_dir("cli_audio"), home.cache_home() / "co.kovix.desktop" / "cli_audio");
  test_support::ScopedEnv tmpdir("TMPDIR", home.path().string());
  EXPECT_EQ(cli_temp_dir(), home.path());
}

}  // namespace
