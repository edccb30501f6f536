// Verifying minisign signatures.
//
// A public key is the two-line ".pub" file ("untrusted comment: ..." and the
// base64 of "Ed", an 8-byte key id and the 32-byte Ed25519 key), or its
// second line alone. A signature is the four-line ".minisig" file: an
// untrusted comment, the base64 of the algorithm ("ED": Ed25519 over the
// BLAKE2b-512 hash of the file; "Ed": the older Ed25519 over the file
// itself), the key id and the 64-byte signature; then "trusted comment: "
// with its text and the base64 of the global signature, an Ed25519
// signature of the file signature followed by the trusted comment's text.
//
// The release manifest and the updater configuration carry both files as
// base64 of their whole text (`decode_*_base64`).
//
// A file is verified through an open descriptor, read from offset 0 with
// pread, so the caller can go on using exactly the bytes that were checked.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/result.h"

namespace app_core::minisign {

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = true;  // "ED"; false for the older "Ed"
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

runtime::Result<PublicKey> parse_public_key(std::string_view text);
runtime::Result<Signature> parse_signature(std::string_view text);
// The base64 of the whole file text (standard alphabet, padding optional).
runtime::Result<PublicKey> decode_public_key_base64(std::string_view text);
runtime::Result<Signature> decode_signature_base64(std::string_view text);

// The key id as minisign prints it: 16 upper-case hexadecimal digits of the
// id read as a little-endian number.
std::string key_id_text(const std::array<std::uint8_t, 8>& id);

// Checks the key id, the trusted comment's global signature and the file's
// signature; gives the trusted comment. `fd` is read from offset 0 to its
// end (the older "Ed" form maps the whole file).
runtime::Result<std::string> verify_fd(int fd, const PublicKey& key, const Signature& sig);
runtime::Result<std::string> verify_bytes(std::string_view data, const PublicKey& key, const Signature& sig);

}  // namespace app_core::minisign
