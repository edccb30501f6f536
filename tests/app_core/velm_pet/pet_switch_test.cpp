// The pet's switch through two starts of the real program (the invoke
// harness as a child process, as another user where the case needs one):
// `pet_set_enabled` answers null only when the switch is saved, so the next
// start reads what the answer promised; otherwise it answers why.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "support/invoke_session.h"
#include "support/other_user.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

enum class Kind { Unreadable, LinkToNothing, Fifo, Folder, CutJson, ReadOnlyFolder };

// Before, a file the program may not read and a link to nothing answered
// null and the next start read the pet as off.
TEST(PetSwitch, ASwitchIsSavedOrAnswersWhyAtEveryKindOfFile) {
  const struct {
    Kind kind;
    const char* name;
    bool other_user;
    const char* failure;  // the answer's end; empty: saved
  } cases[] = {
      {Kind::Unreadable, "a file the program may not read", true,
       ": it cannot be read (Permission denied (os error 13)), left as it is"},
      {Kind::LinkToNothing, "a link to nothing", false,
       ": it is a link to nothing (No such file or directory (os error 2)), left as it is"},
      {Kind::Fifo, "a FIFO", false, ""},
      {Kind::Folder, "a folder", false, ""},
      {Kind::CutJson, "cut JSON", false, ""},
      {Kind::ReadOnlyFolder, "a read-only folder", true, ": Permission denied (os error 13)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.other_user && !test_support::other_user_unavailable().empty()) {
      ADD_FAILURE() << "this case needs another user: " << test_support::other_user_unavailable();
      continue;
    }
    test_support::PassableDir root;
    const fs::path home = root / "home";
    const fs::path config = home / ".config/co.velmora.desktop";
    const fs::path file = config / "velm-pet.json";
    fs::create_directories(config);
    const std::string off = R"({"enabled": false, "x": 100, "y": 200})";
    switch (c.kind) {
      case Kind::Unreadable:
        test_support::write_file(file, off);
        fs::permissions(file, fs::perms::none);
        break;
      case Kind::LinkToNothing: fs::create_symlink(home / "dotfiles/velm-pet.json", file); break;
      case Kind::Fifo: ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); break;
      case Kind::Folder: fs::create_directory(file); break;
      case Kind::CutJson: test_support::write_file(file, R"({"enabled": false, "x": 1)"); break;
      case Kind::ReadOnlyFolder: test_support::write_file(file, off); break;
    }
    if (c.other_user) {
      for (auto it = fs::recursive_directory_iterator(home); it != fs::recursive_directory_iterator(); ++it)
        ::lchown(it->path().c_str(), test_support::kOtherUid, test_support::kOtherUid);
      ::lchown(home.c_str(), test_support::kOtherUid, test_support::kOtherUid);
    }
    if (c.kind == Kind::ReadOnlyFolder) fs::permissions(config, fs::perms(0555), fs::perm_options::replace);
    test_support::InvokeOptions options;
    options.as_other_user = c.other_user;
    {
      test_support::InvokeSession first(VELMORA_INVOKE_PROGRAM, home, options);
      // The switch, then the other command that saves: each answers alike.
      for (const Json& request : {Json{{"command", "pet_set_enabled"}, {"args", {{"enabled", true}}}},
                                  Json{{"command", "pet_reset_position"}}}) {
        SCOPED_TRACE(request.dump());
        const Json answer = first.send(request);
        if (*c.failure == '\0') {
          EXPECT_EQ(answer, (Json{{"ok", nullptr}}));
        } else {
          EXPECT_EQ(answer, (Json{{"error", "could not save the pet's settings to " + file.string() + c.failure}}));
        }
      }
      EXPECT_EQ(first.finish(), 0) << first.stderr_text();
    }
    test_support::InvokeSession second(VELMORA_INVOKE_PROGRAM, home, options);
    EXPECT_EQ(second.call("pet_get_enabled"), (Json{{"ok", *c.failure == '\0'}})) << "at the next start";
    EXPECT_EQ(second.finish(), 0) << second.stderr_text();
    if (c.kind == Kind::Unreadable) {
      EXPECT_EQ(fs::status(file).permissions(), fs::perms::none);
    }
    if (c.kind == Kind::LinkToNothing) {
      EXPECT_TRUE(fs::is_symlink(file));
    }
  }
}

}  // namespace
