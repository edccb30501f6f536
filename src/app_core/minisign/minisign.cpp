/*
 * Parses minisign keys and signatures and checks Ed25519 signatures with libsodium. Text goes
 * through the base64 decoder into fixed-size structs, and the decode functions put one more base64
 * layer in front of the same parsers. Both verify functions first run check_header on the key id
 * and the trusted comment, then give check_message either the data itself or, for the prehashed
 * form, its BLAKE2b hash. The caller gets the trusted comment only after both checks pass.
 */
#include "app_core/minisign/minisign.h"
#include "text/trim.h"
#include "text/lines.h"

#include <sodium.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace app_core::minisign {
namespace {

using runtime::Err;

bool sodium_ready() {
  // sodium_init returns 0 the first time and 1 when the library was already set up, so only a
  // negative result is a failure. The static runs it once and keeps the answer.
  static const bool ok = sodium_init() >= 0;
  return ok;
}


runtime::Result<std::string> base64_decode(std::string_view text) {
  if (!sodium_ready()) return Err("libsodium could not be initialised");
  text = text::trim(text, text::kBlankAndTab);
  // Four characters give three bytes, and the extra three cover an incomplete last group: 7
  // characters reserve 6 bytes and decode to at most 5.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t len = 0;
  const char* end = nullptr;
  // When given an end pointer, libsodium can report success after stopping early at a character
  // outside the alphabet. Comparing end with the end of the text is what rejects trailing junk.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                        nullptr, &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    // Padding is optional in what we accept.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                          nullptr, &len, &end, sodium_base64_VARIANT_ORIGINAL_NO_PADDING) != 0 ||
        end != text.data() + text.size())
      return Err("not valid base64");
  }
  out.resize(len);
  return out;
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

}  // namespace

runtime::Result<PublicKey> parse_public_key(std::string_view text) {
  auto lines = text::split_lines_dropping_cr(text);
  std::string_view line;
  if (lines.size() >= 2 && starts_with(lines[0], kUntrusted))
    line = lines[1];
  else if (!lines.empty() && !starts_with(lines[0], kUntrusted))
    line = lines[0];
  else
    return Err("malformed public key");
  auto raw = base64_decode(line);
  if (!raw) return Err("malformed public key: " + raw.error());
  // 2 bytes of algorithm, 8 of key id and 32 of key make 42, so the copies below stay inside raw.
  if (raw->size() != 42) return Err("malformed public key: wrong length");
  if (raw->compare(0, 2, "Ed") != 0) return Err("unsupported public key algorithm");
  PublicKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.key.data(), raw->data() + 10, 32);
  return key;
}

runtime::Result<Signature> parse_signature(std::string_view text) {
  auto lines = text::split_lines_dropping_cr(text);
  // All four lines must exist before they are indexed; further lines are ignored.
  if (lines.size() < 4 || !starts_with(lines[0], kUntrusted) || !starts_with(lines[2], kTrusted))
    return Err("malformed signature");
  auto raw = base64_decode(lines[1]);
  if (!raw) return Err("malformed signature: " + raw.error());
  if (raw->size() != 74) return Err("malformed signature: wrong length");
  Signature sig;
  if (raw->compare(0, 2, "ED") == 0)
    sig.prehashed = true;
  else if (raw->compare(0, 2, "Ed") == 0)
    sig.prehashed = false;
  else
    return Err("unsupported signature algorithm");
  std::memcpy(sig.key_id.data(), raw->data() + 2, 8);
  std::memcpy(sig.signature.data(), raw->data() + 10, 64);
  sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  // This line holds a bare 64-byte signature, with no algorithm or key id in front.
  auto global = base64_decode(lines[3]);
  if (!global || global->size() != 64) return Err("malformed signature: bad trusted comment signature");
  std::memcpy(sig.global_signature.data(), global->data(), 64);
  return sig;
}

runtime::Result<PublicKey> decode_public_key_base64(std::string_view text) {
  auto file = base64_decode(text);
  if (!file) return Err("malformed public key: " + file.error());
  return parse_public_key(*file);
}

runtime::Result<Signature> decode_signature_base64(std::string_view text) {
  auto file = base64_decode(text);
  if (!file) return Err("malformed signature: " + file.error());
  return parse_signature(*file);
}

std::string key_id_text(const std::array<std::uint8_t, 8>& id) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Starts at the last byte because the id is little-endian: the bytes 01 00 00 00 00 00 00 AB
  // print as "AB00000000000001".
  for (int i = 7; i >= 0; --i) {
    out += kHex[id[static_cast<std::size_t>(i)] >> 4];
    out += kHex[id[static_cast<std::size_t>(i)] & 15];
  }
  return out;
}

namespace {

// The checks that do not need the file: key id and the trusted comment.
runtime::Result<void> check_header(const PublicKey& key, const Signature& sig) {
  if (!sodium_ready()) return Err("libsodium could not be initialised");
  // Comparing the ids first turns a wrong key into a message that names both keys, instead of a
  // bare signature mismatch.
  if (sig.key_id != key.key_id)
    return Err("signed with key " + key_id_text(sig.key_id) + ", expected key " + key_id_text(key.key_id));
  // The global signature covers the 64 signature bytes directly followed by the comment's text, so
  // a changed comment fails even when the file is intact.
  std::string global(reinterpret_cast<const char*>(sig.signature.data()), sig.signature.size());
  global += sig.trusted_comment;
  if (crypto_sign_verify_detached(sig.global_signature.data(), reinterpret_cast<const unsigned char*>(global.data()),
                                  global.size(), key.key.data()) != 0)
    return Err("the trusted comment's signature does not match");
  return {};
}

runtime::Result<std::string> check_message(const unsigned char* msg, std::size_t len, const PublicKey& key,
                                           const Signature& sig) {
  if (crypto_sign_verify_detached(sig.signature.data(), msg, len, key.key.data()) != 0)
    return Err("the signature does not match the file");
  return sig.trusted_comment;
}

}  // namespace

runtime::Result<std::string> verify_bytes(std::string_view data, const PublicKey& key, const Signature& sig) {
  if (auto ok = check_header(key, sig); !ok) return Err(ok.error());
  if (!sig.prehashed)
    return check_message(reinterpret_cast<const unsigned char*>(data.data()), data.size(), key, sig);
  // The prehashed form signs the full 64-byte unkeyed hash; this length and the one in verify_fd
  // must stay the same.
  unsigned char hash[crypto_generichash_BYTES_MAX];
  crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr, 0);
  return check_message(hash, sizeof hash, key, sig);
}

runtime::Result<std::string> verify_fd(int fd, const PublicKey& key, const Signature& sig) {
  if (auto ok = check_header(key, sig); !ok) return Err(ok.error());
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Err(std::string("cannot read the file: ") + std::strerror(errno));
  // The mapping below needs a real file size, and pread does not work on pipes.
  if (!S_ISREG(st.st_mode)) return Err("not a regular file");
  // An empty file is checked without a mapping, since mmap rejects a length of zero.
  if (!sig.prehashed) {
    // The older form signs the file itself: map it whole.
    if (st.st_size == 0) return check_message(reinterpret_cast<const unsigned char*>(""), 0, key, sig);
    void* map = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    if (map == MAP_FAILED) return Err(std::string("cannot read the file: ") + std::strerror(errno));
    auto res = check_message(static_cast<const unsigned char*>(map), static_cast<std::size_t>(st.st_size), key, sig);
    ::munmap(map, static_cast<std::size_t>(st.st_size));
    return res;
  }
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
  std::vector<unsigned char> buf(1 << 20);
  off_t offset = 0;
  for (;;) {
    // pread takes its own offset and leaves the descriptor's position alone. A short read is fine,
    // because offset moves by what arrived and a read of 0 marks the end.
    ssize_t n = ::pread(fd, buf.data(), buf.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(std::string("cannot read the file: ") + std::strerror(errno));
    }
    if (n == 0) break;
    crypto_generichash_update(&state, buf.data(), static_cast<unsigned long long>(n));
    offset += n;
  }
  unsigned char hash[crypto_generichash_BYTES_MAX];
  crypto_generichash_final(&state, hash, sizeof hash);
  return check_message(hash, sizeof hash, key, sig);
}

}  // namespace app_core::minisign
