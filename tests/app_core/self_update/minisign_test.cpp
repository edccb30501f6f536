// The verifier against signatures the test makes through libsodium and
// against the real `minisign` program, both ways.
#include "app_core/minisign/minisign.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "support/minisign_keys.h"
#include "support/temp_dir.h"

namespace app_core::minisign {
namespace {

namespace fs = std::filesystem;
using test_support::TestMinisignKey;

using test_support::read_file;
// The stream is a temporary, destroyed at the end of this statement. The file is therefore flushed
// and closed before the next line opens it or hands it to another program.
void write_file(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

// Runs the whole path from texts to verdict. An unreadable key, an unreadable signature and a
// failed check all come back as the same kind of error, so callers can test for refusal without
// knowing which stage refused.
runtime::Result<std::string> verify_text(const std::string& data, const std::string& pub, const std::string& sig) {
  auto key = parse_public_key(pub);
  if (!key) return runtime::Err(key.error());
  auto s = parse_signature(sig);
  if (!s) return runtime::Err(s.error());
  return verify_bytes(data, *key, *s);
}

TEST(MinisignVerifier, AcceptsBothFormsAndGivesTheTrustedComment) {
  TestMinisignKey key;
  std::string data(300000, '\0');
  // Since 7 is odd, the pattern runs through all 256 byte values before it repeats, zero bytes
  // included: index 36 gives 252 and index 37 wraps from 259 to 3.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  for (bool prehashed : {true, false}) {
    // The tab inside the comment has to survive the round trip, because the result is compared
    // with the exact text that was signed.
    auto got = verify_text(data, key.public_key_file(), key.sign(data, "timestamp:1\tversion:1.2.0", prehashed));
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, "timestamp:1\tversion:1.2.0");
  }
  // The bare key line and base64 of whole files, as manifests carry them.
  std::string pub = key.public_key_file();
  // Skips the first line of the key file, the comment, and keeps what follows its newline.
  std::string line = pub.substr(pub.find('\n') + 1);
  EXPECT_TRUE(parse_public_key(line));
  auto k = decode_public_key_base64(test_support::base64(pub));
  auto s = decode_signature_base64(test_support::base64(key.sign(data, "c")));
  ASSERT_TRUE(k && s);
  EXPECT_TRUE(verify_bytes(data, *k, *s));
}

TEST(MinisignVerifier, RefusesEveryTampering) {
  TestMinisignKey key, other;
  const std::string data = "release bytes of some length, signed once";
  const std::string sig = key.sign(data, "timestamp:1\tversion:2.0.0");
  std::string flipped = data;
  // Flips the lowest bit of the sixth byte, turning "release" into "releare" with the length
  // unchanged.
  flipped[5] ^= 1;
  std::string comment_changed = sig;
  // 13 is the length of "version:2.0.0". The replacement is equally long, so the layout of the
  // signature text stays intact and the signed words alone differ.
  comment_changed.replace(comment_changed.find("version:2.0.0"), 13, "version:9.0.0");
  // Each row spoils one input and keeps the others good. In the three-line row, `rfind` starts
  // before the last character, so it skips a closing newline and finds the one before the fourth
  // line, which is then cut away.
  struct Case {
    const char* name;
    std::string data, pub, sig;
  } cases[] = {
      {"one byte flipped", flipped, key.public_key_file(), sig},
      {"truncated file", data.substr(0, data.size() - 1), key.public_key_file(), sig},
      {"trusted comment rewritten", data, key.public_key_file(), comment_changed},
      {"another key's id", data, other.public_key_file(), sig},
      {"truncated signature", data, key.public_key_file(), sig.substr(0, sig.size() / 2)},
      {"signature with three lines", data, key.public_key_file(), sig.substr(0, sig.rfind('\n', sig.size() - 2))},
      {"garbage signature", data, key.public_key_file(), "untrusted comment: x\n!!!\ntrusted comment: y\nzz\n"},
      {"empty key", data, "", sig},
  };
  for (const auto& c : cases) EXPECT_FALSE(verify_text(c.data, c.pub, c.sig)) << c.name;

  // Same key id, other key material: the signature check itself refuses.
  auto k = parse_public_key(key.public_key_file());
  auto o = parse_public_key(other.public_key_file());
  auto s = parse_signature(sig);
  ASSERT_TRUE(k && o && s);
  // Without this the differing key ids could be reason enough to refuse, and the mathematics of
  // the signature would not be reached.
  o->key_id = k->key_id;
  auto wrong = verify_bytes(data, *o, *s);
  ASSERT_FALSE(wrong);
  // The wording shows which check refused, which a plain failure would not.
  EXPECT_NE(wrong.error().find("does not match"), std::string::npos) << wrong.error();
}

TEST(MinisignVerifier, VerifiesThroughADescriptorFromOffsetZero) {
  TestMinisignKey key;
  test_support::TempDir dir;
  // 3 << 20 is 3145728 bytes, or 3 MiB.
  std::string data(3 << 20, 'x');
  data[12345] = 'y';
  write_file(dir.path() / "f", data);
  int fd = ::open((dir.path() / "f").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ::lseek(fd, 1000, SEEK_SET);  // where the reader left it does not matter
  auto k = parse_public_key(key.public_key_file());
  // The descriptor is not rewound between the two rounds, so the second also shows that an earlier
  // verification does not disturb a later one.
  for (bool prehashed : {true, false}) {
    auto s = parse_signature(key.sign(data, "c", prehashed));
    ASSERT_TRUE(k && s);
    auto got = verify_fd(fd, *k, *s);
    EXPECT_TRUE(got) << (got ? "" : got.error());
  }
  ::close(fd);
}

// The shell's exit status is zero just when the program could be started and succeeded; a missing
// program makes the shell itself report failure.
bool have_minisign() { return std::system("minisign -v >/dev/null 2>&1") == 0; }

TEST(MinisignVerifier, AgreesWithTheMinisignProgram) {
  if (!have_minisign()) GTEST_SKIP() << "minisign is not installed (scripts/setup-deps.sh installs it)";
  test_support::TempDir dir;
  const fs::path d = dir.path();
  std::string data(100000, 'a');
  data[777] = 'b';
  write_file(d / "release.tar.gz", data);

  // Ours, checked by minisign.
  TestMinisignKey key;
  write_file(d / "ours.pub", key.public_key_file());
  write_file(d / "ours.minisig", key.sign(data, "timestamp:5\tversion:3.1.4"));
  std::string check = "cd '" + d.string() + "' && minisign -Vq -p ours.pub -m release.tar.gz -x ours.minisig";
  EXPECT_EQ(std::system(check.c_str()), 0);
  // The signature is well formed and made with the right key, but over data with one more byte, so
  // the mismatch with the file is what minisign has to notice.
  write_file(d / "bad.minisig", key.sign(data + "!", "timestamp:5"));
  std::string bad = "cd '" + d.string() + "' && minisign -Vq -p ours.pub -m release.tar.gz -x bad.minisig 2>/dev/null";
  EXPECT_NE(std::system(bad.c_str()), 0);

  // Minisign's, checked by us (a key without a password: -W).
  std::string make = "cd '" + d.string() +
                     "' && minisign -GW -p theirs.pub -s theirs.key >/dev/null && "
                     "minisign -S -s theirs.key -m release.tar.gz -x theirs.minisig -t 'version:3.1.4' >/dev/null";
  // An assertion, because the lines below read files that this command creates.
  ASSERT_EQ(std::system(make.c_str()), 0);
  auto got = verify_text(data, read_file(d / "theirs.pub"), read_file(d / "theirs.minisig"));
  ASSERT_TRUE(got) << got.error();
  // The text given with `-t` comes back without any prefix or line end.
  EXPECT_EQ(*got, "version:3.1.4");
  std::string changed = data;
  changed[0] = 'z';
  // The same key and signature now fail after one changed byte, which shows that the acceptance
  // above depended on the content.
  EXPECT_FALSE(verify_text(changed, read_file(d / "theirs.pub"), read_file(d / "theirs.minisig")));
}

}  // namespace
}  // namespace app_core::minisign
