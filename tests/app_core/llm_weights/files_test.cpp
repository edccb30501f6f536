// Weight files on disk: the checksum sidecar, the digest and the check of
// a catalogue model's file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include "app_core/llm_weights/files.h"
#include "support/temp_dir.h"

using namespace app_core::llm_weights;
using test_support::TempDir;
using test_support::write_file;
using test_support::read_file;
namespace fs = std::filesystem;

namespace {
const std::string kZeroDigest3 = "709e80c88487a2411e1ee4dfb9f22a861492d20c4765150c0c794abd70f8147c";  // "\0\0\0"
}

TEST(WeightsSidecar, AcceptedOnlyForItsSizeAndA64CharacterDigest) {
  TempDir dir;
  const fs::path w = dir / "m.gguf";
  const std::string d(64, 'A');
  struct Case {
    std::string text;
    uint64_t size;
    bool found;
  } cases[] = {
      {d + "\n10\n", 10, true},
      {d + "\r\n+10\r\n", 10, true},
      {"  " + d + "  \n  10  \nextra\n", 10, true},
      {d + "\n10", 10, true},
      {d + "\n11\n", 10, false},
      {d.substr(1) + "\n10\n", 10, false},
      {d + "\n", 10, false},
      {d, 10, false},
      {d + "\n-10\n", 10, false},
      {d + "\n+\n", 10, false},
      {d + "\n1 0\n", 10, false},
      {d + "\n18446744073709551616\n", 10, false},
      {d + "\n\xff\n", 10, false},
  };
  for (const auto& c : cases) {
    write_file(sidecar_path(w), c.text);
    auto got = read_sha256_sidecar(w, c.size);
    EXPECT_EQ(got.has_value(), c.found) << c.text;
    if (got) {
      EXPECT_EQ(*got, d);
    }
  }
  fs::remove(sidecar_path(w));
  EXPECT_FALSE(read_sha256_sidecar(w, 10));

  ASSERT_TRUE(write_sha256_sidecar(w, "abc", 42));
  EXPECT_EQ(read_file(dir / "m.gguf.sha256"), "abc\n42\n");
}

TEST(WeightsDigest, WholeFileInLowerCaseHexAndErrorsNameThePath) {
  TempDir dir;
  write_file(dir / "three", std::string(3, '\0'));
  EXPECT_EQ(weights_file_sha256(dir / "three").value(), kZeroDigest3);
  // More than one block.
  write_file(dir / "big", std::string(kHashBlockBytes + 5, 'x'));
  auto big = weights_file_sha256(dir / "big");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->size(), 64u);
  auto missing = weights_file_sha256(dir / "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "open " + (dir / "nope").string() + ": No such file or directory");
  auto folder = weights_file_sha256(dir.path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), "read " + dir.path().string() + ": Is a directory");
}

TEST(WeightsCatalogueFile, SizeFirstThenSidecarOrDigest) {
  TempDir dir;
  // A pretend row so the file stays small; the rules are the row's.
  static const std::string digest3 = kZeroDigest3;
  LlmModelSpec row{"Test/Model", "t.gguf", digest3, 3};
  const fs::path file = dir / "models" / "llm" / "t.gguf";
  EXPECT_FALSE(verify_weights_file_in(dir.path(), row));

  write_file(file, std::string(2, '\0'));  // one byte short: never hashed
  EXPECT_FALSE(verify_weights_file_in(dir.path(), row));
  EXPECT_FALSE(fs::exists(sidecar_path(file)));

  write_file(file, std::string(3, '\0'));  // right: hashed once, sidecar written
  EXPECT_EQ(verify_weights_file_in(dir.path(), row), file);
  EXPECT_EQ(read_file(sidecar_path(file)), kZeroDigest3 + "\n3\n");

  // The sidecar is trusted for its size: an upper-case digest with CR LF.
  std::string upper = kZeroDigest3;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  write_file(sidecar_path(file), upper + "\r\n3\r\n");
  EXPECT_EQ(verify_weights_file_in(dir.path(), row), file);

  // Wrong content of the right size: not verified, its own digest cached,
  // and the next check fails from the sidecar without hashing.
  write_file(file, "abc");
  fs::remove(sidecar_path(file));
  EXPECT_FALSE(verify_weights_file_in(dir.path(), row));
  const std::string cached = read_file(sidecar_path(file));
  EXPECT_TRUE(cached.starts_with("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\n3\n")) << cached;

  // A sidecar for another size is ignored and rewritten.
  write_file(file, std::string(3, '\0'));
  write_file(sidecar_path(file), std::string(64, 'f') + "\n999\n");
  EXPECT_EQ(verify_weights_file_in(dir.path(), row), file);
  EXPECT_EQ(read_file(sidecar_path(file)), kZeroDigest3 + "\n3\n");

  // A correct file whose sidecar cannot be written (a folder stands in its
  // place) still counts: refusing it would make the ensure step delete good
  // weights.
  fs::remove(sidecar_path(file));
  fs::create_directories(sidecar_path(file) / "x");
  EXPECT_EQ(verify_weights_file_in(dir.path(), row), file);
  EXPECT_TRUE(fs::is_directory(sidecar_path(file)));
}

// What can lie under the sidecar's name and is no sidecar: the check hashes
// the weights as if there were none, at once, and writes its sidecar in its
// place. A FIFO stopped the model status for good, a link to /dev/zero read
// without end, 2 GB (sparse) were read whole.
TEST(WeightsCatalogueFile, ASidecarThatIsNoFileIsHashedPast) {
  TempDir dir;
  static const std::string digest3 = kZeroDigest3;
  LlmModelSpec row{"Test/Model", "t.gguf", digest3, 3};
  const fs::path file = dir / "models" / "llm" / "t.gguf";
  write_file(file, std::string(3, '\0'));
  const fs::path sidecar = sidecar_path(file);
  const struct {
    const char* name;
    void (*make)(const fs::path&);
  } cases[] = {
      {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"2 GB", [](const fs::path& p) { write_file(p, ""); fs::resize_file(p, 2ull << 30); }},
      {"a link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(sidecar);
    c.make(sidecar);
    auto checked = std::async(std::launch::async, [&] { return verify_weights_file_in(dir.path(), row); });
    const bool answered = checked.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    // A reader still waiting on the FIFO (the fault) gets its end of file.
    if (const int fd = ::open(sidecar.c_str(), O_WRONLY | O_NONBLOCK); fd >= 0) ::close(fd);
    EXPECT_TRUE(answered) << "the check waited";
    EXPECT_EQ(checked.get(), file);
    EXPECT_EQ(read_file(sidecar), kZeroDigest3 + "\n3\n");
  }
}

TEST(WeightsRecords, PendingStatusAndContentRange) {
  auto pending = pending_weights_status(std::string("  my/model \t"));
  EXPECT_TRUE(pending.ready);
  EXPECT_EQ(pending.bytes, 0u);
  EXPECT_EQ(pending.total, 0u);
  EXPECT_EQ(pending.file, "my/model");
  EXPECT_EQ(pending_weights_status(std::nullopt).file, "");

  struct Case {
    std::string value;
    std::optional<uint64_t> want;
  } cases[] = {
      {"bytes 0-99/2000", 2000}, {"bytes */2000", 2000}, {"bytes 0-99/*", std::nullopt},
      {"bytes 0-99/+7", 7},      {"2000", 2000},         {"bytes 0-9/ 20", std::nullopt},
      {"bytes 0-9/20\x01", std::nullopt}, {"bytes 0-9/99999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(content_range_total(c.value), c.want) << c.value;
}
