/*
 * Exercises replacing a file through a temporary one beside it, against real folders made afresh
 * for the tests that write. The one-shot call and the reusable replacer report failure as a value
 * that is true when something went wrong, so success is asserted with EXPECT_FALSE or
 * ASSERT_FALSE. After a write the tests look at the target and also at its folder, since a
 * leftover temporary file counts as a failure. Other tests pin the names derived from a target,
 * the clean-up that recognises those names, and what happens when the target is a link. The last
 * test covers opening an existing path for writing only if it is a regular file.
 */
#include "platform/atomic_file.h"
#include "platform/regular_file.h"
#include "text/utf8.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "test_util.h"

namespace fs = std::filesystem;

namespace {

// Follows links, and gives an empty string for a file that cannot be opened. A check against ""
// would therefore not tell a missing file from an empty one.
std::string read(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(AtomicFile, ReplacesContentsWithTheModeAndLeavesNoTemporaryFile) {
  platform_test::TempDir dir;
  const fs::path file = dir.path() / "settings.json";
  // The old text is longer than the new one, so a write over the same bytes without truncation
  // would leave a visible tail.
  std::ofstream(file) << "old and longer contents";
  // The result is empty on success and describes the failed step otherwise.
  ASSERT_FALSE(platform::replace_file_atomically(file, "new", {0600, true}));
  EXPECT_EQ(read(file), "new");
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Exactly one entry, the file itself, means the temporary file is gone.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(AtomicFile, FailureLeavesTheTargetUntouched) {
  platform_test::TempDir dir;
  // The target is a folder: the rename step fails and the temporary file goes.
  fs::create_directory(dir.path() / "taken");
  // Something inside the folder shows afterwards that the failed write did not empty or recreate
  // it.
  fs::create_directory(dir.path() / "taken" / "inside");
  auto failed = platform::replace_file_atomically(dir.path() / "taken", "x");
  ASSERT_TRUE(failed);
  // By this step the temporary file has been written, so this failure also tests its removal,
  // which the count below confirms: "taken" is the only entry left.
  EXPECT_STREQ(failed->step, "replace");
  EXPECT_TRUE(fs::is_directory(dir.path() / "taken" / "inside"));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
  // A missing folder fails at the first step.
  failed = platform::replace_file_atomically(dir.path() / "missing" / "f", "x");
  // Needed before the next line, which dereferences the result.
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->error, ENOENT);
}

TEST(AtomicFile, OneReplacerWritesTheSameFileAgainAndAgain) {
  platform_test::TempDir dir;
  const fs::path folder = dir.path() / "config";
  fs::create_directory(folder);
  // Built once, outside the loop, so that anything it keeps between writes has to survive the
  // folder being removed and made again.
  platform::FileReplacer replacer(folder / "settings.json");
  // Each step: the folder's state before the write, the text, the errno
  // expected (0: written) and what the file then holds.
  const struct {
    const char* name;
    bool folder_there;
    std::string text;
    int error;
    std::string after;
  } steps[] = {
      {"first write", true, "{\"a\": 1}", 0, "{\"a\": 1}"},
      {"a shorter text replaces all of it", true, "{}", 0, "{}"},
      {"a longer one", true, std::string(10000, 'x'), 0, std::string(10000, 'x')},
      {"the folder gone", false, "lost", ENOENT, ""},
      {"the folder back", true, "again", 0, "again"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    if (!step.folder_there) fs::remove_all(folder);
    // Does nothing when the folder is already there; it matters for the first step after the
    // removal.
    if (step.folder_there) fs::create_directories(folder);
    const auto failed = replacer.replace(step.text);
    // An empty result has no errno to read, so success is mapped to 0 to compare with the table.
    EXPECT_EQ(failed ? failed->error : 0, step.error);
    if (!step.folder_there) {
      // A failed write must not bring the folder back.
      EXPECT_FALSE(fs::exists(folder));
      // The checks below list the folder, and directory_iterator throws on one that does not
      // exist.
      continue;
    }
    EXPECT_EQ(read(folder / "settings.json"), step.after);
    // Only the file itself: no temporary file is left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
  }
  EXPECT_EQ(replacer.path(), folder / "settings.json");
}

}  // namespace

TEST(AtomicFile, StaleTemporaryFilesOfOursAreRemovedAtStartUp) {
  platform_test::TempDir dir;
  const auto& d = dir.path();
  // What a write killed midway leaves, next to files that are not ours.
  ASSERT_FALSE(platform::replace_file_atomically(d / "settings.json", "{}"));
  // Keeps the modification time it gets when written below, so its name matches but it is too
  // young to remove.
  const std::filesystem::path ours_now = d / ".settings.json.4242-7.velmora-tmp";
  const std::filesystem::path ours_old = d / ".settings.json.4242-8.velmora-tmp";
  const std::filesystem::path earlier_form = d / "velm.99-0.tmp";
  // Near misses of our name pattern: a plain .tmp, one without the leading dot, one without any
  // numbers, and one whose second number is missing.
  const std::filesystem::path users[] = {d / "notes.tmp", d / "a.1-2.velmora-tmp", d / "x.velmora-tmp",
                                         d / ".x.1-.velmora-tmp"};
  for (const auto& p : {ours_now, ours_old, earlier_form}) platform_test::write_file(p, "half");
  for (const auto& p : users) platform_test::write_file(p, "mine");
  std::filesystem::create_directories(d / ".dir.1-2.velmora-tmp");  // a folder is never touched
  // Five minutes is 300 seconds, well past the 60 second limit given below, so a slow run does not
  // change which files count as old.
  const auto old_time = std::filesystem::file_time_type::clock::now() - std::chrono::minutes(5);
  for (const auto& p : {ours_old, earlier_form}) std::filesystem::last_write_time(p, old_time);
  // The users' files are made just as old, so only their names can save them from removal.
  for (const auto& p : users) std::filesystem::last_write_time(p, old_time);

  // The return value counts removed files: ours_old and earlier_form, not the recent one.
  EXPECT_EQ(platform::remove_stale_temp_files(d, std::chrono::seconds(60)), 2u);
  EXPECT_FALSE(std::filesystem::exists(ours_old));
  EXPECT_FALSE(std::filesystem::exists(earlier_form));
  EXPECT_TRUE(std::filesystem::exists(ours_now));  // may still be in progress
  for (const auto& p : users) EXPECT_TRUE(std::filesystem::exists(p)) << p;
  EXPECT_TRUE(std::filesystem::is_directory(d / ".dir.1-2.velmora-tmp"));
  EXPECT_EQ(platform_test::read_file(d / "settings.json"), "{}");
  // Nothing of ours is left beside a finished write.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(d)) ++entries;
  // One settings.json, one recent temporary file, the four users' files and one folder: 7 entries.
  EXPECT_EQ(entries, 1u + 1u + std::size(users) + 1u);
}

namespace {

// The longest names the file system takes: 255 bytes of ASCII, and 85
// Chinese characters (three bytes each).
std::string longest_ascii_name() { return std::string(251, 'a') + ".txt"; }
std::string longest_cjk_name() {
  std::string name;
  for (int i = 0; i < 83; ++i) name += "截";
  return name + ".png";  // 83 * 3 + 4 = 253 bytes
}

}  // namespace

// A temporary name built by adding to the full target name would pass the limit for these targets,
// and the write would fail although the target itself is allowed. A one-letter name covers the
// other end.
TEST(AtomicFile, AnyNameTheFileSystemTakesCanBeWrittenThroughItsTemporaryName) {
  platform_test::TempDir dir;
  std::string cjk_255;
  for (int i = 0; i < 85; ++i) cjk_255 += "字";
  // 85 characters of 3 bytes are 255 bytes; the limit counts bytes, not characters.
  ASSERT_EQ(cjk_255.size(), platform::kMaxNameBytes);
  for (const std::string& name : {longest_ascii_name(), longest_cjk_name(), cjk_255, std::string("a")}) {
    SCOPED_TRACE(name);
    const fs::path target = dir.path() / name;
    // The first write creates the target and the second replaces it, so both paths run for each
    // name.
    ASSERT_FALSE(platform::replace_file_atomically(target, "once"));
    platform::FileReplacer replacer(target);
    ASSERT_FALSE(replacer.replace("twice"));
    EXPECT_EQ(read(target), "twice");

    // The temporary name is short, ours by its shape, valid UTF-8, and
    // different each time.
    const std::string temp = platform::temporary_path_beside(target).filename().string();
    EXPECT_LE(temp.size(), 100u);
    // Clean-up finds leftovers by this same test, so a generated name that failed it would never
    // be removed.
    EXPECT_TRUE(platform::is_atomic_temp_name(temp)) << temp;
    EXPECT_TRUE(text::utf8::is_valid(temp)) << temp;
    EXPECT_NE(temp, platform::temporary_path_beside(target).filename().string());
    // The temporary file has to share the target's folder: rename cannot move a file across file
    // systems.
    EXPECT_EQ(platform::temporary_path_beside(target).parent_path(), dir.path());
    // Lets the check after the loop demand an empty folder, which would reveal a temporary file
    // left by any of the names.
    fs::remove(target);
  }
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(AtomicFile, TemporaryNamesKeepTheEndOfALongName) {
  // The end carries the extension, which clean-ups look for.
  const struct {
    std::string name;
    // At most 64 bytes. A name of 64 bytes stays whole; a longer one becomes "~" plus its last
    // bytes. For 200 x and ".desktop" that is 1 + 55 + 8 = 64, and for the three-byte characters 1
    // + 21 * 3 = 64.
    std::string hint;
  } cases[] = {
      {"settings.json", "settings.json"},
      {std::string(64, 'x'), std::string(64, 'x')},
      {std::string(200, 'x') + ".desktop", "~" + std::string(55, 'x') + ".desktop"},
      // 70 three-byte characters: the cut steps forward to a character's start.
      {[] { std::string s; for (int i = 0; i < 70; ++i) s += "题"; return s; }(),
       [] { std::string s = "~"; for (int i = 0; i < 21; ++i) s += "题"; return s; }()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::name_hint(c.name, 64), c.hint);
    const std::string temp = platform::temporary_path_beside(fs::path("/d") / c.name).filename().string();
    // The hint sits between a leading dot and a following dot, which keeps the temporary file
    // hidden and its origin readable.
    EXPECT_TRUE(temp.starts_with("." + c.hint + ".")) << temp;
    EXPECT_TRUE(temp.ends_with(".velmora-tmp")) << temp;
  }
}

// Unlike temporary names, a partial name must come out the same on each call, so that a later call
// finds the file an earlier one named.
TEST(AtomicFile, PartialNamesFitAndStayTheSameForOneTarget) {
  const fs::path folder = "/downloads";
  const std::string cjk = [] { std::string s; for (int i = 0; i < 85; ++i) s += "长"; return s; }();
  const struct {
    std::string name;
    // True when the name plus ".part" fits in 255 bytes: 250 + 5 = 255 does, 251 + 5 = 256 does
    // not and is shortened.
    bool kept_whole;
  } cases[] = {
      {"video.mp4", true},
      {std::string(250, 'v'), true},  // "<name>.part" is exactly 255 bytes
      {std::string(251, 'v'), false},
      {longest_ascii_name(), false},
      {cjk, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path partial = platform::partial_path_beside(folder / c.name);
    const std::string name = partial.filename().string();
    EXPECT_EQ(partial.parent_path(), folder);
    EXPECT_LE(name.size(), platform::kMaxNameBytes);
    EXPECT_TRUE(name.ends_with(".part"));
    // Shortening must not cut through a three-byte character, which the row of 85 of them tries.
    EXPECT_TRUE(text::utf8::is_valid(name));
    EXPECT_EQ(name == c.name + ".part", c.kept_whole);
    // Asked again for the same target, the answer may hold no counter, clock or random part.
    EXPECT_EQ(partial, platform::partial_path_beside(folder / c.name));
  }
  // Two long names that differ only at their end get different partial files.
  EXPECT_NE(platform::partial_path_beside(folder / (std::string(254, 'v') + "1")),
            platform::partial_path_beside(folder / (std::string(254, 'v') + "2")));
}

// A file kept as a link is written through to the linked file when only the
// user could have changed the way there, so the link stays theirs; a link
// that leads nowhere is left as it is and the write fails; a link another
// user could have changed or pointed is never followed: the link itself is
// replaced, the file it named untouched. Before, every link was replaced by
// a plain file and the linked file never changed.
TEST(AtomicFile, ALinkIsWrittenThroughOnlyWhereNobodyElseCouldChangeIt) {
  // Through: the link stays and the linked file gets the text. LinkReplaced: a plain file takes
  // the link's place and the linked file keeps its text. Refused: an error, with both sides as
  // before.
  enum class Outcome { Through, LinkReplaced, Refused };
  constexpr uid_t kOther = 65534;
  struct Place {
    fs::path home;      // holds the link "state.json"
    fs::path dotfiles;  // holds the linked file "state.json"
  };
  // Each row's make function runs with both folders at mode 0700 and the linked file holding
  // "old". It adds the link and loosens just the one thing the row is about, so the outcome can be
  // put down to that.
  const struct {
    const char* name;
    void (*make)(const Place&);
    platform::FileMode mode;
    Outcome outcome;
  } cases[] = {
      {"a link to a file", [](const Place& p) { fs::create_symlink(p.dotfiles / "state.json", p.home / "state.json"); },
       {}, Outcome::Through},
      {"a relative link",
       [](const Place& p) { fs::create_symlink("../dotfiles/./state.json", p.home / "state.json"); }, {},
       Outcome::Through},
      {"a link to a link to a file",
       [](const Place& p) {
         // Two hops, both in folders that only the user can write to.
         fs::create_symlink(p.dotfiles / "state.json", p.dotfiles / "second");
         fs::create_symlink(p.dotfiles / "second", p.home / "state.json");
       },
       {}, Outcome::Through},
      {"a link through a linked folder",
       [](const Place& p) {
         fs::create_symlink(p.dotfiles, p.home / "dots");
         // A relative link is resolved from the folder that holds it, so "dots" here is the folder
         // link made in home one line above.
         fs::create_symlink("dots/state.json", p.home / "state.json");
       },
       {}, Outcome::Through},
      {"a link in a sticky folder open to all",
       [](const Place& p) {
         ::chmod(p.home.c_str(), 01777);
         // Anyone may add entries to a sticky folder, but only the owner of an entry, the owner of
         // the folder or root may rename or remove it. The user's link therefore cannot be swapped
         // by others.
         fs::create_symlink(p.dotfiles / "state.json", p.home / "state.json");
       },
       {}, Outcome::Through},
      {"a link to nothing",
       [](const Place& p) { fs::create_symlink(p.dotfiles / "missing.json", p.home / "state.json"); }, {},
       Outcome::Refused},
      {"a link in a folder anyone may write in",
       [](const Place& p) {
         ::chmod(p.home.c_str(), 0777);
         // Without the sticky bit anyone who can write to the folder could remove this link and
         // put another in its place, so where it points proves nothing.
         fs::create_symlink(p.dotfiles / "state.json", p.home / "state.json");
       },
       {}, Outcome::LinkReplaced},
      {"a link to a file in a folder anyone may write in",
       [](const Place& p) {
         ::chmod(p.dotfiles.c_str(), 0777);
         // Here the link itself is private, but the file it names could be swapped by others, so
         // the far end counts as much as the near one.
         fs::create_symlink(p.dotfiles / "state.json", p.home / "state.json");
       },
       {}, Outcome::LinkReplaced},
      {"a link to a file in another user's folder",
       [](const Place& p) {
         // The folder's owner can change what is in it whatever its mode says. Giving a folder
         // away takes root or CAP_CHOWN, which this row needs.
         ASSERT_EQ(::chown(p.dotfiles.c_str(), kOther, kOther), 0);
         fs::create_symlink(p.dotfiles / "state.json", p.home / "state.json");
       },
       {}, Outcome::LinkReplaced},
      {"another user's link in a sticky folder",
       [](const Place& p) {
         ::chmod(p.home.c_str(), 01777);
         fs::create_symlink(p.dotfiles / "state.json", p.home / "state.json");
         // lchown changes the owner of the link itself; chown would follow it and change the
         // linked file instead.
         ASSERT_EQ(::lchown((p.home / "state.json").c_str(), kOther, kOther), 0);
       },
       {}, Outcome::LinkReplaced},
      {"a link to a link in a folder anyone may write in",
       [](const Place& p) {
         // A third folder beside the other two. Only the middle hop is open to others while both
         // ends are private, so checking just the first link and the final file would miss it.
         const fs::path open = p.home.parent_path() / "open";
         fs::create_directory(open);
         ::chmod(open.c_str(), 0777);
         fs::create_symlink(p.dotfiles / "state.json", open / "second");
         fs::create_symlink(open / "second", p.home / "state.json");
       },
       {}, Outcome::LinkReplaced},
      {"a link to nothing in a folder anyone may write in",
       [](const Place& p) {
         ::chmod(p.home.c_str(), 0777);
         // The open folder decides before the missing target does: the same dangling link in a
         // private folder is refused, here it is replaced.
         fs::create_symlink(p.dotfiles / "missing.json", p.home / "state.json");
       },
       {}, Outcome::LinkReplaced},
      {"a link, written only where nothing is",
       [](const Place& p) { fs::create_symlink(p.dotfiles / "state.json", p.home / "state.json"); },
       {.no_replace = true}, Outcome::Refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform_test::TempDir dir;
    const Place place{dir.path() / "home", dir.path() / "dotfiles"};
    // create_directory gives a mode that depends on the umask, so both folders are then set to
    // 0700 explicitly. Without that, a loose umask could change the outcome of the rows that
    // expect private folders.
    fs::create_directory(place.home);
    fs::create_directory(place.dotfiles);
    ::chmod(place.home.c_str(), 0700);
    ::chmod(place.dotfiles.c_str(), 0700);
    // Has to come before the row's make, which may give the folder to another user or open it up.
    platform_test::write_file(place.dotfiles / "state.json", "old");
    c.make(place);
    const fs::path link = place.home / "state.json";
    // The text stored in the link, not the resolved path, taken before the write so that a link
    // rewritten to an equivalent path would also be noticed.
    const auto link_text = fs::read_symlink(link);
    const auto failed = platform::FileReplacer(link, c.mode).replace("new");
    switch (c.outcome) {
      case Outcome::Through:
        EXPECT_FALSE(failed);
        // read_symlink throws on anything that is not a link, so the test stops here if the link
        // was replaced.
        ASSERT_TRUE(fs::is_symlink(link));
        EXPECT_EQ(fs::read_symlink(link), link_text);
        EXPECT_EQ(read(place.dotfiles / "state.json"), "new");
        // symlink_status does not follow links: the linked file must itself still be a plain file.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(place.dotfiles / "state.json")));
        break;
      case Outcome::LinkReplaced:
        EXPECT_FALSE(failed);
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(link)));
        EXPECT_EQ(read(link), "new");
        EXPECT_EQ(read(place.dotfiles / "state.json"), "old");
        break;
      case Outcome::Refused:
        ASSERT_TRUE(failed);
        // With no_replace the link itself already occupies the name, giving EEXIST even though its
        // target is fine; the other refused row fails because the link's target is missing.
        EXPECT_EQ(failed->error, c.mode.no_replace ? EEXIST : ENOENT);
        ASSERT_TRUE(fs::is_symlink(link));
        EXPECT_EQ(fs::read_symlink(link), link_text);
        EXPECT_EQ(read(place.dotfiles / "state.json"), "old");
        // A refused write through a dangling link must not create the file it names.
        EXPECT_FALSE(fs::exists(place.dotfiles / "missing.json"));
        break;
    }
    // No temporary file left on either side.
    for (const auto& folder : {place.home, place.dotfiles})
      for (const auto& e : fs::directory_iterator(folder))
        EXPECT_FALSE(platform::is_atomic_temp_name(e.path().filename().string())) << e.path();
  }
}

TEST(RegularFileForWrite, RefusesWhatIsNotARegularFileWithoutWaiting) {
  platform_test::TempDir dir;
  const fs::path fifo = dir.path() / "f.json.tmp";
  // Nobody reads this FIFO. A plain write-only open would wait for a reader for ever, so returning
  // at all is part of what is tested.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path target = dir.path() / "elsewhere";
  platform_test::write_file(target, "keep");
  fs::create_symlink(target, dir.path() / "link");
  fs::create_directory(dir.path() / "folder");
  const struct {
    fs::path path;
    int flags;
    // Two kinds of refusal: the open fails with an errno, or it succeeds on something that is not
    // a regular file, which leaves error at 0 and sets not_regular. The file is usable only when
    // neither holds.
    int error;
    bool not_regular;
  } cases[] = {
      {fifo, O_CREAT | O_TRUNC, 0, true},
      {dir.path() / "link", O_CREAT | O_TRUNC, ELOOP, false},
      {dir.path() / "folder", O_CREAT, EISDIR, false},
      {"/dev/null", O_TRUNC, 0, true},
      {dir.path() / "missing" / "x", O_CREAT, ENOENT, false},
      {dir.path() / "new", O_CREAT | O_TRUNC, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    platform::RegularFile file = platform::open_regular_file_for_write(c.path, c.flags);
    EXPECT_EQ(file.error, c.error);
    EXPECT_EQ(file.not_regular, c.not_regular);
    EXPECT_EQ(static_cast<bool>(file), c.error == 0 && !c.not_regular);
    if (file) {
      // The descriptor handed out must be in blocking mode, whatever was used to avoid waiting
      // during the open.
      EXPECT_EQ(::fcntl(file.fd, F_GETFL) & O_NONBLOCK, 0);
      // Proves the descriptor is writable, and leaves the "x" that is read back from "new" after
      // the loop.
      EXPECT_EQ(::write(file.fd, "x", 1), 1);
    }
  }
  // The link row asks for O_TRUNC, so the kept text shows that the link was not followed even to
  // empty its target.
  EXPECT_EQ(read(target), "keep");
  EXPECT_EQ(read(dir.path() / "new"), "x");
}
