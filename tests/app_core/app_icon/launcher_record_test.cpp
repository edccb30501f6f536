// The record of the icons launchers had (app-icons/launcher-icons.json)
// through three starts of the real program (the invoke harness as a child
// process, its launcher starting that very program): a reset never gives a
// launcher anything in place of the user's own icon, whatever stands at the
// record, and the record's link stays a link.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "support/icon_files.h"
#include "support/invoke_session.h"
#include "support/other_user.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using test_support::InvokeSession;
using test_support::read_file;

// An ICO whose bytes are all below 0x80 (a 32-bit bitmap of one colour whose
// channels are all below 0x80): the harness takes a raw body as JSON text.
std::string text_safe_ico() {
  const auto pixels = test_support::rgba_pixels(16, 16, 0x22446670);
  return test_support::ico_file({{16, 16, test_support::bmp_image(pixels, 16, 16, 32), 32}});
}

// What stands at the record between the first start and the second.
enum class Record { Unreadable, LinkToNothing, Fifo, Folder, CutJson };

struct Home {
  test_support::PassableDir root;
  fs::path home = root / "home";
  fs::path apps = home / ".local/share/applications";
  fs::path launcher = apps / "mine.desktop";
  fs::path data = home / ".local/share/co.velmora.desktop";
  fs::path icons = data / "app-icons";
  fs::path record = icons / "launcher-icons.json";
  fs::path log = data / "velmora.log";
  std::string launcher_text = "[Desktop Entry]\nType=Application\nName=Mine\nExec=" +
                              std::string(VELMORA_INVOKE_PROGRAM) + " %U\nIcon=~/pics/orig.png\n";

  Home() {
    fs::create_directories(apps);
    test_support::write_file(launcher, launcher_text);
  }
  // The whole home becomes the other user's.
  void give_away() const {
    for (auto it = fs::recursive_directory_iterator(home); it != fs::recursive_directory_iterator(); ++it)
      ::lchown(it->path().c_str(), test_support::kOtherUid, test_support::kOtherUid);
    ::lchown(home.c_str(), test_support::kOtherUid, test_support::kOtherUid);
  }
  // One start of the program that sends `request` and ends.
  Json start(const Json& request, bool as_other_user) const {
    test_support::InvokeOptions options;
    options.as_other_user = as_other_user;
    InvokeSession invoke(VELMORA_INVOKE_PROGRAM, home, options);
    Json reply = invoke.send(request);
    EXPECT_EQ(invoke.finish(), 0) << invoke.stderr_text();
    return reply;
  }
  Json set_icon(bool as_other_user) const {
    return start({{"command", "set_app_icon"}, {"bytes", text_safe_ico()}, {"headers", {{"x-app-icon-id", "ocean"}}}},
                 as_other_user);
  }
  Json reset(bool as_other_user) const { return start({{"command", "reset_app_icon"}}, as_other_user); }
  std::string icon_line() const {
    const std::string text = read_file(launcher);
    const auto at = text.find("\nIcon=");
    return at == std::string::npos ? "" : text.substr(at + 1, text.find('\n', at + 1) - at - 1);
  }
};

// The user's launcher is re-pointed at the copy and its icon written down;
// then the record does not read at the second start, whose reset leaves the
// launcher (and the copy it shows) as they are and says so; once the record
// reads again, the third start's reset gives the launcher back the user's
// own icon, byte for byte. Before, the second reset wrote the program's own
// icon name in, and the user's icon never came back.
TEST(LauncherRecord, AResetWithoutAReadableRecordLeavesTheLauncherAndALaterOneRestoresIt) {
  const struct {
    Record kind;
    const char* name;
  } kinds[] = {{Record::Unreadable, "a record the program may not read"},
               {Record::LinkToNothing, "a link to nothing"},
               {Record::Fifo, "a FIFO"},
               {Record::Folder, "a folder"},
               {Record::CutJson, "cut JSON"}};
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.name);
    const bool other = k.kind == Record::Unreadable;
    if (other && !test_support::other_user_unavailable().empty()) {
      ADD_FAILURE() << "a record the program may not read needs another user: "
                    << test_support::other_user_unavailable();
      continue;
    }
    Home h;
    if (other) h.give_away();
    ASSERT_EQ(h.set_icon(other), (Json{{"ok", nullptr}}));
    const fs::path copy = h.icons / "ocean.ico";
    ASSERT_EQ(h.icon_line(), "Icon=" + copy.string());
    const std::string saved = read_file(h.record);
    ASSERT_EQ(Json::parse(saved), (Json{{h.launcher.string(), "~/pics/orig.png"}}));

    const fs::path dotfiles = h.home / "dotfiles" / "icons.json";
    fs::remove(h.record);
    switch (k.kind) {
      case Record::Unreadable:
        test_support::write_file(h.record, saved);
        ::lchown(h.record.c_str(), test_support::kOtherUid, test_support::kOtherUid);
        fs::permissions(h.record, fs::perms::none);
        break;
      case Record::LinkToNothing: fs::create_symlink(dotfiles, h.record); break;
      case Record::Fifo: ASSERT_EQ(::mkfifo(h.record.c_str(), 0600), 0); break;
      case Record::Folder: fs::create_directory(h.record); break;
      case Record::CutJson: test_support::write_file(h.record, saved.substr(0, saved.size() / 2)); break;
    }
    const std::size_t before = read_file(h.log).size();
    ASSERT_EQ(h.reset(other), (Json{{"ok", nullptr}}));
    EXPECT_EQ(h.icon_line(), "Icon=" + copy.string()) << "the launcher is left as it is";
    EXPECT_TRUE(fs::exists(copy)) << "the copy the launcher shows stays";
    const std::string log = read_file(h.log).substr(before);
    EXPECT_NE(log.find("[AppIcon] shortcut " + h.launcher.string() + ": left as it is: the record of launcher icons"),
              std::string::npos)
        << log;
    switch (k.kind) {
      case Record::Unreadable:
        EXPECT_EQ(fs::status(h.record).permissions(), fs::perms::none) << "the record is kept as it is";
        break;
      case Record::LinkToNothing:
        EXPECT_TRUE(fs::is_symlink(h.record));
        EXPECT_FALSE(fs::exists(dotfiles));
        break;
      default: EXPECT_FALSE(fs::exists(fs::symlink_status(h.record))) << "kept aside as launcher-icons.json.bad";
    }

    // The record reads again.
    switch (k.kind) {
      case Record::Unreadable: fs::permissions(h.record, fs::perms(0644)); break;
      case Record::LinkToNothing:
        fs::create_directories(dotfiles.parent_path());
        test_support::write_file(dotfiles, saved);
        if (other) h.give_away();
        break;
      default: test_support::write_file(h.record, saved); if (other) h.give_away();
    }
    ASSERT_EQ(h.reset(other), (Json{{"ok", nullptr}}));
    EXPECT_EQ(read_file(h.launcher), h.launcher_text) << "the user's own icon is back";
    EXPECT_FALSE(fs::exists(copy));
  }
}

// The record kept as the user's link to a file of theirs stays that link
// when a reset empties it, and the next save goes through it again. Before,
// the reset deleted the link and the next save wrote a plain file.
TEST(LauncherRecord, ARecordKeptAsALinkStaysALinkWhenAResetEmptiesIt) {
  Home h;
  const fs::path dotfiles = h.home / "dotfiles" / "icons.json";
  fs::create_directories(dotfiles.parent_path());
  fs::create_directories(h.icons);
  test_support::write_file(dotfiles, "{}");
  fs::create_symlink(dotfiles, h.record);
  for (const char* step : {"set", "reset", "set again"}) {
    SCOPED_TRACE(step);
    const bool set = std::string(step) != "reset";
    ASSERT_EQ(set ? h.set_icon(false) : h.reset(false), (Json{{"ok", nullptr}}));
    ASSERT_TRUE(fs::is_symlink(h.record));
    EXPECT_EQ(fs::read_symlink(h.record), dotfiles);
    const Json want = set ? Json{{h.launcher.string(), "~/pics/orig.png"}} : Json::object();
    EXPECT_EQ(Json::parse(read_file(dotfiles)), want);
    if (!set) {
      EXPECT_EQ(read_file(h.launcher), h.launcher_text);
    }
  }
}

}  // namespace
