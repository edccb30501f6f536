// Unpacking model archives: the top folder dropped, hostile entries refused,
// failed layers cleared away, and the system tar only where it is safe.
#include <gtest/gtest.h>

#include "archive_util.h"
#include "app_core/stt/complete_marker.h"
#include "app_core/stt/extract.h"
#include "support/small_tmpfs.h"
#include "support/temp_dir.h"

using namespace app_core::stt;
using stt_test::Entry;
using stt_test::write_archive;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;
namespace fs = std::filesystem;

namespace {

// Gives names relative to dir in a fixed order, folders included, so two trees can be compared
// with ==. A dir that can't be opened yields an empty list instead of an exception, so an empty
// result doesn't prove that the folder exists. fs::relative resolves symbolic links, so a link
// left in dir is listed under its target's path.
std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    out.push_back(fs::relative(it->path(), dir).string());
  // Directory iteration has no defined order, and the comparisons below need one.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

// Dropping the first path component turns top/sub/tokens.txt into sub/tokens.txt. stray.txt has
// only that one component, so nothing is left to name it by and it is skipped.
TEST(SttExtract, TheTopFolderIsDroppedAndRootEntriesSkipped) {
  TempDir t;
  ASSERT_TRUE(write_archive(t / "m.tar.bz2", {{"top/", "", 'd'},
                                              {"top/model.onnx", "weights"},
                                              {"top/sub/", "", 'd'},
                                              {"top/sub/tokens.txt", "a 0\n"},
                                              {"stray.txt", "root entry"}}));
  ASSERT_TRUE(extract_model_archive(t / "m.tar.bz2", t / "out"));
  EXPECT_EQ(listing(t / "out"), (std::vector<std::string>{"model.onnx", "sub", "sub/tokens.txt"}));
  EXPECT_EQ(read_file(t / "out" / "model.onnx"), "weights");
  // Each layer on its own gives the same tree.
  fs::create_directories(t / "one");
  ASSERT_TRUE(extract_in_process(t / "m.tar.bz2", t / "one"));
  // The listing of out was pinned above, so equality here ties each layer to the same names. File
  // contents are compared only for out.
  EXPECT_EQ(listing(t / "one"), listing(t / "out"));
  fs::create_directories(t / "two");
  ASSERT_TRUE(extract_with_system_tar(t / "m.tar.bz2", t / "two"));
  EXPECT_EQ(listing(t / "two"), listing(t / "out"));
}

TEST(SttExtract, HostileEntriesAreRefusedAndTheSystemTarIsNotTried) {
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    const char* message;
  };
  // Two cases put a harmless top/a.txt before the refused entry, so a file may already be unpacked
  // when the refusal comes and must be removed again. In the symbolic link case the message names
  // the link itself, not the file below it.
  const Case cases[] = {
      {"parent reference", {{"top/a.txt", "a"}, {"top/../escaped.txt", "x"}},
       "Layer 1 (built-in bzip2 reader): refusing path traversal in archive: top/../escaped.txt"},
      {"deeper parent reference", {{"top/a/../../escaped.txt", "x"}},
       "Layer 1 (built-in bzip2 reader): refusing path traversal in archive: top/a/../../escaped.txt"},
      {"absolute path", {{"/tmp/velmora-absolute-entry.txt", "x"}},
       "Layer 1 (built-in bzip2 reader): refusing out-of-tree path: /tmp/velmora-absolute-entry.txt"},
      {"symbolic link out of the folder", {{"top/link", "", 'l', "/etc"}, {"top/link/passwd", "x"}},
       "Layer 1 (built-in bzip2 reader): refusing link entry in archive: top/link"},
      {"hard link", {{"top/a.txt", "a"}, {"top/b.txt", "", 'h', "/etc/passwd"}},
       "Layer 1 (built-in bzip2 reader): refusing link entry in archive: top/b.txt"},
      {"FIFO", {{"top/pipe", "", 'p'}},
       "Layer 1 (built-in bzip2 reader): refusing special file in archive: top/pipe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    // Two levels deep on purpose: with top dropped, both parent references become ../escaped.txt,
    // which from models/m lands in models, still inside the temporary folder, where the check
    // below looks for it.
    const fs::path out = t / "models" / "m";
    // The marker exists beforehand, so the listing below can tell clearing the folder from
    // deleting it whole.
    write_file(out / ".complete", "ok");
    ASSERT_TRUE(write_archive(t / "m.tar.bz2", c.entries));
    auto r = extract_model_archive(t / "m.tar.bz2", out);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find(c.message), std::string::npos) << r.error();
    // A refusal is final: handing the same archive to another unpacker would bypass the check that
    // has just stopped it.
    EXPECT_NE(r.error().find("Layer 2 (system tar): not tried after a refusal for safety"), std::string::npos);
    EXPECT_EQ(listing(out), std::vector<std::string>{".complete"});
    EXPECT_FALSE(fs::exists(t / "models" / "escaped.txt"));
    // This path is fixed and lies outside the temporary folder, so a file left there by anything
    // else fails each case, not just the absolute one.
    EXPECT_FALSE(fs::exists("/tmp/velmora-absolute-entry.txt"));
  }
}

TEST(SttExtract, BothLayersFailingGiveOneTextWithEveryReason) {
  TempDir t;
  // Only the top-level folder: nothing to extract for either layer.
  ASSERT_TRUE(write_archive(t / "empty.tar.bz2", {{"top/", "", 'd'}}));
  auto r = extract_model_archive(t / "empty.tar.bz2", t / "out");
  ASSERT_FALSE(r);
  // Read from the file because the compressed size depends on the compressor.
  const auto size = fs::file_size(t / "empty.tar.bz2");
  // Compared whole, unlike in the other tests, so the order of the layers, the line breaks and the
  // closing hint are pinned too. Reading an archive without error but getting no file out of it
  // counts as a failure in both layers.
  EXPECT_EQ(r.error(), "Failed to extract " + (t / "empty.tar.bz2").string() + " (" + std::to_string(size) +
                           " bytes) → " + (t / "out").string() +
                           "\nLayer 1 (built-in bzip2 reader): archive contained no extractable entries"
                           "\nLayer 2 (system tar): system tar produced no files"
                           "\nHints: check antivirus, disk space, and file permissions.");

  // A damaged stream: both layers fail, the folder holds at most the marker.
  write_file(t / "bad.tar.bz2", "BZh91AY&SY this is not a bzip2 stream");
  write_file(t / "out2" / ".complete", "ok");
  r = extract_model_archive(t / "bad.tar.bz2", t / "out2");
  ASSERT_FALSE(r);
  // 2 is the status GNU tar gives for a fatal error, so this line depends on which tar is
  // installed.
  EXPECT_NE(r.error().find("Layer 2 (system tar): system tar exited with exit code: 2"), std::string::npos) << r.error();
  EXPECT_EQ(listing(t / "out2"), std::vector<std::string>{".complete"});

  // A missing archive: size 0 in the text.
  r = extract_model_archive(t / "missing.tar.bz2", t / "out3");
  ASSERT_FALSE(r);
  // The size is only information in the text: failing to read it must not hide the reason the
  // archive could not be opened.
  EXPECT_NE(r.error().find("(0 bytes)"), std::string::npos);
  EXPECT_NE(r.error().find("Layer 1 (built-in bzip2 reader): open archive: "), std::string::npos) << r.error();
}

// libarchive reports a write the disk refused as a warning: a disk that is
// full before the first file, in the middle of the first, or in the middle
// of the second fails the unpacking with the system's reason, and leaves
// nothing but what was there before.
TEST(SttExtract, ADiskThatFillsFailsTheUnpackingWithItsCause) {
  struct Case {
    const char* name;
    std::size_t room;
  } cases[] = {
      {"full before the first file", 0},
      {"full in the middle of the first file", 64 << 10},
      {"full in the middle of the second file", 700 << 10},
  };
  TempDir t;
  // Entry order and sizes decide where the disk fills: 64 KiB runs out within the first 512 KiB
  // file, while 700 KiB holds that file and leaves 188 KiB for the second. The archive lies
  // outside the small disk and takes none of its room.
  ASSERT_TRUE(write_archive(t / "m.tar.bz2", {{"top/", "", 'd'},
                                              {"top/model.int8.onnx", std::string(512 << 10, 'w')},
                                              {"top/tokens.txt", std::string(512 << 10, 't')}}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // 4 MiB holds both unpacked files, 1 MiB together, once the filler is gone.
    test_support::SmallTmpfs disk(t / "disk", 4 << 20);
    // GTEST_SKIP returns from the test, so a refused mount skips the remaining cases as well.
    if (!disk.mounted()) GTEST_SKIP() << disk.refusal();
    const fs::path out = disk.path() / "models" / "m";
    // Made while there is still room, so the failure comes from unpacking and not from creating
    // the folder.
    fs::create_directories(out);
    ASSERT_TRUE(disk.fill_from_another_process(c.room));
    auto r = extract_model_archive(t / "m.tar.bz2", out);
    ASSERT_FALSE(r) << "unpacked onto a full disk";
    EXPECT_NE(r.error().find("Layer 1 (built-in bzip2 reader): unpack "), std::string::npos) << r.error();
    EXPECT_NE(r.error().find("No space left on device"), std::string::npos) << r.error();
    EXPECT_EQ(listing(out), std::vector<std::string>{});
    // With room again, the same archive unpacks whole.
    fs::remove(disk.path() / "filler");
    ASSERT_TRUE(extract_model_archive(t / "m.tar.bz2", out));
    EXPECT_EQ(fs::file_size(out / "model.int8.onnx"), 512u << 10);
    EXPECT_EQ(fs::file_size(out / "tokens.txt"), 512u << 10);
  }
}

// The marker is the last write: on a disk full by then it fails with the
// cause and vouches for nothing; with room it lists every file's size.
TEST(SttExtract, TheMarkerComesLastAndOnlyOverWholeFiles) {
  TempDir t;
  test_support::SmallTmpfs disk(t / "disk", 1 << 20);
  if (!disk.mounted()) GTEST_SKIP() << disk.refusal();
  const fs::path dir = disk.path() / "m";
  // The 5000 bytes here and the 4 bytes of tokens.txt are the sizes expected in the marker. Both
  // files are written before the disk is filled, so only the marker is short of room.
  write_file(dir / "model.onnx", std::string(5000, 'w'));
  write_file(dir / "sub" / "tokens.txt", "a 0\n");
  ASSERT_TRUE(disk.fill_from_another_process());
  auto full = seal_model_folder(dir);
  ASSERT_FALSE(full);
  EXPECT_NE(full.error().find("No space left on device"), std::string::npos) << full.error();
  // A failed write must not leave a partial or empty marker behind.
  EXPECT_FALSE(fs::exists(dir / ".complete"));
  EXPECT_FALSE(model_folder_complete(dir));
  fs::remove(disk.path() / "filler");
  ASSERT_TRUE(seal_model_folder(dir));
  // Exact text: paths are relative with forward slashes, and the marker doesn't list itself.
  EXPECT_EQ(read_file(dir / ".complete"), R"({"files":{"model.onnx":5000,"sub/tokens.txt":4}})");
  EXPECT_TRUE(model_folder_complete(dir));
  // One byte less than the 4 recorded: the marker is still there, but it no longer matches the
  // folder.
  fs::resize_file(dir / "sub" / "tokens.txt", 3);
  EXPECT_FALSE(model_folder_complete(dir));
}

TEST(SttExtract, ClearingKeepsOnlyTheMarker) {
  TempDir t;
  const fs::path dir = t / "m";
  write_file(dir / ".complete", "ok");
  write_file(dir / "model.onnx", "x");
  // Differs from the marker only in case and must go, so the name is compared exactly. This needs
  // a case-sensitive file system.
  write_file(dir / ".Complete", "x");
  write_file(dir / "tokenizer" / "vocab.json", "{}");
  write_file(t / "outside" / "keep.txt", "keep");
  // Clearing must remove the link itself without following it, or keep.txt outside the folder
  // would be deleted.
  fs::create_directory_symlink(t / "outside", dir / "link");
  clear_model_dir(dir);
  EXPECT_EQ(listing(dir), std::vector<std::string>{".complete"});
  EXPECT_TRUE(fs::exists(t / "outside" / "keep.txt"));
  clear_model_dir(t / "missing");  // nothing happens
}
