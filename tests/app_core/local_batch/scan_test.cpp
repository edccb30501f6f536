// The folder scan, file digests and speaker matching.
#include <gtest/gtest.h>

#include <openssl/sha.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <algorithm>
#include <cctype>
#include <cmath>

#include "app_core/local_batch/scan.h"
#include "support/temp_dir.h"

using namespace app_core::local_batch;
using test_support::TempDir;
using test_support::write_file;
namespace fs = std::filesystem;

namespace {

// Builds small trees, byte patterns and vectors with known answers, then compares what the scan,
// the digest and the matcher return with them. Scan results are flattened by rows_of into
// "folder|name" strings, so one vector comparison checks both the content and the order of the
// rows. Expected values that are too large to write out come from a second route: a standard
// library directory walk for the wide tree, and OpenSSL's one-call hash for the digests. Each test
// with files makes its own TempDir, so no state passes between tests.
std::vector<std::string> rows_of(const std::vector<LocalMediaFile>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.relative_dir + "|" + r.name);
  return out;
}

// Hashes the bytes in memory in one call, so it shares no file reading with the code under test.
// Each byte gives two lowercase digits, high half first: 0xAF becomes "af".
std::string openssl_sha256(const std::string& data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : md) out += {hex[c >> 4], hex[c & 15]};
  return out;
}

}  // namespace

TEST(LocalBatchScan, WhatCountsWhatIsSkippedAndTheOrder) {
  TempDir t;
  const fs::path root = t / "media";
  // The last extension decides, in any letter case: "song.mp3.part" ends in .part and "mp3" has no
  // extension, so neither is listed. A hidden folder hides what is below it.
  for (const char* f : {"Talk.MP3", "clip.Mp4", "b.wav", "a.wav", "song.mp3.part", "notes.txt", "mp3", ".intro.mp3",
                        ".cache/hidden.mp3", "a/x.flac", "a-c/y.ogg", "a/b/z.m4a", "B/upper.mkv"})
    write_file(root / f, "media");
  write_file(t / "outside" / "linked.mp3", "x");
  // The link's own name ends in .mp3, so only its being a link keeps it out of the rows.
  fs::create_symlink(t / "outside" / "linked.mp3", root / "link.mp3");
  fs::create_directory_symlink(t / "outside", root / "linked-folder");
  ::mkfifo((root / "pipe.mp3").c_str(), 0600);

  // A leading "." hides only a name that is text: one that is not UTF-8 is listed.
  write_file(root / ".\xff" / "odd.mp3", "media");
  write_file(root / ".\xfe.wav", "media");

  auto flat = scan_media_folder(root.string(), false);
  ASSERT_TRUE(flat);
  // Names sort by byte value, not alphabetically: "." (0x2E) comes before "T" (0x54), which comes
  // before "a" (0x61).
  EXPECT_EQ(rows_of(*flat),
            (std::vector<std::string>{"|.\uFFFD.wav", "|Talk.MP3", "|a.wav", "|b.wav", "|clip.Mp4"}));
  auto deep = scan_media_folder(root.string() + "/", true);
  ASSERT_TRUE(deep);
  // Folders compare as plain strings, so "a-c" precedes "a/b" because "-" (0x2D) is below "/"
  // (0x2F). The trailing slash passed in must not double the separator in the paths checked below.
  EXPECT_EQ(rows_of(*deep), (std::vector<std::string>{"|.\uFFFD.wav", "|Talk.MP3", "|a.wav", "|b.wav", "|clip.Mp4",
                                                      ".\uFFFD|odd.mp3", "B|upper.mkv", "a|x.flac", "a-c|y.ogg",
                                                      "a/b|z.m4a"}));
  const auto& z = deep->back();
  EXPECT_EQ(z.path, root.string() + "/a/b/z.m4a");
  EXPECT_EQ(z.size_bytes, 5u);
  EXPECT_TRUE(z.mtime_ms.has_value());
  EXPECT_EQ((*flat)[1].path, root.string() + "/Talk.MP3");
}

// A tree wide enough to be read by several threads gives the same rows, in
// the same order, as a plain walk of the same tree: links to folders and
// files (in and out of the tree) are not followed, hidden entries and
// non-media files are skipped, names that are not UTF-8 come out repaired.
TEST(LocalBatchScan, AWideTreeReadInParallelMatchesAPlainWalk) {
  TempDir t;
  const fs::path root = t / "wide";
  write_file(t / "outside" / "far.mp3", "x");
  for (int i = 0; i < 70; ++i) {
    const fs::path top = root / ("t" + std::to_string(i));
    for (int j = 0; j < 3; ++j) {
      const fs::path sub = top / ("s" + std::to_string(j));
      // The number i * 3 + j makes every clip name unique in the tree, and the size, 1 to 3 bytes,
      // tells which sub-folder the clip came from.
      write_file(sub / ("clip" + std::to_string(i * 3 + j) + ".mp4"), std::string(static_cast<std::size_t>(j + 1), 'v'));
      write_file(sub / "notes.txt", "n");
      write_file(sub / ".hidden.mp3", "h");
    }
    write_file(top / "Z.MP3", "z");
    if (i % 10 == 0) {
      fs::create_directory_symlink(t / "outside", top / "away");
      fs::create_directory_symlink(root / "t1", top / "sideways");
      fs::create_symlink(t / "outside" / "far.mp3", top / "far.mp3");
    }
  }
  write_file(root / "t5" / std::string("bad\xff name.wav"), "w");

  // The plain walk: every regular media file, links never entered.
  std::vector<std::string> expected;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string name = it->path().filename().string();
    // This must come before is_regular_file(), which follows links and would accept far.mp3.
    if (it->is_symlink()) {
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    // Testing the file's own name is enough here, since this tree has no hidden folders.
    if (!it->is_regular_file() || name.starts_with('.')) continue;
    std::string ext = it->path().extension().string();
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (ext != ".mp4" && ext != ".mp3" && ext != ".wav") continue;
    const std::string rel = fs::relative(it->path().parent_path(), root).string();
    expected.push_back((rel == "." ? "" : rel) + "|" + name);
  }
  // The repair comes before the sort so that both sides are ordered by the repaired text. The four
  // bytes "bad" and 0xFF become "bad" and the three-byte U+FFFD.
  for (auto& e : expected) {
    if (const auto at = e.find("bad\xff"); at != std::string::npos) e.replace(at, 4, "bad\uFFFD");
  }
  // Folder and name are compared separately because the "|" would disturb the order: as whole
  // strings, "t10|Z.MP3" sorts before "t1|Z.MP3", as "0" is below "|".
  std::sort(expected.begin(), expected.end(), [](const std::string& a, const std::string& b) {
    const auto ba = a.find('|'), bb = b.find('|');
    const auto da = a.substr(0, ba), db = b.substr(0, bb);
    if (da != db) return da < db;
    return a.substr(ba + 1) < b.substr(bb + 1);
  });

  auto rows = scan_media_folder(root.string(), true);
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows_of(*rows), expected);
  // Each of the 70 top folders gives three clips and one Z.MP3, and the repaired name adds one:
  // 281 rows.
  ASSERT_EQ(rows->size(), 70u * 4 + 1);
  for (const auto& r : *rows) {
    EXPECT_EQ(r.path, root.string() + "/" + (r.relative_dir.empty() ? "" : r.relative_dir + "/") + r.name) << r.path;
    if (r.name.starts_with("clip")) {
      // The folder's last character is the j of its "s" folder: "t7/s2" gives 2 + 1 = 3 bytes.
      EXPECT_EQ(r.size_bytes, r.relative_dir.back() - '0' + 1u) << r.path;
    }
  }
}

TEST(LocalBatchScan, DepthLimitErrorsAndEmptyResults) {
  TempDir t;
  fs::path deep = t / "root";
  for (int i = 1; i <= 16; ++i) {
    deep /= "d";
    write_file(deep / ("level" + std::to_string(i) + ".mp3"), "x");
  }
  auto rows = scan_media_folder((t / "root").string(), true);
  ASSERT_TRUE(rows);
  // levelN.mp3 lies N folders below the root, so the file 15 folders down is listed and the one 16
  // down is left out without an error.
  ASSERT_EQ(rows->size(), 15u);
  EXPECT_EQ(rows->back().name, "level15.mp3");

  write_file(t / "file.mp3", "x");
  for (std::string bad : {(t / "file.mp3").string(), (t / "missing").string(), std::string()})
    EXPECT_EQ(scan_media_folder(bad, true).error(), "不是文件夹: " + bad);
  fs::create_directories(t / "empty");
  EXPECT_TRUE(scan_media_folder((t / "empty").string(), true)->empty());
  fs::create_directories(t / "locked");
  write_file(t / "locked" / "a.mp3", "x");
  fs::permissions(t / "locked", fs::perms::none);
  // Root can read the folder whatever its permissions, so the check holds only for other users. An
  // unreadable folder gives an empty result, not an error.
  if (::geteuid() != 0) {
    EXPECT_TRUE(scan_media_folder((t / "locked").string(), true)->empty());
  }
}

TEST(LocalBatchScan, TimesBefore1970AreNull) {
  TempDir t;
  write_file(t / "old.mp3", "x");
  // One day before the epoch; the second entry is the modification time.
  struct timeval times[2] = {{-86400, 0}, {-86400, 0}};
  ASSERT_EQ(::utimes((t / "old.mp3").c_str(), times), 0);
  auto rows = scan_media_folder(t.path().string(), false);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].mtime_ms, std::nullopt);
  EXPECT_EQ(file_mtime_ms(t / "old.mp3"), std::nullopt);
  EXPECT_EQ(unix_time_to_ms(0, 0), 0u);
  // Nanoseconds are cut, not rounded: 1000 + 999 = 1999.
  EXPECT_EQ(unix_time_to_ms(1, 999999999), 1999u);
}

TEST(LocalBatchDigest, MatchesOpensslAcrossPieceBoundariesAndRefusesNonFiles) {
  TempDir t;
  // An empty file still has a digest. The other sizes are exactly 1 MiB, one byte more, and two
  // full MiB with a partial third.
  for (std::size_t size : {std::size_t{0}, std::size_t{1} << 20, (std::size_t{1} << 20) + 1, std::size_t{3000001}}) {
    std::string data(size, '\0');
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i * 131 + 7);
    write_file(t / "f.bin", data);
    EXPECT_EQ(*media_file_sha256((t / "f.bin").string()), openssl_sha256(data)) << size;
  }
  EXPECT_EQ(*media_file_sha256((t / "f.bin").string()),
            *media_file_sha256((t / "f.bin").string()));
  ::mkfifo((t / "fifo").c_str(), 0600);
  const std::string missing = (t / "missing").string();
  EXPECT_EQ(media_file_sha256(missing).error(), "无法打开 " + missing + ": No such file or directory (os error 2)");
  EXPECT_EQ(media_file_sha256(t.path().string()).error(),
            "无法打开 " + t.path().string() + ": Is a directory (os error 21)");
  // A blocking open of a FIFO for reading waits for a writer, and none exists here, so the refusal
  // must not depend on one.
  EXPECT_EQ(media_file_sha256((t / "fifo").string()).error(), "无法打开 " + (t / "fifo").string() + ": not a regular file");
  // This device never reports an end, so reading it to the end would not finish.
  EXPECT_EQ(media_file_sha256("/dev/zero").error(), "无法打开 /dev/zero: not a regular file");
}

TEST(LocalBatchMatch, SimilarityAndChoiceOfTheKnownSpeaker) {
  // Expected matches are indexes into this list. The two equal "b" vectors create a tie, and
  // "short" has a different length from the rest.
  const std::vector<KnownSpeaker> known{{"a", {1, 0, 0}}, {"b", {0, 1, 0}}, {"b again", {0, 1, 0}}, {"short", {1, 0}}};
  EXPECT_FLOAT_EQ(cosine_similarity({1, 2, 3}, {1, 2, 3}), 1.0f);
  EXPECT_EQ(cosine_similarity({1, 2}, {1, 2, 3}), 0.0f);
  EXPECT_EQ(cosine_similarity({}, {}), 0.0f);
  EXPECT_EQ(cosine_similarity({0, 0}, {1, 1}), 0.0f);
  // NaN passes through instead of becoming 0, so the matcher has to cope with it.
  EXPECT_TRUE(std::isnan(cosine_similarity({NAN, 1}, {1, 1})));

  struct Case {
    std::vector<float> query;
    // Without a value, the loop below passes 0.6.
    std::optional<float> threshold;
    std::optional<std::uint64_t> expected;
  };
  // For {0.6, 0.8, 0} the scores are 0.6, 0.8, 0.8 and 0, the last for unequal length. Index 2
  // wins the tie at threshold 0.8, and 0.81 leaves no match.
  const Case cases[] = {
      {{1, 0, 0}, std::nullopt, 0u},
      {{0, 1, 0}, std::nullopt, 2u},            // ties: the later one
      {{0.6f, 0.8f, 0}, 0.8f, 2u},              // exactly at the threshold qualifies
      {{0.6f, 0.8f, 0}, 0.81f, std::nullopt},   // the most similar is below it
      {{0, 0, 1}, std::nullopt, std::nullopt},
      {{0, 0, 0}, std::nullopt, std::nullopt},
      {{}, 0.0f, 3u},                           // scores 0 everywhere: the last one
      {{1, 0}, std::nullopt, 3u},               // only the speaker of equal length
      {{-1, 0, 0}, -2.0f, 3u},                  // all qualify: most similar, later on ties
      {{NAN, 0, 0}, -2.0f, 3u},                 // NaN scores never qualify; the short one scores 0
  };
  for (const auto& c : cases) EXPECT_EQ(match_known_speaker(c.query, known, c.threshold.value_or(0.6f)), c.expected);
  EXPECT_TRUE(local_batch_match_speakers({}, known, std::nullopt).empty());
  // With nobody known, each query still gets its own empty entry, so results stay aligned with
  // queries.
  EXPECT_EQ(local_batch_match_speakers({{1, 0, 0}, {0, 0, 1}}, {}, std::nullopt),
            (SpeakerMatches{std::nullopt, std::nullopt}));
}
