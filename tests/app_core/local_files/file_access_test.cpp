// File access for the interface: existence, strict text reading with its
// caps, folder listing order and rows, and the path and name rules.
#include "app_core/file_ops/file_access.h"

#include <fcntl.h>

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <regex>

#include "fixture.h"
#include "records/record.h"

namespace local_files_test {
namespace {

namespace fo = app_core::file_ops;

class FileAccess : public LocalFiles {};

// The table separates what resolves to a real file or folder from what does not. An answer of
// false covers every failure: there is no error value to tell a missing path from one the system
// rejects.
TEST_F(FileAccess, FileExistsFollowsLinksAndRefusesWhatTheSystemCannotTake) {
  spit(root / "a" / "f.txt", "x");
  // The link itself exists but its target does not, so a check that did not follow links would
  // answer true here.
  fs::create_symlink(root / "nowhere", root / "broken");
  // A link to itself can never be resolved; the lookup fails with a loop error, which has to come
  // out as a plain false.
  fs::create_symlink(root / "self", root / "self");
  fs::create_symlink(root / "a", root / "to-a");
  const struct {
    std::string path;
    bool exists;
  } cases[] = {
      {(root / "a").string(), true},
      {(root / "a" / "f.txt").string(), true},
      {(root / "a" / ".." / "a" / "f.txt").string(), true},
      {(root / "to-a" / "f.txt").string(), true},
      {(root / "missing" / "f.txt").string(), false},
      {(root / "broken").string(), false},
      {(root / "self").string(), false},
      {(root / "a").string() + std::string("\0/f.txt", 7), false},  // not cut at the NUL
      {std::string("\0", 1), false},
      {"", false},
      {(root / "a\nb").string(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(fo::file_exists(c.path), c.exists) << c.path;
}

TEST_F(FileAccess, ReadTextFileIsStrictAndKeepsBytes) {
  spit(root / "bom.txt", "\xEF\xBB\xBFline\r\nnext");
  EXPECT_EQ(fo::read_text_file((root / "bom.txt").string()).value(), "\xEF\xBB\xBFline\r\nnext");
  // 0xFF never occurs in valid UTF-8, so one such byte makes the whole read fail instead of being
  // replaced. The space after it also ends the hex escape, which would otherwise take in the "b".
  spit(root / "bad.txt", "ok \xff bytes");
  EXPECT_EQ(fo::read_text_file((root / "bad.txt").string()).error(),
            "Failed to read file: stream did not contain valid UTF-8");
  EXPECT_EQ(fo::read_text_file((root / "missing.txt").string()).error(),
            "File not found: " + (root / "missing.txt").string());
  // A folder gets the system's own error text, unlike the pipe and the device in the next test,
  // which get "Not a regular file".
  EXPECT_EQ(fo::read_text_file(root.string()).error(),
            "Failed to read file: Is a directory (os error 21)");
  // An empty file is a success with an empty string, which callers must not take for a failure.
  spit(root / "empty.txt", "");
  EXPECT_EQ(fo::read_text_file((root / "empty.txt").string()).value(), "");
  const std::string log = log_text();
  EXPECT_NE(log.find("[FileOps] Reading text file: " + (root / "bom.txt").string()), std::string::npos);
  // The returned error leaves the path out, so the log line is what ties the failure to a file.
  EXPECT_NE(log.find("ERROR app_core::file_ops] [FileOps] Failed to read file " +
                     (root / "bad.txt").string() + ": stream did not contain valid UTF-8"),
            std::string::npos)
      << log;
}

TEST_F(FileAccess, ReadTextFileCapsWhatItReadsAndNeverHangs) {
  // A sparse file above the cap is refused without reading it.
  const fs::path big = root / "big.txt";
  // The file must exist first: resize_file changes the length of an existing file and does not
  // create one.
  spit(big, "");
  // One byte over the cap is the smallest size that must be refused.
  fs::resize_file(big, fo::kReadTextFileMaxBytes + 1);
  auto refused = fo::read_text_file(big.string());
  ASSERT_FALSE(refused);
  // rfind with position 0 is a prefix test, so whatever follows "File too large" stays free to
  // change.
  EXPECT_EQ(refused.error().rfind("Failed to read file: File too large", 0), 0u) << refused.error();
  // What is not a regular file is refused at once, never read: an endless
  // device, a pipe without a writer, a pipe with one that never writes.
  const fs::path fifo = root / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opening the read end with O_NONBLOCK returns at once though nobody writes. It stays open
  // because a non-blocking open for writing fails with ENXIO when the pipe has no reader.
  const int writer_read_end = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  // At this point the pipe has no writer, so a plain blocking open for reading would wait here
  // forever.
  for (const std::string& path : {std::string("/dev/zero"), fifo.string()}) {
    auto refused_special = fo::read_text_file(path);
    ASSERT_FALSE(refused_special) << path;
    EXPECT_EQ(refused_special.error(), "Failed to read file: Not a regular file") << path;
  }
  // With a writer attached but silent, a blocking read would wait for data instead of seeing end
  // of file, so this is a different way to hang from the one in the loop.
  const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
  ASSERT_GE(writer, 0);
  EXPECT_EQ(fo::read_text_file(fifo.string()).error(), "Failed to read file: Not a regular file");
  ::close(writer);
  ::close(writer_read_end);
}

class ListDirectory : public LocalFiles {
 protected:
  // Keeps the rows' order, so that the tests can compare positions.
  std::vector<std::string> names(const std::vector<fo::DirectoryEntry>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.name);
    return out;
  }
};

TEST_F(ListDirectory, HiddenLeftOutFoldersFirstThenCaseInsensitiveStableOrder) {
  const fs::path dir = root / "list";
  for (const char* d : {".git", "src", "Docs"}) fs::create_directories(dir / d);
  spit(dir / "b.txt", "bb");
  spit(dir / "A.TXT", "a");
  spit(dir / "a.txt", "aaa");
  spit(dir / ".hidden", "");
  auto rows = fo::list_directory(dir.string());
  ASSERT_TRUE(rows) << rows.error();
  const auto got = names(*rows);
  // Seven entries were made and the two that start with a dot are dropped. The check is fatal
  // because the lines below index up to got[4].
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0], "Docs");
  EXPECT_EQ(got[1], "src");
  // A.TXT and a.txt have equal keys: they keep the listing's order.
  std::vector<std::string> listing;
  // Directory order depends on the file system, so the expected order of the two equal keys is
  // read from the unchanged folder instead of being written down.
  for (const auto& e : fs::directory_iterator(dir)) {
    const auto n = e.path().filename().string();
    if (n == "A.TXT" || n == "a.txt") listing.push_back(n);
  }
  EXPECT_EQ(got[2], listing[0]);
  EXPECT_EQ(got[3], listing[1]);
  EXPECT_EQ(got[4], "b.txt");
  for (const auto& r : *rows) {
    if (r.name == "A.TXT") {
      EXPECT_EQ(r.extension, "txt");
      EXPECT_EQ(r.size, 1u);
      EXPECT_FALSE(r.is_dir);
      EXPECT_EQ(r.path, (dir / "A.TXT").string());
    }
    if (r.name == "Docs") {
      EXPECT_EQ(r.size, 0u);
      EXPECT_EQ(r.extension, std::nullopt);
    }
  }
  EXPECT_NE(log_text().find("[FileOps] Found 5 entries in directory"), std::string::npos);
}

TEST_F(ListDirectory, RowsFromTheListingAlone) {
  const fs::path dir = root / "rows";
  fs::create_directories(dir / "real.dir");
  fs::create_symlink(dir / "real.dir", dir / "Link.Dir");
  fs::create_symlink(dir / "loop", dir / "loop");
  spit(dir / "ends.", "");
  spit(dir / "README", "");
  spit(std::string(dir / "bad\xff.MP4"), "");
  spit(dir / "Ünï.TXT", "");
  const fs::path timed = dir / "timed.bin";
  spit(timed, "12345");
  // The first entry is the access time and the second the modification time. Only the second has a
  // fraction, 123000000 ns, which must show up as ".123" in the row's modifiedAt.
  const struct timespec times[2] = {{1700000000, 0}, {1700000000, 123000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, timed.c_str(), times, 0), 0);

  auto rows = fo::list_directory(dir.string() + "/");  // a trailing separator is not doubled
  ASSERT_TRUE(rows) << rows.error();
  std::map<std::string, fo::DirectoryEntry> by_name;
  for (const auto& r : *rows) by_name[r.name] = r;
  ASSERT_EQ(by_name.size(), 8u);
  EXPECT_TRUE(by_name["real.dir"].is_dir);
  EXPECT_FALSE(by_name["Link.Dir"].is_dir);  // a link is never a folder here
  EXPECT_EQ(by_name["Link.Dir"].extension, "dir");
  EXPECT_FALSE(by_name["loop"].is_dir);
  // A name that ends in a dot has an empty extension, while one without a dot, as README below,
  // has none at all.
  EXPECT_EQ(by_name["ends."].extension, "");
  EXPECT_EQ(by_name["README"].extension, std::nullopt);
  // The byte that is not UTF-8 becomes U+FFFD in the row's name, and the extension after it is
  // still found.
  EXPECT_EQ(by_name["bad\xEF\xBF\xBD.MP4"].extension, "mp4");
  EXPECT_EQ(by_name["Ünï.TXT"].extension, "txt");
  // Compared as text, so the key names, their order and the time format are all fixed here.
  EXPECT_EQ(records::to_json(by_name["timed.bin"]),
            "{\"name\":\"timed.bin\",\"path\":\"" + (dir / "timed.bin").string() +
                "\",\"isDir\":false,\"size\":5,\"extension\":\"bin\",\"modifiedAt\":"
                "\"2023-11-14T22:13:20.123+00:00\"}");
  // By name alone "bad" would sort before "real.dir"; the only folder comes first because folders
  // precede files.
  EXPECT_EQ(rows->front().name, "real.dir");
}

// Names and extensions are lower-cased with the full Unicode rules: a
// capital sigma that ends a word takes its final form.
TEST_F(ListDirectory, FullUnicodeLowerCasing) {
  const fs::path dir = root / "sigma";
  const struct {
    const char* name;
    const char* extension;
  } cases[] = {
      {"\u03a3\u0391\u03a3.\u03a3\u0391\u03a3", "\u03c3\u03b1\u03c2"},  // ΣΑΣ.ΣΑΣ: σας
      {"clip.\u039f\u0394\u039f\u03a3", "\u03bf\u03b4\u03bf\u03c2"},     // ΟΔΟΣ: οδος
  };
  for (const auto& c : cases) spit(dir / c.name, "");
  // Sorted by the lower-cased name: "σας" before "σαςα" ("σασ" would come after).
  const std::string final_sigma = "\u03a3\u0391\u03a3", lower_final = "\u03c3\u03b1\u03c2\u03b1";
  // Lower-cased, this name is a prefix of the next one and so sorts first. With the ordinary sigma
  // its third letter, U+03C3, would compare above U+03C2 and the order would flip.
  spit(dir / final_sigma, "");
  spit(dir / lower_final, "");
  auto rows = fo::list_directory(dir.string());
  ASSERT_TRUE(rows) << rows.error();
  std::map<std::string, fo::DirectoryEntry> by_name;
  for (const auto& r : *rows) by_name[r.name] = r;
  for (const auto& c : cases) EXPECT_EQ(by_name[c.name].extension, c.extension) << c.name;
  const auto got = names(*rows);
  const auto first = std::find(got.begin(), got.end(), final_sigma);
  const auto second = std::find(got.begin(), got.end(), lower_final);
  ASSERT_NE(second, got.end());
  // If the first name were missing, its iterator would be end() and this would fail, so only the
  // second needs its own check.
  EXPECT_LT(first, second);
}

TEST_F(ListDirectory, ErrorsNameThePathAsSent) {
  spit(root / "file.txt", "x");
  fs::create_symlink(root / "self", root / "self");
  const struct {
    std::string path;
    std::string error;
  } cases[] = {
      {(root / "missing").string(), "Directory not found: " + (root / "missing").string()},
      {(root / "file.txt").string(), "Path is not a directory: " + (root / "file.txt").string()},
      {(root / "self").string(), "Directory not found: " + (root / "self").string()},
      {"", "Directory not found: "},
      {root.string() + std::string("\0x", 2), "Directory not found: " + root.string() + std::string("\0x", 2)},
  };
  for (const auto& c : cases) EXPECT_EQ(fo::list_directory(c.path).error(), c.error);
  // Root passes over permission bits, so the closed folder would be listed without an error.
  if (!running_as_root()) {
    const fs::path closed = root / "closed";
    fs::create_directories(closed);
    ::chmod(closed.c_str(), 0);
    EXPECT_EQ(fo::list_directory(closed.string()).error(),
              "Failed to read directory: Permission denied (os error 13)");
  }
}

// A slash before a drive is dropped when the third character is a colon: "/C:/data/a.png" becomes
// "C:/data/a.png", but "/ab:" keeps its slash, as does the URL without the localhost part. A plus
// sign is not a space, and text whose escapes are incomplete or do not decode to UTF-8 comes back
// with them undecoded.
TEST(AssetUrl, Table) {
  const struct {
    const char* url;
    const char* path;
  } cases[] = {
      {"asset://localhost/C%3A%5CUsers%5Cme%5Cshot.png", "C:\\Users\\me\\shot.png"},
      {"https://asset.localhost/%2FC%3A%2Fdata%2Fa.png", "C:/data/a.png"},
      {"asset://%2FC%3A%2Fa.png", "/C:/a.png"},
      {"asset://localhost/%2Fhome%2Fme%2Fa%20b+c.png", "/home/me/a b+c.png"},
      {"asset://localhost/%FFx", "%FFx"},
      {"asset://localhost/%2", "%2"},
      {"C:\\x.png", "C:\\x.png"},
      {"ASSET://localhost/x", "ASSET://localhost/x"},
      {"/plain/path.png", "/plain/path.png"},
      // The drive rule looks at the third character, not the third byte.
      {"asset://localhost/%2F%C3%A9%3A%2Fa.png", "\xC3\xA9:/a.png"},
      {"asset://localhost/%2Fab%3A", "/ab:"},
  };
  for (const auto& c : cases) EXPECT_EQ(fo::asset_url_to_path(c.url), c.path) << c.url;
}

// The rows fix the order of the steps. Control characters become "_" before trimming, so a leading
// tab is kept as "_" and not stripped. The cut to 80 comes after trimming, so 79 letters and " yz"
// end in a space. The limit counts characters, not bytes: three Chinese characters and 77 letters
// fit, though they take 86 bytes.
TEST(ScreenshotStem, Table) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"a:b*c?", "a_b_c_"},
      {"  ...  ", "screenshot"},
      {"a. . .", "a. ."},
      {std::string(100, 'x'), std::string(80, 'x')},
      {"\t<scene>\x7f 1\n", "__scene__ 1_"},
      {"\xC2\x85name", "_name"},  // U+0085 is a control character
      {std::string(79, 'x') + " yz", std::string(79, 'x') + " "},
      {std::string(90, 'x').replace(0, 3, "截图啊"), "截图啊" + std::string(77, 'x')},
      {"", "screenshot"},
  };
  for (const auto& c : cases) EXPECT_EQ(fo::sanitize_screenshot_stem(c.in), c.out) << c.in;
}

TEST_F(FileAccess, CanonicalPathResolvesLinksOrGivesTheInputBack) {
  spit(root / "real" / "f.txt", "x");
  fs::create_symlink(root / "real", root / "link");
  const std::string canonical = fs::canonical(root / "real" / "f.txt").string();
  // The ".." applies after the link is followed: link leads to real, its parent is root, and the
  // second link leads to real again.
  EXPECT_EQ(fo::canonical_path_string((root / "link" / ".." / "link" / "f.txt").string()), canonical);
  // A path that cannot be resolved comes back unchanged, still relative, with no sign of the
  // failure.
  EXPECT_EQ(fo::canonical_path_string("missing/x"), "missing/x");
  // The working directory belongs to the whole process, so it is saved here and restored at the
  // end; otherwise later tests would resolve relative paths against this test's folder.
  const fs::path before = fs::current_path();
  ASSERT_EQ(::chdir(root.c_str()), 0);
  EXPECT_EQ(fo::canonical_path_string("link/f.txt"), canonical);
  ASSERT_EQ(::chdir(before.c_str()), 0);
}

TEST(UnicodeLower, Table) {
  EXPECT_EQ(fo::unicode_lower("ABC.Txt"), "abc.txt");
  EXPECT_EQ(fo::unicode_lower("ÄÖÜ ΣΑΣ Ж"), "äöü σας ж");  // a word-final capital sigma is "ς"
  // U+0130 lower-cases to two code points, "i" and the combining dot U+0307, so the result can be
  // longer than the input: two bytes become three.
  EXPECT_EQ(fo::unicode_lower("\xC4\xB0"), "i\xCC\x87");
  EXPECT_EQ(fo::unicode_lower("a\xff"), "a\xEF\xBF\xBD");
}

}  // namespace
}  // namespace local_files_test
