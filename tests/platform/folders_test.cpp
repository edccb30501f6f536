/*
 * Checks where the program looks for its own folders, its dependencies and the user's named
 * folders such as Pictures. Variables come from an injected reader over a map, so the real
 * environment plays no part in the tables; only the fallback home comes from the system's password
 * entry. Tests that need a user-dirs file write it into a temporary home first and then point HOME
 * or XDG_CONFIG_HOME at it. The parser of that file is also tested alone, on text, without
 * touching the disk.
 */
#include "platform/folders.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <map>

#include "test_util.h"

namespace fs = std::filesystem;

namespace {

// The returned reader owns its map, so it may outlive the caller's. A name that is not in the map
// gives nullopt while one set to "" gives an empty string; the tables need both, since the two are
// different inputs that must lead to the same default.
platform::EnvReader env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// The expected fallback when HOME is of no use. The account running the tests must have a password
// entry, as getpwuid returns null without one.
fs::path password_home() { return ::getpwuid(::getuid())->pw_dir; }

constexpr const char* kId = "co.velmora.desktop";

TEST(Folders, XdgResolutionTable) {
  platform_test::TempDir home;
  const std::string h = home.path().string();
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    // Base folders without the application id; the loop appends it. Logs have no variable of their
    // own and go under the data folder.
    fs::path data, config, cache;
  };
  std::vector<Case> cases = {
      {"defaults", {{"HOME", h}}, home.path() / ".local/share", home.path() / ".config", home.path() / ".cache"},
      {"absolute_values",
       {{"HOME", h}, {"XDG_DATA_HOME", "/x/data"}, {"XDG_CONFIG_HOME", "/x/conf"}, {"XDG_CACHE_HOME", "/x/cache"}},
       "/x/data", "/x/conf", "/x/cache"},
      {"empty_values_ignored",
       {{"HOME", h}, {"XDG_DATA_HOME", ""}, {"XDG_CONFIG_HOME", ""}, {"XDG_CACHE_HOME", ""}},
       home.path() / ".local/share", home.path() / ".config", home.path() / ".cache"},
      {"relative_values_ignored",
       {{"HOME", h}, {"XDG_DATA_HOME", "data"}, {"XDG_CONFIG_HOME", "./conf"}, {"XDG_CACHE_HOME", "~/cache"}},
       home.path() / ".local/share", home.path() / ".config", home.path() / ".cache"},
      {"home_missing_uses_password_entry", {}, password_home() / ".local/share", password_home() / ".config",
       password_home() / ".cache"},
      {"home_relative_uses_password_entry", {{"HOME", "relative"}}, password_home() / ".local/share",
       password_home() / ".config", password_home() / ".cache"},
      {"xdg_set_without_home", {{"XDG_DATA_HOME", "/d"}}, "/d", password_home() / ".config",
       password_home() / ".cache"},
  };
  // Only absolute values count. A "~" is not expanded either, so "~/cache" is just another
  // relative path and the default is used. Each variable is judged alone: the last row takes its
  // data folder from XDG_DATA_HOME and the other two from the password entry.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto env = env_of(c.env);
    EXPECT_EQ(platform::app_data_dir(kId, env).value(), c.data / kId);
    EXPECT_EQ(platform::app_config_dir(kId, env).value(), c.config / kId);
    EXPECT_EQ(platform::app_cache_dir(kId, env).value(), c.cache / kId);
    EXPECT_EQ(platform::app_log_dir(kId, env).value(), c.data / kId / "logs");
  }
}

// The folder scripts/setup-deps.sh fills, found as that script finds it.
TEST(Folders, DependencyFolderTable) {
  platform_test::TempDir home;
  const std::string h = home.path().string();
  // Order of choice: VELMORA_DEPS_DIR, used exactly as given; then XDG_CACHE_HOME with
  // "velmora-deps" appended; then .cache under the home. An empty VELMORA_DEPS_DIR counts as not
  // set.
  const std::pair<std::map<std::string, std::string>, fs::path> cases[] = {
      {{{"HOME", h}}, home.path() / ".cache/velmora-deps"},
      {{{"HOME", h}, {"XDG_CACHE_HOME", "/x/cache"}}, "/x/cache/velmora-deps"},
      {{{"HOME", h}, {"XDG_CACHE_HOME", "/x/cache"}, {"VELMORA_DEPS_DIR", "/deps"}}, "/deps"},
      {{{"HOME", h}, {"VELMORA_DEPS_DIR", ""}}, home.path() / ".cache/velmora-deps"},
  };
  for (const auto& [vars, expected] : cases) EXPECT_EQ(platform::dependency_dir(env_of(vars)).value(), expected);
}

TEST(Folders, HomeFromEnvironment) {
  EXPECT_EQ(platform::home_dir(env_of({{"HOME", "/home/someone"}})).value(), "/home/someone");
  EXPECT_EQ(platform::home_dir(env_of({{"HOME", ""}})).value(), password_home());
}

TEST(Folders, UserDirsFromFileWithFallbacks) {
  platform_test::TempDir home;
  platform_test::write_file(home.path() / ".config" / "user-dirs.dirs",
                            "# written by xdg-user-dirs-update\n"
                            "XDG_PICTURES_DIR=\"$HOME/Bilder\"\n"
                            "XDG_DOCUMENTS_DIR=\"/srv/docs\"\n"
                            "XDG_DOWNLOAD_DIR=\"relative/dl\"\n");
  auto env = env_of({{"HOME", home.path().string()}});
  using platform::UserDir;
  // $HOME in the file stands for the HOME the reader gives, here the temporary folder, not the
  // home of the account running the test.
  EXPECT_EQ(platform::user_dir(UserDir::Pictures, env).value(), home.path() / "Bilder");
  EXPECT_EQ(platform::user_dir(UserDir::Documents, env).value(), "/srv/docs");
  // The file does name a download folder, but as a relative path, so the entry is dropped and the
  // English default under the home applies. Desktop has no entry at all and ends up the same way.
  EXPECT_EQ(platform::user_dir(UserDir::Downloads, env).value(), home.path() / "Downloads");
  EXPECT_EQ(platform::user_dir(UserDir::Desktop, env).value(), home.path() / "Desktop");

  // The file is looked up under XDG_CONFIG_HOME when that is set.
  platform_test::TempDir config;
  platform_test::write_file(config.path() / "user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n");
  auto env2 = env_of({{"HOME", home.path().string()}, {"XDG_CONFIG_HOME", config.path().string()}});
  EXPECT_EQ(platform::user_dir(UserDir::Desktop, env2).value(), home.path() / "Schreibtisch");
  // This file has no entry for pictures, and the one in the home's .config that says "Bilder" is
  // no longer consulted: the two files are not merged.
  EXPECT_EQ(platform::user_dir(UserDir::Pictures, env2).value(), home.path() / "Pictures");
}

TEST(Folders, ParseUserDirsTable) {
  const fs::path home = "/home/u";
  // The key is what stands between "XDG_" and "_DIR". An expected nullopt means the line must
  // yield no entry at all, not an empty path.
  struct Case {
    const char* line;
    const char* key;
    std::optional<fs::path> expected;
  };
  // $HOME is replaced only when a slash or the end follows, so "$HOMEX/y" is dropped. Other shell
  // syntax is never run: the line with "$(" just yields nothing. A trailing slash goes, so
  // "$HOME/" gives /home/u, and an escaped quote inside quotes becomes a plain one.
  std::vector<Case> cases = {
      {"XDG_PICTURES_DIR=\"$HOME/Pictures\"", "PICTURES", "/home/u/Pictures"},
      {"XDG_PICTURES_DIR=\"${HOME}/Pics\"", "PICTURES", "/home/u/Pics"},
      {"  XDG_MUSIC_DIR = \"$HOME/Music\"  ", "MUSIC", "/home/u/Music"},
      {"XDG_DESKTOP_DIR=\"$HOME/\"", "DESKTOP", "/home/u"},
      {"XDG_DESKTOP_DIR=\"$HOME\"", "DESKTOP", "/home/u"},
      {"XDG_DOCUMENTS_DIR=\"$HOME/My \\\"Q\\\" Docs\"", "DOCUMENTS", "/home/u/My \"Q\" Docs"},
      {"XDG_DOCUMENTS_DIR=\"/abs/docs\"", "DOCUMENTS", "/abs/docs"},
      {"XDG_DOCUMENTS_DIR=$HOME/bare", "DOCUMENTS", "/home/u/bare"},
      {"XDG_DOCUMENTS_DIR=\"$HOMEX/y\"", "DOCUMENTS", std::nullopt},
      {"XDG_DOCUMENTS_DIR=\"docs\"", "DOCUMENTS", std::nullopt},
      {"XDG_DOCUMENTS_DIR=\"$HOME/unclosed", "DOCUMENTS", std::nullopt},
      {"XDG_DOCUMENTS_DIR=\"$(rm -rf ~)\"", "DOCUMENTS", std::nullopt},
      {"# XDG_DOCUMENTS_DIR=\"/commented\"", "DOCUMENTS", std::nullopt},
      {"OTHER_DOCUMENTS_DIR=\"/x\"", "DOCUMENTS", std::nullopt},
  };
  for (const auto& c : cases) {
    auto dirs = platform::parse_user_dirs(c.line, home);
    auto it = dirs.find(c.key);
    std::optional<fs::path> got;
    // Stays empty when the key was not found, so absent entries and found paths go through one
    // comparison.
    if (it != dirs.end()) got = it->second;
    EXPECT_EQ(got, c.expected) << c.line;
  }
  // Later lines win; CRLF endings are fine.
  auto dirs = platform::parse_user_dirs("XDG_A_DIR=\"/one\"\r\nXDG_A_DIR=\"/two\"\r\n", home);
  // A carriage return left on the line would spoil the value. The key "A" also shows that the
  // parser takes names beyond the well-known folders.
  EXPECT_EQ(dirs.at("A"), "/two");
}

}  // namespace
