// The application icon through the real dispatch on the headless shell:
// what `set_app_icon` refuses, what it and `reset_app_icon` change, the
// restore at launch, and the cache pair under failures.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app_core/app_icon/app_icon.h"
#include "app_core/app_icon_shortcuts/schedule.h"
#include "app_core/image_file/icon_image.h"
#include "app_core/lib/dispatch.h"
#include "shell/headless.h"
#include "support/dispatch_call.h"
#include "support/icon_files.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using app_core::app_icon_shortcuts::shortcut_icon_generation;
using app_core::app_icon_shortcuts::wait_for_shortcut_updates;
using test_support::rgba_pixels;

// The span borrows the string's bytes, so the string must outlive it. Passing a literal works
// because the temporary string lives until the end of the full call expression in which the span
// is used.
std::span<const std::uint8_t> span_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A home of its own with no system launcher folders, an application with
// two windows answering through the real dispatch.
class AppIcon : public ::testing::Test {
 protected:
  // The environment has to be changed before the application is built and its windows open, so
  // that nothing in the test looks at the real system folders.
  void SetUp() override {
    const char* dirs = ::getenv("XDG_DATA_DIRS");
    // The value is copied into a string because the pointer from getenv may no longer be valid
    // once setenv has run. An unset variable is kept apart from a set one, since TearDown has to
    // unset it again rather than set it to something.
    saved_data_dirs_ = dirs ? std::optional<std::string>(dirs) : std::nullopt;
    ::setenv("XDG_DATA_DIRS", (home_.path() / "no-system").c_str(), 1);
    headless_.emplace(config());
    app().set_invoke_handler(app_core::dispatch::make_invoke_handler(nullptr));
    ASSERT_TRUE(app().create_window("main", {}));
    ASSERT_TRUE(app().create_window("login-youtube", {}));
  }
  // Shortcut updates may still be running when a test body ends. They are waited for first, while
  // the changed environment and the temporary home still exist; the home goes only when the
  // fixture's members are destroyed.
  void TearDown() override {
    ASSERT_TRUE(wait_for_shortcut_updates(std::chrono::seconds(60)));
    if (saved_data_dirs_) {
      ::setenv("XDG_DATA_DIRS", saved_data_dirs_->c_str(), 1);
    } else {
      ::unsetenv("XDG_DATA_DIRS");
    }
  }
  // Valid only while headless_ holds a value, that is after SetUp or after the restore test has
  // built its next application.
  const shell::App& app() const { return headless_->app(); }
  // The application's own icon: grey, 4 x 4.
  static shell::WindowIcon bundled() { return {4, 4, rgba_pixels(4, 4, 0x808080FF)}; }
  // Static and free of state, so the restore test can build a fresh application for each row with
  // the same grey default icon.
  static shell::AppConfig config() {
    shell::AppConfig c;
    c.default_window_icon = bundled();
    return c;
  }
  // Holds the pair icon.bin and id.txt. Its name differs by one letter from the folder below,
  // which holds the .ico copies written for the launchers, named after the icon id.
  fs::path cache_dir() const { return home_.data_home() / "co.velmora.desktop" / "app-icon"; }
  fs::path icons_dir() const { return home_.data_home() / "co.velmora.desktop" / "app-icons"; }

  // Sends one command through the invoke handler and waits up to 60 seconds for the reply. With
  // raw set, the body travels as bytes; otherwise it is parsed as JSON and becomes the arguments,
  // so it must then be valid JSON. An id of nullopt leaves the header out altogether, which is a
  // different case from sending a header with a bad value.
  Json set_icon(std::optional<std::string> id, std::string body, bool raw = true) {
    auto message = shell::InvokeMessage::from_wire("set_app_icon");
    if (raw) {
      message.raw_body = std::move(body);
      message.has_raw_body = true;
    } else {
      message.args = Json::parse(body);
    }
    if (id) message.headers.emplace_back("X-App-Icon-Id", *id);
    return test_support::reply_json(app().invoke(std::move(message)), std::chrono::seconds(60));
  }
  // The pixels the window shows (empty: no icon).
  std::vector<std::uint8_t> window_icon(const std::string& label) const {
    // The label must name a window that was created, because the record is dereferenced unchecked.
    // The pixels are returned as a copy, so later icon changes do not affect a value already
    // taken.
    const auto icon = headless_->window_record(label)->window_icon;
    return icon ? icon->rgba : std::vector<std::uint8_t>{};
  }

  // Declared before headless_ and therefore destroyed after it: the application is gone before its
  // home folder is.
  test_support::TempHome home_;
  std::optional<std::string> saved_data_dirs_;
  std::optional<shell::HeadlessApp> headless_;
};

TEST_F(AppIcon, SetRefusesBadInputAndChangesNothing) {
  const auto png = test_support::png_file(rgba_pixels(16, 16, 0x336699FF), 16, 16);
  std::string past_end = test_support::ico_file({{16, 16, png}});
  // An ICO file starts with a 6-byte header and 16-byte entries; the last four bytes of the first
  // entry, 18 to 21, are the image offset, low byte first. With one entry the picture can start at
  // 22. Moving the offset to 127 while the length stays the same puts the picture's end beyond the
  // end of the file.
  past_end[18] = '\x7F';
  std::string too_big = png;
  // One byte over 4 x 1024 x 1024. The padding follows a valid PNG, so the signature is still
  // right and size is the only reason to refuse it.
  too_big.resize(4'194'305, '\0');
  // Each row names the exact refusal, which also pins the order of the checks: a JSON body without
  // a header reports the header, not the body. Strings with embedded zero bytes are built with an
  // explicit length, since a plain literal would end at the first zero.
  const struct {
    const char* what;
    // Control characters other than tab, and bytes above 0x7E, count as no header at all. A tab
    // gets through to the id check and comes back escaped in the message. The 49-letter id is one
    // over the limit; the next test saves one of 48.
    std::optional<std::string> id;
    std::string body;
    bool raw;
    std::string error;  // the whole text, or its start when it ends in "..."
  } cases[] = {
      {"no header", std::nullopt, png, true, "missing x-app-icon-id header"},
      {"no header, JSON body", std::nullopt, R"({"id":"ocean"})", false, "missing x-app-icon-id header"},
      {"a control character", std::string("ocean\x01", 6), png, true, "missing x-app-icon-id header"},
      {"a DEL", "ocean\x7f", png, true, "missing x-app-icon-id header"},
      {"a byte over 0x7E", "oc\xC3\xA9", png, true, "missing x-app-icon-id header"},
      {"capitals", "Blue", png, true, R"(invalid app icon id: "Blue")"},
      {"an underscore", "my_icon", png, true, R"(invalid app icon id: "my_icon")"},
      {"a dot", "sea.blue", png, true, R"(invalid app icon id: "sea.blue")"},
      {"empty", "", png, true, R"(invalid app icon id: "")"},
      {"a tab", "\t", png, true, R"(invalid app icon id: "\t")"},
      {"a blank", "ocean blue", png, true, R"(invalid app icon id: "ocean blue")"},
      {"49 letters", std::string(49, 'a'), png, true, "invalid app icon id: \"" + std::string(49, 'a') + "\""},
      {"a JSON body", "ocean", R"({"bytes":[1,2]})", false, "app icon must be sent as raw bytes"},
      {"4 MiB and one byte", "ocean", too_big, true, "app icon too large: 4194305 bytes"},
      {"a JPEG", "ocean", std::string("\xFF\xD8\xFF\xE0\0\x10JFIF", 10), true, "app icon must be a PNG or ICO file"},
      {"an empty body", "ocean", "", true, "app icon must be a PNG or ICO file"},
      {"three ICO bytes", "ocean", std::string("\0\0\1", 3), true, "app icon must be a PNG or ICO file"},
      {"the four ICO bytes", "ocean", std::string("\0\0\1\0", 4), true,
       "failed to decode app icon image: the ICO header is cut short"},
      {"an ICO without entries", "ocean", std::string("\0\0\1\0\0\0", 6), true,
       "failed to decode app icon image: the ICO file holds no image"},
      {"an entry offset past the end", "ocean", past_end, true,
       "failed to decode app icon image: ICO image 0 lies outside the file..."},
      {"a truncated PNG", "ocean", png.substr(0, png.size() - 40), true,
       "failed to decode app icon image: the PNG data is broken or cut short"},
  };
  // Read once before the loop, so the single comparison after it covers every row: one launcher
  // request from any of them would show.
  const auto generation = shortcut_icon_generation();
  for (const auto& c : cases) {
    const Json reply = set_icon(c.id, c.body, c.raw);
    // Must be an ASSERT: the next line reads the key, which is not allowed on a constant JSON
    // object that lacks it.
    ASSERT_TRUE(reply.contains("error")) << c.what << ": " << reply.dump();
    const std::string error = reply["error"];
    // The trailing dots are cut from the expected text and only that many leading characters are
    // compared, so the details at the end of such a message stay free to vary.
    if (c.error.ends_with("...")) {
      EXPECT_EQ(error.substr(0, c.error.size() - 3), c.error.substr(0, c.error.size() - 3)) << c.what;
    } else {
      EXPECT_EQ(error, c.error) << c.what;
    }
  }
  EXPECT_FALSE(fs::exists(cache_dir()));
  EXPECT_EQ(window_icon("main"), bundled().rgba);
  EXPECT_EQ(shortcut_icon_generation(), generation);
}

// Walks one application through a PNG, an ICO and two resets. The launcher counter is compared
// with its starting value throughout, so each step's share can be read off: PNG 0, ICO 1, and 1
// for each reset.
TEST_F(AppIcon, SetPutsTheIconOnEveryWindowCachesItAndHandsOnlyIcoToTheLaunchers) {
  test_support::LogCapture log;
  const auto red = rgba_pixels(16, 16, 0xFF0000FF);
  const auto png = test_support::png_file(red, 16, 16);
  const auto generation = shortcut_icon_generation();

  // One window refusing the icon does not stop the others.
  headless_->inject_failure("login-youtube", "update", "window is gone");
  // The longest id that is accepted.
  const std::string long_id(48, 'z');
  // The reply is still a success although one window failed; that failure appears only in the log.
  ASSERT_EQ(set_icon(long_id, png), (Json{{"ok", nullptr}}));
  // Without this the failure would still be in place for the ICO below, where both windows are
  // expected to change.
  headless_->clear_failures();
  EXPECT_EQ(window_icon("main"), red);
  EXPECT_NE(log.text().find("[AppIcon] failed to set icon for window login-youtube: window is gone"), std::string::npos);
  // The cache holds the bytes as they were sent, not a re-encoded picture.
  EXPECT_EQ(test_support::read_file(cache_dir() / "icon.bin"), png);
  EXPECT_EQ(test_support::read_file(cache_dir() / "id.txt"), long_id);
  EXPECT_EQ(shortcut_icon_generation(), generation) << "a PNG never reaches the launchers";

  const auto blue = rgba_pixels(32, 32, 0x0000FFFF);
  const auto ico = test_support::ico_file({{32, 32, test_support::png_file(blue, 32, 32)}});
  ASSERT_EQ(set_icon("ocean-2", ico), (Json{{"ok", nullptr}}));
  EXPECT_EQ(window_icon("main"), blue);
  EXPECT_EQ(window_icon("login-youtube"), blue);
  EXPECT_EQ(test_support::read_file(cache_dir() / "icon.bin"), ico);
  EXPECT_EQ(test_support::read_file(cache_dir() / "id.txt"), "ocean-2");
  EXPECT_EQ(shortcut_icon_generation(), generation + 1);
  // The copy for the launchers is written by the update, not by the command itself, so it can be
  // read only after this wait.
  ASSERT_TRUE(wait_for_shortcut_updates(std::chrono::seconds(60)));
  EXPECT_EQ(test_support::read_file(icons_dir() / "ocean-2.ico"), ico);
  EXPECT_NE(log.text().find("[AppIcon] switched to ocean-2\n"), std::string::npos);
  // A window opened afterwards shows it too.
  ASSERT_TRUE(app().create_window("opened-after-set", {}));
  EXPECT_EQ(window_icon("opened-after-set"), blue);

  // Back to the bundled icon: the cache goes, the launchers are told, and no
  // folder beside the cache is left behind.
  ASSERT_EQ(test_support::call_command(app(), "reset_app_icon"), (Json{{"ok", nullptr}}));
  EXPECT_FALSE(fs::exists(cache_dir()));
  for (const char* label : {"main", "login-youtube", "opened-after-set"}) EXPECT_EQ(window_icon(label), bundled().rgba) << label;
  ASSERT_TRUE(app().create_window("opened-after-reset", {}));
  EXPECT_EQ(window_icon("opened-after-reset"), bundled().rgba);
  // Two requests so far: one for the ICO and one for this reset.
  EXPECT_EQ(shortcut_icon_generation(), generation + 2);
  ASSERT_TRUE(wait_for_shortcut_updates(std::chrono::seconds(60)));
  EXPECT_FALSE(fs::exists(icons_dir() / "ocean-2.ico"));
  // The name must not start with ".app-icon". That covers both the spare folder and half-written
  // ones, while "app-icons" has no leading dot and does not match.
  for (const auto& entry : fs::directory_iterator(cache_dir().parent_path()))
    EXPECT_NE(entry.path().filename().string().rfind(".app-icon", 0), 0u) << entry.path();
  // Again, with nothing cached.
  ASSERT_EQ(test_support::call_command(app(), "reset_app_icon"), (Json{{"ok", nullptr}}));
  // A reset asks for an update even when there was no cache to remove.
  EXPECT_EQ(shortcut_icon_generation(), generation + 3);
  EXPECT_NE(log.text().find("[AppIcon] reset to bundled icon\n"), std::string::npos);
}

// 2048 x 64 is halved to 1024 x 32, so the longer side meets the limit and the 32:1 shape is kept.
// The picture has one colour throughout, which lets the scaled pixels be compared exactly.
TEST_F(AppIcon, APictureLargerThanAWindowIconIsScaledDownToFit) {
  const auto wide = test_support::png_file(rgba_pixels(2048, 64, 0x11223344), 2048, 64);
  ASSERT_EQ(set_icon("panorama", wide), (Json{{"ok", nullptr}}));
  const auto icon = headless_->window_record("main")->window_icon;
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->width, shell::kMaxWindowIconSide);
  EXPECT_EQ(icon->height, 32u);
  EXPECT_EQ(icon->rgba, rgba_pixels(1024, 32, 0x11223344));
  EXPECT_EQ(test_support::read_file(cache_dir() / "icon.bin"), wide) << "the cache keeps the file as given";
}

TEST_F(AppIcon, AFailedSaveLeavesTheWindowsOnTheNewIcon) {
  const auto green = rgba_pixels(8, 8, 0x00FF00FF);
  // The application-data folder is a file: no cache folder can be made.
  fs::create_directories(home_.data_home());
  test_support::write_file(home_.data_home() / "co.velmora.desktop", "in the way");
  const Json reply = set_icon("forest", test_support::png_file(green, 8, 8));
  ASSERT_TRUE(reply.contains("error")) << reply.dump();
  // Only the start is compared, as the rest of the message is the system's own reason.
  EXPECT_EQ(reply["error"].get<std::string>().rfind("failed to create " + cache_dir().string() + ": ", 0), 0u)
      << reply.dump();
  // The windows change before the save is tried, and a failed save does not put the old icon back.
  EXPECT_EQ(window_icon("main"), green);
}

// Each row plants its own cache files, runs the restore directly and checks five results: log
// line, window icon, cache folder, launcher requests and the launcher copy.
TEST_F(AppIcon, TheRestoreAtLaunchUsesTheCacheOrThrowsItAway) {
  const auto png = test_support::png_file(rgba_pixels(16, 16, 0x123456FF), 16, 16);
  std::string png_4mib = png;
  // The largest size accepted; the row after it adds one byte and is refused.
  png_4mib.resize(4'194'304, '\0');  // bytes after the end chunk are never read
  const auto ico = test_support::png_ico_file(16, 0xABCDEF80);
  const auto ico_pixels = rgba_pixels(16, 16, 0xABCDEF80);
  const std::optional<std::string> none;
  const struct {
    const char* what;
    // Here nullopt means the file is not written at all, as opposed to a file with nothing in it.
    std::optional<std::string> icon, id;
    std::string log;      // the line the restore logs
    bool windows;         // the windows got the icon
    bool cache_kept;
    // Falling back from an unusable cache makes one request, and so does a restored ICO with a
    // valid id. A restored PNG makes none, nor does an ICO whose id is missing, blank or has
    // capitals, though the windows still get the icon.
    int requests;         // launcher requests made
    std::optional<std::string> copy;  // the icon copy the request wrote
  } cases[] = {
      {"an empty icon.bin", "", "ocean",
       "[AppIcon] cached icon unusable, falling back to bundled icon: app icon must be a PNG or ICO file\n", false,
       false, 1, none},
      {"4 MiB exactly", png_4mib, "ocean", "[AppIcon] restored ocean\n", true, true, 0, none},
      {"4 MiB and one byte", png_4mib + "x", "ocean",
       "[AppIcon] cached icon unusable, falling back to bundled icon: app icon too large: 4194305 bytes\n", false,
       false, 1, none},
      {"a broken PNG", png.substr(0, 60), "ocean",
       "[AppIcon] cached icon unusable, falling back to bundled icon: failed to decode app icon image: ", false,
       false, 1, none},
      {"an ICO without id.txt", ico, none, "[AppIcon] restored \n", true, true, 0, none},
      {"an ICO whose id has capitals", ico, "Ocean", "[AppIcon] restored Ocean\n", true, true, 0, none},
      {"an ICO whose id is blank", ico, " \n ", "[AppIcon] restored \n", true, true, 0, none},
      {"an ICO with a line end after its id", ico, "ocean\n  ", "[AppIcon] restored ocean\n", true, true, 1,
       "ocean.ico"},
      {"a PNG with a good id", png, "ocean", "[AppIcon] restored ocean\n", true, true, 0, none},
      {"id.txt alone", none, "ocean", "", false, true, 1, none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The old application is destroyed before its data folder is removed, and the wait at the end
    // of the previous row has let its updates finish. The new one needs no invoke handler, since
    // the restore is called as a function.
    headless_.reset();
    fs::remove_all(home_.data_home());
    headless_.emplace(config());
    ASSERT_TRUE(app().create_window("main", {}));
    if (c.icon) test_support::write_file(cache_dir() / "icon.bin", *c.icon);
    if (c.id) test_support::write_file(cache_dir() / "id.txt", *c.id);
    test_support::LogCapture log;
    // The counter carries on from row to row, so only the difference within a row means anything.
    const auto generation = shortcut_icon_generation();
    app_core::app_icon::apply_saved_app_icon(app());
    ASSERT_TRUE(wait_for_shortcut_updates(std::chrono::seconds(60)));
    if (!c.log.empty()) {
      EXPECT_NE(log.text().find(c.log), std::string::npos) << log.text();
    }
    // No picture in the table is the bundled grey, so any difference from it shows that the
    // restore set an icon.
    EXPECT_EQ(window_icon("main") != bundled().rgba, c.windows);
    if (c.windows && c.icon == ico) {
      EXPECT_EQ(window_icon("main"), ico_pixels);
    }
    EXPECT_EQ(fs::exists(cache_dir()), c.cache_kept);
    if (c.cache_kept && c.id) {
      // The file must keep its exact text: "ocean\n  " is trimmed to "ocean" for the log and the
      // copy's name, but id.txt is not rewritten.
      EXPECT_EQ(test_support::read_file(cache_dir() / "id.txt"), *c.id);
    }
    EXPECT_EQ(shortcut_icon_generation() - generation, static_cast<std::uint64_t>(c.requests));
    if (c.copy) {
      EXPECT_EQ(test_support::read_file(icons_dir() / *c.copy), *c.icon);
    }
  }
}

// The cache holds the old pair or the new one: never new bytes beside an
// old id, whether the second write fails or the program dies between them.
TEST(AppIconCache, ThePairIsReplacedAsOne) {
  test_support::TempDir dir("velmora-icon-cache");
  const fs::path cache = dir / "data" / "app-icon";
  using app_core::app_icon::write_app_icon_cache;
  auto pair = [&] {
    return std::pair{test_support::read_file(cache / "icon.bin"), test_support::read_file(cache / "id.txt")};
  };
  // Counts whatever lies beside the cache folder, spare and half-written folders alike. The parent
  // folder must exist, so this is usable only after the first save.
  auto leftovers = [&] {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(cache.parent_path())) n += e.path().filename() != "app-icon";
    return n;
  };
  ASSERT_TRUE(write_app_icon_cache(cache, "ocean", span_of("OLD-BYTES")));
  EXPECT_EQ(pair(), (std::pair<std::string, std::string>{"OLD-BYTES", "ocean"}));

  // The last argument is a hook that runs between the two writes. Its error stands for a failed
  // second write: it is passed back unchanged, the old pair stays, and the half-written folder is
  // cleaned up.
  auto failed = write_app_icon_cache(cache, "forest", span_of("NEW-BYTES"),
                                     [] { return runtime::Result<void>(runtime::Err("No space left on device")); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "No space left on device");
  EXPECT_EQ(pair(), (std::pair<std::string, std::string>{"OLD-BYTES", "ocean"}));
  EXPECT_EQ(leftovers(), 0u);

  // A child process plays the program that dies midway. Its hook leaves with _exit, so no
  // destructor runs: the half-written folder stays, and the child does not delete the temporary
  // folder the parent still uses.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    (void)write_app_icon_cache(cache, "forest", span_of("NEW-BYTES"), []() -> runtime::Result<void> { ::_exit(7); });
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // Code 7 comes from the hook. A 0 would mean the save ran on to its end, and the checks below
  // would prove nothing.
  ASSERT_EQ(WEXITSTATUS(status), 7) << "the child did not stop between the writes";
  EXPECT_EQ(pair(), (std::pair<std::string, std::string>{"OLD-BYTES", "ocean"}));
  EXPECT_EQ(leftovers(), 1u) << "the half-written pair lies beside the cache";

  ASSERT_TRUE(write_app_icon_cache(cache, "forest", span_of("NEW-BYTES")));
  EXPECT_EQ(pair(), (std::pair<std::string, std::string>{"NEW-BYTES", "forest"}));
  ASSERT_TRUE(write_app_icon_cache(cache, "sea", span_of("NEWER")));
  EXPECT_EQ(pair(), (std::pair<std::string, std::string>{"NEWER", "sea"}));
  // The count is still 1 but the folder is another one: the save of "forest" removed the dead
  // child's folder and kept the pair it replaced as the spare, which the save of "sea" then used
  // again.
  EXPECT_EQ(leftovers(), 1u) << "one folder beside the cache, written over by each save";
}

// What a run that stopped midway left beside the cache goes with the next
// save; the spare folder and unrelated files stay.
TEST(AppIconCache, ASaveRemovesWhatAStoppedRunLeftBeside) {
  test_support::TempDir dir("velmora-icon-leftovers");
  const fs::path cache = dir / "data" / "app-icon";
  const fs::path half = dir / "data" / ".app-icon.4242-0.velmora-tmp";
  test_support::write_file(half / "icon.bin", "HALF");
  // Shares the beginning of the name with the half-written folder but not its ending, so it shows
  // that the cleanup does not go by the prefix alone.
  test_support::write_file(dir / "data" / ".app-icon.notes", "keep");
  test_support::write_file(dir / "data" / "settings.json", "{}");
  ASSERT_TRUE(app_core::app_icon::write_app_icon_cache(cache, "ocean", span_of("BYTES")));
  EXPECT_FALSE(fs::exists(half));
  EXPECT_TRUE(fs::exists(dir / "data" / ".app-icon.notes"));
  EXPECT_TRUE(fs::exists(dir / "data" / "settings.json"));
  EXPECT_EQ(test_support::read_file(cache / "id.txt"), "ocean");
}

// A save replaces the files of the spare folder: whatever stands there (a
// link, a FIFO) is removed, never written through or waited on, and the
// pair still comes out whole.
TEST(AppIconCache, WhatStandsInTheSpareFolderIsNeverWrittenThrough) {
  // The lambdas capture nothing and so convert to plain function pointers. Each puts something at
  // the given path; the FIFO has no use for the target.
  const struct {
    const char* what;
    void (*plant)(const fs::path& target, const fs::path& at);
  } cases[] = {
      {"a hard link", [](const fs::path& target, const fs::path& at) { fs::create_hard_link(target, at); }},
      {"a symbolic link", [](const fs::path& target, const fs::path& at) { fs::create_symlink(target, at); }},
      {"a FIFO", [](const fs::path&, const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0); }},
  };
  for (const auto& c : cases) {
    test_support::TempDir dir("velmora-icon-spare");
    const fs::path cache = dir / "data" / "app-icon";
    const fs::path spare = dir / "data" / ".app-icon.spare";
    using app_core::app_icon::write_app_icon_cache;
    ASSERT_TRUE(write_app_icon_cache(cache, "one", span_of("FIRST-PICTURE")));
    // Two saves are needed: the first finds nothing to replace, and only the second moves the
    // first pair into the spare folder. The check that follows makes sure the spare is in place
    // before anything is planted in it.
    ASSERT_TRUE(write_app_icon_cache(cache, "two", span_of("SECOND-PICTURE")));
    ASSERT_EQ(test_support::read_file(spare / "icon.bin"), "FIRST-PICTURE") << c.what;
    const fs::path outside = dir / "outside.txt";
    test_support::write_file(outside, "PRECIOUS");
    // The name has to be free first, since creating a link or a FIFO fails where a file already
    // exists.
    fs::remove(spare / "icon.bin");
    c.plant(outside, spare / "icon.bin");
    // Writing through either link would change the file outside, and opening a FIFO for writing
    // would block for want of a reader. For the FIFO, the proof is therefore that this call
    // returns and the new pair can be read.
    ASSERT_TRUE(write_app_icon_cache(cache, "three", span_of("THIRD"))) << c.what;
    EXPECT_EQ(test_support::read_file(outside), "PRECIOUS") << c.what;
    EXPECT_EQ(test_support::read_file(cache / "icon.bin"), "THIRD") << c.what;
    EXPECT_EQ(test_support::read_file(cache / "id.txt"), "three") << c.what;
  }
}

}  // namespace
