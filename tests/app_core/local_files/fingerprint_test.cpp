// File fingerprints: digests of known inputs, the 1 MiB head bound, the
// time conversion, the media-type table and the error texts.
#include "app_core/file_fingerprint/fingerprint.h"

#include <sys/stat.h>

#include "fixture.h"
#include "records/record.h"

namespace local_files_test {
namespace {

namespace ff = app_core::file_fingerprint;

// Pins the fingerprint helpers first, with literal inputs and tables, then runs file_fingerprint
// on real files under the fixture's temporary root. sha256_hex is checked against known digests
// before anything else, because the later tests use it to rebuild the expected head and combined
// hashes. The constant is the digest of empty input, so it also serves as the head digest of an
// empty file. The modification time is part of the hash, so tests that compare whole hashes set it
// through set_mtime before taking the fingerprint.
constexpr const char* kEmptySha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

class Fingerprint : public LocalFiles {
 protected:
  // utimensat takes the access time first and the modification time second; both get the same
  // value here. The nanoseconds are added to the seconds, so 5000000 means 5 ms. A failed
  // assertion ends only this helper, not the test that called it.
  void set_mtime(const fs::path& path, std::int64_t sec, long nsec) {
    const struct timespec times[2] = {{sec, nsec}, {sec, nsec}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }
};

TEST(FingerprintParts, KnownDigests) {
  EXPECT_EQ(ff::sha256_hex(""), kEmptySha);
  EXPECT_EQ(ff::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The second member is the digest of the head alone. The first hashes a text made of size,
  // newline, time in milliseconds, newline and the head digest in hex.
  const auto [hash, head] = ff::fingerprint_parts("hello", 5, 1000);
  EXPECT_EQ(head, ff::sha256_hex("hello"));
  EXPECT_EQ(hash, ff::sha256_hex("5\n1000\n" + ff::sha256_hex("hello")));
  // The head is cut to the size and to 1 MiB.
  EXPECT_EQ(ff::fingerprint_parts("hello", 3, 0).second, ff::sha256_hex("hel"));
  // The size passed equals the real length, so only the 1 MiB limit can cut the last ten bytes
  // off.
  const std::string over(ff::kHeadLimit + 10, 'q');
  EXPECT_EQ(ff::fingerprint_parts(over, over.size(), 0).second,
            ff::sha256_hex(std::string_view(over).substr(0, ff::kHeadLimit)));
}

TEST(FileTime, Table) {
  const std::uint64_t epoch = ff::kFileTimeEpochOffset;
  // Splits the 64-bit count into its low and high 32-bit halves, low half first, as the converter
  // takes them.
  auto ms = [](std::uint64_t t) {
    return ff::filetime_to_unix_ms(static_cast<std::uint32_t>(t), static_cast<std::uint32_t>(t >> 32));
  };
  EXPECT_EQ(ms(epoch), 0u);
  // 10000 units make one millisecond and the rest is dropped, so 19999 still gives 1.
  EXPECT_EQ(ms(epoch + 10000), 1u);
  EXPECT_EQ(ms(epoch + 19999), 1u);
  // Times before the Unix epoch clamp to 0; a plain unsigned subtraction would wrap to a huge
  // value.
  EXPECT_EQ(ms(epoch - 1), 0u);
  EXPECT_EQ(ms(0), 0u);
  EXPECT_EQ(ff::unix_time_to_ms(-5, 0), 0u);
  EXPECT_EQ(ff::unix_time_to_ms(1700000000, 123999999), 1700000000123u);
  // The seconds times 1000 would not fit in 64 bits, so the result saturates instead of wrapping.
  EXPECT_EQ(ff::unix_time_to_ms(INT64_MAX, 0), UINT64_MAX);
}

TEST(MimeType, Table) {
  // Only the last extension counts, in either letter case: x.mp4.part falls back to the general
  // type. A leading dot does not start an extension, so .mp4 has none while .a.webm does. A
  // trailing slash is passed over, so dir.mp4/ still reads as mp4.
  const struct {
    const char* path;
    const char* mime;
  } cases[] = {
      {"a.mp4", "video/mp4"},          {"/x/A.MP4", "video/mp4"},
      {"clip.mkv", "video/x-matroska"}, {"t.m2ts", "video/vnd.dlna.mpeg-tts"},
      {"s.md", "text/markdown"},        {"s.mp2", "audio/mpeg"},
      {"a.rmvb", "application/vnd.rn-realmedia-vbr"}, {"x.srt", "application/x-subrip"},
      {"x.ass", "application/octet-stream"}, {"noext", "application/octet-stream"},
      {".mp4", "application/octet-stream"}, {"ends.", "application/octet-stream"},
      {"..", "application/octet-stream"},   {"/", "application/octet-stream"},
      {".a.webm", "video/webm"},            {"dir.mp4/", "video/mp4"},
      {"x.jpe", "image/jpeg"},              {"x.mp4.part", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(ff::detect_mime_type(c.path), c.mime) << c.path;
}

TEST_F(Fingerprint, EmptyFileAndHeadBoundary) {
  const fs::path empty = root / "empty.txt";
  spit(empty, "");
  set_mtime(empty, 1700000000, 5000000);
  auto fp = ff::file_fingerprint(empty.string());
  ASSERT_TRUE(fp) << fp.error();
  // Comparing the whole JSON text pins the field names and their order as well as the values.
  EXPECT_EQ(records::to_json(*fp),
            "{\"hash\":\"" + ff::sha256_hex(std::string("0\n1700000000005\n") + kEmptySha) +
                "\",\"sizeBytes\":0,\"mtimeMs\":1700000000005,\"detectedMime\":\"text/plain\","
                "\"headHex\":\"" + kEmptySha + "\"}");

  // A file of exactly the limit and one a single byte longer share the head digest; only the size
  // tells them apart.
  std::string exact(ff::kHeadLimit, 'e');
  spit(root / "exact.bin", exact);
  EXPECT_EQ(ff::file_fingerprint((root / "exact.bin").string())->head_hex, ff::sha256_hex(exact));
  spit(root / "plus.bin", exact + "!");
  auto plus = ff::file_fingerprint((root / "plus.bin").string());
  EXPECT_EQ(plus->head_hex, ff::sha256_hex(exact));
  EXPECT_EQ(plus->size_bytes, ff::kHeadLimit + 1);
}

TEST_F(Fingerprint, EqualHeadsLengthsAndTimesShareTheHashAndTimeChangesIt) {
  std::string a(3u << 20, 'a');
  std::string b = a;
  // The files differ in their last byte alone, 3 MiB in and far beyond the hashed head.
  b.back() = 'b';
  spit(root / "a.mp4", a);
  spit(root / "b.mp4", b);
  // Both times must be set to the same value, or the separate writes could leave different ones
  // and change the hash.
  set_mtime(root / "a.mp4", 1600000000, 0);
  set_mtime(root / "b.mp4", 1600000000, 0);
  auto fa = ff::file_fingerprint((root / "a.mp4").string());
  auto fb = ff::file_fingerprint((root / "b.mp4").string());
  EXPECT_EQ(fa->hash, fb->hash);
  EXPECT_EQ(fa->head_hex, fb->head_hex);
  set_mtime(root / "b.mp4", 1600000001, 0);
  auto later = ff::file_fingerprint((root / "b.mp4").string());
  EXPECT_NE(later->hash, fa->hash);
  EXPECT_EQ(later->head_hex, fa->head_hex);
  // A time before 1970 is reported as 0.
  set_mtime(root / "b.mp4", -100, 0);
  EXPECT_EQ(ff::file_fingerprint((root / "b.mp4").string())->mtime_ms, 0u);
}

TEST_F(Fingerprint, ResolvesLinksAndNamesTheResolvedPathInErrors) {
  spit(root / "real.mkv", "data");
  fs::create_symlink(root / "real.mkv", root / "shown.mp4");
  // The type comes from the name of the link's target, not from the name that was passed in.
  EXPECT_EQ(ff::file_fingerprint((root / "shown.mp4").string())->detected_mime, "video/x-matroska");

  EXPECT_EQ(ff::file_fingerprint("no/such.mp4").error(),
            "stat failed for no/such.mp4: No such file or directory (os error 2)");
  fs::create_directories(root / "folder.mp4");
  // The expected path is resolved as well, since the temporary root may itself lie behind a link.
  const std::string canonical = fs::canonical(root / "folder.mp4").string();
  const fs::path before = fs::current_path();
  // The working directory belongs to the whole process, so it is put back before going on. The
  // check in between is an EXPECT, which lets the restore run even when it fails.
  ASSERT_EQ(::chdir(root.c_str()), 0);
  EXPECT_EQ(ff::file_fingerprint("folder.mp4").error(), "not a regular file: " + canonical);
  ASSERT_EQ(::chdir(before.c_str()), 0);
  EXPECT_EQ(ff::file_fingerprint("/dev/null").error(), "not a regular file: /dev/null");
  // A link to itself can never be resolved, so the error comes from the stat step.
  fs::create_symlink(root / "self", root / "self");
  EXPECT_EQ(ff::file_fingerprint((root / "self").string()).error().rfind("stat failed for ", 0), 0u);
  // Root may open a file whatever its mode bits say, so the refusal can be seen only as another
  // user.
  if (!running_as_root()) {
    spit(root / "closed.bin", "x");
    ::chmod((root / "closed.bin").c_str(), 0);
    EXPECT_EQ(ff::file_fingerprint((root / "closed.bin").string()).error(),
              "open failed for " + fs::canonical(root / "closed.bin").string() +
                  ": Permission denied (os error 13)");
  }
}

}  // namespace
}  // namespace local_files_test
