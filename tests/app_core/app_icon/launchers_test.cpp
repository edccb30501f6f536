// Launchers (desktop entries) of this executable follow its icon, in a
// temporary home with XDG folders; launchers of other programs, links and
// system folders are never written.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_core/app_icon_shortcuts/launchers.h"
#include "app_core/app_icon_shortcuts/schedule.h"
#include "app_core/lib/dispatch.h"
#include "app_core/lib/run_events.h"
#include "platform/path_search.h"
#include "shell/headless.h"
#include "support/dispatch_call.h"
#include "support/icon_files.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
namespace shortcuts = app_core::app_icon_shortcuts;

using test_support::ScopedEnv;

// Checks how launchers get a custom icon and return to their own, by writing desktop entries into
// a temporary home and comparing whole files afterwards. Their Exec names the running test
// program, which is what makes the updater take them as its own. Some tests go through app
// commands or the scheduler and must wait for the background update before reading files; others
// call update_shortcut_icons directly and check the number of launchers it changed. The record of
// earlier icons links the two directions: a set fills it, a reset uses it up. Tests that hold an
// update share a mutex, a condition variable and a hook, which is cleared at the end.
std::string entry(const std::string& exec_line, const std::string& icon_line = "Icon=velmora") {
  // An empty icon_line leaves the Icon line out altogether, which gives a launcher that has no
  // icon to begin with.
  return "[Desktop Entry]\nType=Application\nName=Velmora\n" + exec_line + "\n" +
         (icon_line.empty() ? "" : icon_line + "\n") + "Categories=AudioVideo;\n";
}

std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> files;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    // Links are skipped first because is_regular_file follows them. Leaving out everything but
    // regular files also keeps read_file away from a FIFO, where opening for reading would block
    // without a writer.
    if (it->is_symlink() || !it->is_regular_file()) continue;
    files[fs::relative(it->path(), root).string()] = test_support::read_file(it->path());
  }
  return files;
}

// The whole file with the value of its `Icon` line replaced (or one added
// after the group header).
std::string with_icon(std::string text, const std::string& value) {
  // The leading newline makes the key match only at the start of a line and without blanks before
  // the equals sign. "Icon = x" is therefore not found.
  const auto at = text.find("\nIcon=");
  // Without an Icon line the new one goes behind the first line, so the text has to begin with its
  // group header.
  if (at == std::string::npos) return text.insert(text.find('\n') + 1, "Icon=" + value + "\n");
  // 6 is the length of the newline plus "Icon=". The value ends before a CR or LF, so the line
  // ending survives: "Icon=velmora" with the value "x.ico" becomes "Icon=x.ico" and the rest of
  // the file stays.
  const auto begin = at + 6;
  auto end = text.find_first_of("\r\n", begin);
  return text.replace(begin, end - begin, value);
}

TEST(Launchers, FollowAnIcoIconAndComeBackOnReset) {
  test_support::TempHome home;
  // The running test program plays the part of the application: launchers that start this path
  // count as ours.
  const fs::path exe = *platform::current_exe();
  const fs::path apps = home.data_home() / "applications";
  const fs::path system = home / "system-share";
  const fs::path sys_apps = system / "applications";
  // Pointing the system data folders at the temporary home keeps the real launchers of the machine
  // out of the search.
  ScopedEnv data_dirs("XDG_DATA_DIRS", system.string());
  // The program's own folder comes first so that bare.desktop, whose Exec gives just a file name,
  // resolves to this executable.
  ScopedEnv path("PATH", exe.parent_path().string() + ":/usr/bin:/bin");
  const std::string exec = "Exec=" + exe.string();
  // One file gathers the awkward forms: CRLF endings, a comment before the group, a localized key,
  // blanks around the equals sign, a quoted program, and a second group with its own Icon. An
  // update has to keep all of it except one value.
  const std::string crlf = "# made by hand\r\n[Desktop Entry]\r\nName=Velmora\r\nName[de]=Velmora DE\r\n"
                           "Exec = \"" + exe.string() + "\" --new-window %U\r\nIcon = quoted-original\r\n"
                           "Terminal=false\r\n\r\n[Desktop Action new]\r\nIcon=action-icon\r\nExec=" +
                           exe.string() + " --new\r\n";

  // Ours, found: changed by an ICO, back on reset.
  const std::map<std::string, std::string> ours = {
      {"Desktop/plain.desktop", entry(exec)},
      {".local/share/applications/quoted.desktop", crlf},
      {".local/share/applications/codes.desktop", entry(exec + " %F %%", "")},
      {".local/share/applications/bare.desktop", entry("Exec=" + exe.filename().string() + " %u")},
      {".local/share/applications/a/b/two-levels.desktop", entry(exec)},
      {".local/share/applications/x.desktop/inner.desktop", entry(exec)},
      {".local/share/applications/private.desktop", entry(exec, "Icon=/home/someone/Pictures/mine.png")},
      {".local/share/applications/stray.desktop",
       entry(exec, "Icon=" + (home.data_home() / "co.velmora.desktop/app-icons/old.ico").string())},
  };
  // Never written.
  const std::map<std::string, std::string> others = {
      {"Desktop/sub/deeper.desktop", entry(exec)},
      {".local/share/applications/a/b/c/three-levels.desktop", entry(exec)},
      {"elsewhere/linked-folder/inside.desktop", entry(exec)},
      {"elsewhere/target.desktop", entry(exec)},
      {".local/share/applications/other.desktop", entry("Exec=/usr/bin/true %u")},
      {".local/share/applications/copy.desktop", entry("Exec=" + (home / "bin" / exe.filename()).string())},
      {".local/share/applications/env.desktop", entry("Exec=env A=B " + exe.string())},
      {".local/share/applications/no-exec.desktop", entry("Name[fr]=Velmora")},
      {".local/share/applications/relative.desktop", entry("Exec=./" + exe.filename().string())},
      {".local/share/applications/unclosed.desktop", entry("Exec=\"" + exe.string())},
      {".local/share/applications/two-groups.desktop", entry(exec) + entry(exec)},
      {".local/share/applications/binary.desktop", std::string("\0\xFF\xFE[Desktop Entry]\0Exec=", 19) + exe.string()},
      {".local/share/applications/huge.desktop", entry(exec) + "# " + std::string(2 << 20, 'x') + "\n"},
      {"system-share/applications/velm-sys.desktop", entry(exec, "Icon=velmora-system")},
      {"system-share/applications/vendor/velm-vendor.desktop", entry(exec)},
      {"system-share/applications/not-ours.desktop", entry("Exec=/usr/bin/false")},
  };
  for (const auto& group : {ours, others})
    for (const auto& [relative, text] : group) test_support::write_file(home / relative, text);
  // A private mode that differs from the usual one shows whether rewriting a launcher keeps its
  // permissions.
  fs::permissions(home / ".local/share/applications/private.desktop", fs::perms(0600), fs::perm_options::replace);
  // The real file behind this link is listed among the others, so following the link and writing
  // there would show as a changed text.
  fs::create_directory_symlink(home / "elsewhere/linked-folder", apps / "linked");
  fs::create_symlink(home / "elsewhere/target.desktop", apps / "link.desktop");
  fs::create_symlink("/etc/passwd", apps / "passwd.desktop");
  // Opening a FIFO for reading blocks until a writer comes, so an updater that opened it plainly
  // would hang and the wait below would time out.
  ASSERT_EQ(::mkfifo((apps / "fifo.desktop").c_str(), 0644), 0);
  // The system folders become read-only after their files have been written; the other way round
  // the setup itself would fail for an ordinary user.
  fs::permissions(sys_apps, fs::perms(0555), fs::perm_options::replace);
  fs::permissions(sys_apps / "vendor", fs::perms(0555), fs::perm_options::replace);
  const fs::path icons = home.data_home() / "co.velmora.desktop" / "app-icons";
  for (const char* name : {"a.ico", "B.ICO", "c.png"}) test_support::write_file(icons / name, name);
  // Taken before the first update, this is the state that the reset at the end is measured
  // against.
  const auto before = snapshot(home.path());

  shell::HeadlessApp headless;
  headless.app().set_invoke_handler(app_core::dispatch::make_invoke_handler(nullptr));
  // Sends the icon the way the command expects it: the file as the raw body, its id in a header.
  // The id also names the copy, so "ocean" ends up as ocean.ico.
  auto set_icon = [&](const std::string& id, std::string body) {
    auto message = shell::InvokeMessage::from_wire("set_app_icon");
    message.raw_body = std::move(body);
    message.has_raw_body = true;
    message.headers.emplace_back("x-app-icon-id", id);
    return test_support::reply_json(headless.app().invoke(std::move(message)), std::chrono::seconds(60));
  };
  auto check_ours_show = [&](const std::string& value, const char* when) {
    SCOPED_TRACE(when);
    const auto now = snapshot(home.path());
    for (const auto& [relative, text] : ours) {
      // with_icon cannot serve here: this file writes "Icon = ", so the search would pass over it
      // and hit the action's "Icon=" line instead.
      if (relative.ends_with("quoted.desktop")) {
        // Only the group's own Icon changes; the action's stays.
        std::string want = text;
        want.replace(want.find("quoted-original"), std::string("quoted-original").size(), value);
        EXPECT_EQ(now.at(relative), want) << relative;
      } else {
        EXPECT_EQ(now.at(relative), with_icon(text, value)) << relative;
      }
    }
    // The system launchers are in this group too, so their originals must be unchanged even though
    // per-user copies of them appear.
    for (const auto& [relative, text] : others) EXPECT_EQ(now.at(relative), text) << relative;
    // Per-user copies of the system launchers: the same id, marked as ours.
    const std::string marker = "[Desktop Entry]\nX-Velmora-Custom-Icon=true\n";
    // The icon is replaced first, then the 16 characters of the header line give way to the header
    // plus the mark. That puts the mark directly under the group header.
    auto copy_of = [&](const std::string& text) {
      return with_icon(text, value).replace(0, std::string("[Desktop Entry]\n").size(), marker);
    };
    EXPECT_EQ(now.at(".local/share/applications/velm-sys.desktop"), copy_of(others.at("system-share/applications/velm-sys.desktop")));
    // The subfolder becomes part of the name: vendor/velm-vendor.desktop has the desktop file id
    // vendor-velm-vendor.desktop. Under that id the per-user file takes the place of the system
    // one.
    EXPECT_EQ(now.at(".local/share/applications/vendor-velm-vendor.desktop"),
              copy_of(others.at("system-share/applications/vendor/velm-vendor.desktop")));
    struct stat st {};
    ASSERT_EQ(::stat((home / ".local/share/applications/private.desktop").c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permissions with setuid, setgid and sticky.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // snapshot leaves links and FIFOs out, so their survival has to be checked separately. An
    // update that replaced the link by renaming a new file over it would fail here.
    EXPECT_TRUE(fs::is_symlink(apps / "link.desktop"));
    EXPECT_TRUE(fs::is_fifo(apps / "fifo.desktop"));
  };

  const auto ocean = test_support::png_ico_file(32, 0x2288CCFF);
  ASSERT_EQ(set_icon("ocean", ocean), (Json{{"ok", nullptr}}));
  // The reply does not tell that the launchers are done, so the files may be read only after this
  // wait.
  ASSERT_TRUE(shortcuts::wait_for_shortcut_updates(std::chrono::seconds(60)));
  check_ours_show((icons / "ocean.ico").string(), "after an ICO");
  EXPECT_EQ(test_support::read_file(icons / "ocean.ico"), ocean);
  EXPECT_FALSE(fs::exists(icons / "a.ico"));
  EXPECT_FALSE(fs::exists(icons / "B.ICO")) << "names compare exactly: B.ICO is not ocean.ico";
  EXPECT_TRUE(fs::exists(icons / "c.png"));

  // The application's own files (the cache, the remembered icons) are no launchers.
  auto launchers_only = [](std::map<std::string, std::string> files) {
    // The slash at the end of the prefix limits the removal to what lies inside the application's
    // folder.
    std::erase_if(files, [](const auto& f) { return f.first.starts_with(".local/share/co.velmora.desktop/"); });
    return files;
  };
  // A PNG changes the windows only.
  const auto after_ico = launchers_only(snapshot(home.path()));
  ASSERT_EQ(set_icon("sunset", test_support::png_file(test_support::rgba_pixels(8, 8, 0xFF8800FF), 8, 8)),
            (Json{{"ok", nullptr}}));
  ASSERT_TRUE(shortcuts::wait_for_shortcut_updates(std::chrono::seconds(60)));
  // Comparing the whole map also catches files that were added or removed, not just changed texts.
  EXPECT_EQ(launchers_only(snapshot(home.path())), after_ico);

  // Another ICO moves every launcher on, the per-user copies included.
  ASSERT_EQ(set_icon("forest", test_support::png_ico_file(16, 0x228822FF)), (Json{{"ok", nullptr}}));
  ASSERT_TRUE(shortcuts::wait_for_shortcut_updates(std::chrono::seconds(60)));
  check_ours_show((icons / "forest.ico").string(), "after a second ICO");
  EXPECT_FALSE(fs::exists(icons / "ocean.ico"));

  // Reset: each launcher gets the icon it had before, the per-user copies
  // go, and so does every icon copy but the one a launcher still shows: a
  // stray one of the icons folder, whose own icon no record names, is left
  // as it is (never given a name of ours in place of the user's).
  test_support::LogCapture log;
  ASSERT_EQ(test_support::call_command(headless.app(), "reset_app_icon"), (Json{{"ok", nullptr}}));
  ASSERT_TRUE(shortcuts::wait_for_shortcut_updates(std::chrono::seconds(60)));
  // The expectation is the state before the first icon, so a per-user copy left behind would show
  // as an extra key.
  auto want = launchers_only(before);
  // This launcher pointed into the icons folder from the start, so there was no icon of the user's
  // to record. It keeps the last one set, forest.ico.
  want[".local/share/applications/stray.desktop"] = entry(exec, "Icon=" + (icons / "forest.ico").string());
  const auto now = launchers_only(snapshot(home.path()));
  EXPECT_EQ(now, want);
  for (const auto& file : fs::directory_iterator(icons)) {
    if (file.path().filename() != "forest.ico") {
      EXPECT_NE(file.path().extension(), ".ico") << file.path();
    }
  }
  EXPECT_TRUE(fs::exists(icons / "forest.ico")) << "the stray launcher still shows it";
  EXPECT_NE(log.text().find("[AppIcon] shortcut " + (apps / "stray.desktop").string() +
                            ": left as it is: the record of launcher icons names no icon it had before"),
            std::string::npos)
      << log.text();
  EXPECT_TRUE(fs::exists(icons / "c.png"));
  // With nothing left to give back, the record is removed rather than kept as an empty object.
  EXPECT_FALSE(fs::exists(icons / shortcuts::kRememberedIconsFile)) << "every remembered icon went back";
}

TEST(Launchers, TheWalkKeepsToItsDepthAndItsLimit) {
  test_support::TempDir dir("velmora-launcher-walk");
  // The test needs more files than the walk may return; if the limit is raised past 2005, this
  // number has to grow with it.
  for (int i = 0; i < 2005; ++i) dir.write("many/" + std::to_string(i) + ".desktop", "[Desktop Entry]\n");
  dir.write("few/top.desktop", "");
  dir.write("few/one/a.desktop", "");
  dir.write("few/one/two/b.desktop", "");
  dir.write("few/one/two/three/c.desktop", "");
  // A bare ".desktop", a further suffix and an upper-case suffix do not count as launchers. None
  // of the three appears in the expected lists.
  dir.write("few/.desktop", "");
  dir.write("few/notes.desktop.bak", "");
  dir.write("few/UPPER.DESKTOP", "");
  EXPECT_EQ(shortcuts::find_launcher_files(dir / "many", 2).size(), shortcuts::kMaxLaunchersPerFolder);
  const struct {
    // Depth counts the levels below the starting folder: 0 takes just the folder's own files, 2
    // reaches one/two but not one/two/three.
    unsigned depth;
    std::vector<std::string> names;
  } cases[] = {{0, {"top.desktop"}}, {1, {"top.desktop", "a.desktop"}}, {2, {"top.desktop", "a.desktop", "b.desktop"}}};
  for (const auto& c : cases) {
    std::vector<std::string> names;
    for (const auto& p : shortcuts::find_launcher_files(dir / "few", c.depth)) names.push_back(p.filename().string());
    // The order is compared as well: files of a folder come before those deeper down. With one
    // launcher per level the result does not hang on the order the file system lists names in.
    EXPECT_EQ(names, c.names) << "depth " << c.depth;
  }
}

TEST(Launchers, TheProgramOfAnExecLine) {
  // Blanks before the program are skipped, and a quoted program keeps its blanks and loses its
  // escapes. A field code is dropped while %% becomes one percent sign, so /opt/velmora%u gives
  // /opt/velmora. A wrapper such as env is returned as it stands. An unclosed quote or nothing
  // left over gives no program.
  const struct {
    std::string exec;
    std::optional<std::string> program;
  } cases[] = {
      {"/opt/velmora/velmora %U", "/opt/velmora/velmora"},
      {"  velmora --flag", "velmora"},
      {"\"/opt/My Apps/velmora\" %f", "/opt/My Apps/velmora"},
      {R"("/opt/a \"b\" \\c\$" --x)", R"(/opt/a "b" \c$)"},
      {"/opt/velmora%u", "/opt/velmora"},
      {"/opt/100%%/velmora", "/opt/100%/velmora"},
      {"env A=B velmora", "env"},
      {"\"/opt/unclosed", std::nullopt},
      {"%U", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(shortcuts::exec_program(c.exec), c.program) << c.exec;
  // Outer blanks, quotes and a slash at the end do not count in the comparison.
  EXPECT_TRUE(shortcuts::same_launcher_path(" \"/opt/velmora/\" ", "/opt/velmora"));
  EXPECT_FALSE(shortcuts::same_launcher_path("/opt/Velmora", "/opt/velmora")) << "paths are case-sensitive";
  // Two paths that are empty after trimming are not the same program; otherwise a launcher without
  // a usable path could match.
  EXPECT_FALSE(shortcuts::same_launcher_path(" \"\" ", ""));
}

// Requests made while an update runs wait for it; of those, only the newest
// runs.
TEST(Launchers, RequestsWaitingBehindAnUpdateCollapseToTheNewest) {
  test_support::TempHome home;
  ScopedEnv data_dirs("XDG_DATA_DIRS", (home / "none").string());
  shell::HeadlessApp headless;
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  std::vector<std::uint64_t> ran;
  // The hook runs inside the update, notes its generation and blocks it. release stays true once
  // set, so later updates pass straight through.
  shortcuts::set_shortcut_update_hook([&](std::uint64_t generation) {
    std::unique_lock lock(m);
    ran.push_back(generation);
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  });
  auto icon = [](const char* id) {
    const auto bytes = test_support::png_ico_file(4, 0xFFFFFFFF);
    return shortcuts::ShortcutIcon{id, std::vector<std::uint8_t>(bytes.begin(), bytes.end())};
  };
  shortcuts::schedule_shortcut_icon_update(headless.app(), icon("first"));
  // Read before anything else is scheduled, this is the number of the first request, from which
  // the others are counted.
  const auto first = shortcuts::shortcut_icon_generation();
  {
    std::unique_lock lock(m);
    // The first update must already be inside the hook before more requests come. Otherwise it
    // could itself be waiting and be replaced by a newer one.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return !ran.empty(); }));
  }
  for (const char* id : {"second", "third", "fourth"}) shortcuts::schedule_shortcut_icon_update(headless.app(), icon(id));
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(shortcuts::wait_for_shortcut_updates(std::chrono::seconds(60)));
  // The hook refers to local variables of this test, so it is taken out before they go away.
  shortcuts::set_shortcut_update_hook(nullptr);
  // The requests are numbered in a row: second is first + 1, third first + 2, fourth first + 3.
  // Only the first and the fourth ran.
  EXPECT_EQ(ran, (std::vector<std::uint64_t>{first, first + 3}));
  const fs::path icons = home.data_home() / "co.velmora.desktop" / "app-icons";
  EXPECT_TRUE(fs::exists(icons / "fourth.ico"));
  // first.ico is absent although its update ran, as the later update leaves no icon copy that no
  // launcher shows.
  for (const char* id : {"first", "second", "third"}) EXPECT_FALSE(fs::exists(icons / (std::string(id) + ".ico"))) << id;
}

}  // namespace

namespace {

// The same icon again writes nothing: no launcher, not the icon copy.
TEST(Launchers, TheSameIconAgainChangesNothing) {
  test_support::TempHome home;
  ScopedEnv data_dirs("XDG_DATA_DIRS", (home / "none").string());
  const fs::path exe = *platform::current_exe();
  const fs::path launcher = home.data_home() / "applications" / "velmora.desktop";
  test_support::write_file(launcher, entry("Exec=" + exe.string()));
  const fs::path icons = home / "icons";
  const auto bytes = test_support::png_ico_file(8, 0x123456FF);
  const shortcuts::ShortcutIcon icon{"sea", std::vector<std::uint8_t>(bytes.begin(), bytes.end())};
  const auto env = shortcuts::launcher_environment();
  // The return value counts the launchers changed: 1 for the first set, 0 when the same icon comes
  // again.
  ASSERT_EQ(shortcuts::update_shortcut_icons(exe, icons, env, icon), 1u);
  // The times are compared as well as the text, because writing the same bytes again would leave
  // the text equal.
  const auto copy_time = fs::last_write_time(icons / "sea.ico");
  const auto launcher_time = fs::last_write_time(launcher);
  const auto text = test_support::read_file(launcher);
  ASSERT_EQ(shortcuts::update_shortcut_icons(exe, icons, env, icon), 0u);
  EXPECT_EQ(fs::last_write_time(icons / "sea.ico"), copy_time);
  EXPECT_EQ(fs::last_write_time(launcher), launcher_time);
  EXPECT_EQ(test_support::read_file(launcher), text);
}

}  // namespace

namespace {

// The id becomes the file name of the copy, and the picture is the same for each id, so tests
// using this tell icons apart by name alone.
shortcuts::ShortcutIcon small_icon(const char* id) {
  const auto bytes = test_support::png_ico_file(4, 0x3366FFFF);
  return shortcuts::ShortcutIcon{id, std::vector<std::uint8_t>(bytes.begin(), bytes.end())};
}

// The temporary files of every write, anywhere below `root`.
std::vector<std::string> temporary_files(const fs::path& root) {
  std::vector<std::string> found;
  // The suffix is enough to find them, whichever file the write was meant for.
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
    if (it->path().filename().string().ends_with(".velmora-tmp")) found.push_back(it->path().string());
  return found;
}

// The remembered icons name what each launcher goes back to on reset: a
// file of them that does not read is kept aside for the user, never
// written over, and the update goes on with a fresh memory.
TEST(Launchers, RememberedIconsThatDoNotReadAreKeptAside) {
  struct Case {
    const char* name;
    std::optional<std::string> text;  // none: a FIFO
    const char* why;
  } cases[] = {
      {"cut text", R"({"/home/u/.local/share/applications/a.desktop": "ic)", "not JSON"},
      {"an array", R"(["a.desktop"])", "not a JSON object"},
      {"a FIFO", std::nullopt, "a FIFO"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempHome home;
    ScopedEnv data_dirs("XDG_DATA_DIRS", (home / "none").string());
    const fs::path exe = *platform::current_exe();
    const fs::path launcher = home.data_home() / "applications" / "velmora.desktop";
    // The icon has a name that occurs nowhere else, so finding it in the fresh record proves it
    // was read from this launcher.
    test_support::write_file(launcher, entry("Exec=" + exe.string(), "Icon=the-old-one"));
    const fs::path icons = home / "icons";
    const fs::path remembered = icons / shortcuts::kRememberedIconsFile;
    fs::create_directories(icons);
    if (c.text) {
      test_support::write_file(remembered, *c.text);
    } else {
      ASSERT_EQ(::mkfifo(remembered.c_str(), 0600), 0);
    }
    test_support::LogCapture log;
    // The update has to succeed in spite of the bad record, and with the FIFO it must also return
    // without waiting for a writer.
    ASSERT_EQ(shortcuts::update_shortcut_icons(exe, icons, shortcuts::launcher_environment(), small_icon("sea")), 1u);

    const fs::path aside = icons / (std::string(shortcuts::kRememberedIconsFile) + ".bad");
    if (c.text) {
      // The user's text has to arrive unchanged under the .bad name, so that whatever it still
      // holds can be recovered by hand.
      EXPECT_EQ(test_support::read_file(aside), *c.text);
    } else {
      EXPECT_TRUE(fs::is_fifo(aside));
    }
    EXPECT_NE(log.text().find(c.why), std::string::npos) << log.text();
    // The full comparison shows that the new record begins empty: it holds this one launcher and
    // nothing from the broken file.
    EXPECT_EQ(Json::parse(test_support::read_file(remembered)), (Json{{launcher.string(), "the-old-one"}}));
  }
}

// The remembered icons kept as a link (a dotfiles folder) stay a link: the
// update writes the linked file. A link to nothing is the user's: logged,
// left, and the memory not saved; the launcher, whose icon could not be
// written down, keeps it (a reset could not give it back). Before, both
// links became plain files.
TEST(Launchers, RememberedIconsKeptAsALinkStayALink) {
  for (const bool to_nothing : {false, true}) {
    SCOPED_TRACE(to_nothing ? "a link to nothing" : "a link to a file");
    test_support::TempHome home;
    ScopedEnv data_dirs("XDG_DATA_DIRS", (home / "none").string());
    const fs::path exe = *platform::current_exe();
    const fs::path launcher = home.data_home() / "applications" / "velmora.desktop";
    test_support::write_file(launcher, entry("Exec=" + exe.string(), "Icon=the-old-one"));
    const fs::path icons = home / "icons";
    const fs::path remembered = icons / shortcuts::kRememberedIconsFile;
    const fs::path target = home / "dotfiles" / "icons.json";
    fs::create_directories(icons);
    // The target's folder exists in both rounds, so with the dangling link a write through it
    // would succeed. The missing file below therefore shows that the update held back.
    fs::create_directories(target.parent_path());
    if (!to_nothing) test_support::write_file(target, "{}");
    fs::create_symlink(target, remembered);
    test_support::LogCapture log;
    // The record comes before the launcher: where the old icon cannot be saved, the launcher is
    // not changed and the count is 0.
    ASSERT_EQ(shortcuts::update_shortcut_icons(exe, icons, shortcuts::launcher_environment(), small_icon("sea")),
              to_nothing ? 0u : 1u);
    ASSERT_TRUE(fs::is_symlink(remembered));
    // The link must still name the same target; another link put in its place would pass the check
    // above.
    EXPECT_EQ(fs::read_symlink(remembered), target);
    if (to_nothing) {
      EXPECT_FALSE(fs::exists(target));
      EXPECT_NE(log.text().find(remembered.string() + " is a link to nothing"), std::string::npos) << log.text();
      EXPECT_EQ(test_support::read_file(launcher), entry("Exec=" + exe.string(), "Icon=the-old-one"));
      EXPECT_NE(log.text().find("[AppIcon] shortcut " + launcher.string() + ": left with its own icon: the record"),
                std::string::npos)
          << log.text();
    } else {
      // The entry was written through the link into the user's own file, which held an empty
      // object before.
      EXPECT_EQ(Json::parse(test_support::read_file(target)), (Json{{launcher.string(), "the-old-one"}}));
    }
  }
}

// A launcher of a system folder is never written, also by root (who owns
// it and could): restoring leaves it byte for byte, even when its icon
// lies in the icons folder or it carries our mark.
TEST(Launchers, ResetNeverWritesASystemLauncher) {
  test_support::TempHome home;
  const fs::path exe = *platform::current_exe();
  const fs::path system_apps = home / "system-share" / "applications";
  ScopedEnv data_dirs("XDG_DATA_DIRS", (home / "system-share").string());
  const fs::path icons = home / "icons";
  // Both launchers look like ones a reset would handle, the first by an icon inside the icons
  // folder and the second by the mark of a per-user copy. Their place in a system folder has to
  // outweigh that.
  const std::string plain = entry("Exec=" + exe.string(), "Icon=" + (icons / "old.ico").string());
  const std::string marked = "[Desktop Entry]\nX-Velmora-Custom-Icon=true\nExec=" + exe.string() +
                             "\nIcon=" + (icons / "old.ico").string() + "\n";
  test_support::write_file(system_apps / "velmora.desktop", plain);
  test_support::write_file(system_apps / "marked.desktop", marked);
  const auto before = snapshot(home / "system-share");
  // No icon means a reset. The count of 0 shows that neither launcher was taken as changed.
  ASSERT_EQ(shortcuts::update_shortcut_icons(exe, icons, shortcuts::launcher_environment(), std::nullopt), 0u);
  EXPECT_EQ(snapshot(home / "system-share"), before);
}

// What an update killed mid-write left (its temporary files) goes at the
// next update; files of a process still running, other files and system
// folders stay.
TEST(Launchers, TheNextUpdateSweepsWhatAKilledOneLeft) {
  test_support::TempHome home;
  const fs::path exe = *platform::current_exe();
  const fs::path system_apps = home / "system-share" / "applications";
  ScopedEnv data_dirs("XDG_DATA_DIRS", (home / "system-share").string());
  const fs::path apps = home.data_home() / "applications";
  const fs::path icons = home / "icons";
  test_support::write_file(apps / "sub" / "velmora.desktop", entry("Exec=" + exe.string()));
  // The child ends at once and is waited for, which gives a process id that no longer runs.
  // Without the wait it would remain as a zombie and still count as existing.
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ASSERT_GT(gone, 0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  const std::string dead = std::to_string(gone);
  // A temporary name is made of a dot, the target's name, the process id, a counter and the
  // suffix. The four cover the icon copy, the record, and launchers at the top and in a subfolder.
  const std::vector<fs::path> swept = {
      icons / (".blue-1.ico." + dead + "-1.velmora-tmp"),
      icons / (".launcher-icons.json." + dead + "-2.velmora-tmp"),
      apps / (".velmora.desktop." + dead + "-3.velmora-tmp"),
      apps / "sub" / (".velmora.desktop." + dead + "-4.velmora-tmp"),
  };
  // Each of these breaks one condition: process 1 is alive, notes.txt is not a file the update
  // writes, the third lacks the leading dot, and the last lies in a system folder.
  const std::vector<fs::path> kept = {
      icons / ".blue-1.ico.1-1.velmora-tmp",  // a process that runs
      icons / (".notes.txt." + dead + "-1.velmora-tmp"),
      icons / ("blue-1.ico." + dead + "-1.velmora-tmp"),
      system_apps / (".velmora.desktop." + dead + "-1.velmora-tmp"),
  };
  for (const auto& group : {swept, kept})
    for (const auto& file : group) test_support::write_file(file, "half");
  // The sweep is part of an ordinary update, which still changes the one launcher in the
  // subfolder.
  ASSERT_EQ(shortcuts::update_shortcut_icons(exe, icons, shortcuts::launcher_environment(), small_icon("blue-1")), 1u);
  for (const auto& file : swept) EXPECT_FALSE(fs::exists(file)) << file;
  for (const auto& file : kept) EXPECT_TRUE(fs::exists(file)) << file;
}

// The application ends while an update is held: the exit handling (what
// every way of ending runs before `_Exit`) waits for it, so every launcher
// has the new icon and no temporary file is left.
TEST(Launchers, AnUpdateRunningAtExitFinishesFirst) {
  test_support::TempHome home;
  ScopedEnv data_dirs("XDG_DATA_DIRS", (home / "none").string());
  const fs::path exe = *platform::current_exe();
  const fs::path apps = home.data_home() / "applications";
  std::map<std::string, std::string> launchers;
  // Forty launchers give the update real work after its release, so an exit that did not wait to
  // the end would leave some of them with the old icon.
  for (int i = 0; i < 40; ++i) {
    const fs::path path = apps / ("velmora-" + std::to_string(i) + ".desktop");
    launchers[path.string()] = entry("Exec=" + exe.string());
    test_support::write_file(path, launchers[path.string()]);
  }
  shell::HeadlessApp headless;
  std::mutex m;
  std::condition_variable cv;
  bool held = false, release = false;
  shortcuts::set_shortcut_update_hook([&](std::uint64_t) {
    std::unique_lock lock(m);
    held = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  });
  shortcuts::schedule_shortcut_icon_update(headless.app(), small_icon("held"));
  {
    std::unique_lock lock(m);
    // The exit may start only once the update is inside the hook; before that there might be
    // nothing to wait for.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return held; }));
  }
  // Written by the exiting thread and read here while it runs, hence atomic.
  std::atomic<bool> exited{false};
  // The exit handling blocks until the update is done, and this thread has to release the update,
  // so the two cannot share a thread.
  std::thread exiting([&] {
    shell::RunEvent exit;
    exit.kind = shell::RunEvent::Kind::Exit;
    app_core::on_run_event(headless.app(), exit);
    exited = true;
  });
  // Half a second gives an exit handling that does not wait the time to return and set the flag.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_FALSE(exited) << "the exit handling did not wait for the update";
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  // After the join the exit handling has returned, so the files are read without any further wait
  // for updates.
  exiting.join();
  shortcuts::set_shortcut_update_hook(nullptr);
  const fs::path icon = home.data_home() / "co.velmora.desktop" / "app-icons" / "held.ico";
  for (const auto& [path, text] : launchers) EXPECT_EQ(test_support::read_file(path), with_icon(text, icon.string())) << path;
  // Comparing with an empty list instead of a count prints the paths of the files left over.
  EXPECT_EQ(temporary_files(home.path()), std::vector<std::string>{});
}

}  // namespace

namespace {

// An entry a reset could not clear (the icons folder was read-only then)
// names an icon the launcher no longer shows: the next set writes down the
// icon it shows now, and the reset after it gives that one back. Before,
// the older entry won and the user's newer icon was lost.
TEST(Launchers, TheIconALauncherShowsNowWinsOverAnOlderEntry) {
  test_support::TempHome home;
  ScopedEnv data_dirs("XDG_DATA_DIRS", (home / "none").string());
  const fs::path exe = *platform::current_exe();
  const fs::path launcher = home.data_home() / "applications" / "velmora.desktop";
  const std::string mine = entry("Exec=" + exe.string(), "Icon=my-newer-icon");
  test_support::write_file(launcher, mine);
  const fs::path icons = home / "icons";
  // The record is written by hand to stand for the stale entry; it names this launcher but an icon
  // the launcher does not show.
  test_support::write_file(icons / shortcuts::kRememberedIconsFile,
                           Json{{launcher.string(), "an-icon-from-long-ago"}}.dump());
  const auto env = shortcuts::launcher_environment();
  ASSERT_EQ(shortcuts::update_shortcut_icons(exe, icons, env, small_icon("sea")), 1u);
  // The entry is replaced, not kept or added to: an-icon-from-long-ago gives way to my-newer-icon
  // before the launcher is changed to sea.ico.
  EXPECT_EQ(Json::parse(test_support::read_file(icons / shortcuts::kRememberedIconsFile)),
            (Json{{launcher.string(), "my-newer-icon"}}));
  ASSERT_EQ(shortcuts::update_shortcut_icons(exe, icons, env, std::nullopt), 1u);
  // The comparison covers the whole file, so the round trip may not leave any other trace in the
  // launcher.
  EXPECT_EQ(test_support::read_file(launcher), mine);
  EXPECT_FALSE(fs::exists(icons / shortcuts::kRememberedIconsFile));
}

}  // namespace
