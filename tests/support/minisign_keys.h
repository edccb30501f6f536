// Minisign keys and signatures made by the test through libsodium, in the
// formats the `minisign` program reads and writes (tests cross-check with
// it): the two-line public key file and the four-line signature file.
// Link libsodium (pkg-config "libsodium") next to `test_support`.
//
//   test_support::TestMinisignKey key;
//   std::string sig = key.sign(bytes, "timestamp:1\tversion:1.2.0");
//   manifest["signature"] = test_support::base64(sig);
#pragma once

#include <sodium.h>

#include <array>
#include <stdexcept>
#include <string>
#include <string_view>

namespace test_support {

inline std::string base64(std::string_view bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

class TestMinisignKey {
 public:
  TestMinisignKey() {
    if (sodium_init() < 0) throw std::runtime_error("sodium_init failed");
    crypto_sign_keypair(pk_.data(), sk_.data());
    randombytes_buf(id_.data(), id_.size());
  }

  std::string id_text() const {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (int i = 7; i >= 0; --i) {
      out += kHex[id_[static_cast<std::size_t>(i)] >> 4];
      out += kHex[id_[static_cast<std::size_t>(i)] & 15];
    }
    return out;
  }

  std::string public_key_file() const {
    std::string raw = "Ed";
    raw.append(reinterpret_cast<const char*>(id_.data()), id_.size());
    raw.append(reinterpret_cast<const char*>(pk_.data()), pk_.size());
    return "untrusted comment: minisign public key " + id_text() + "\n" + base64(raw) + "\n";
  }

  // The ".minisig" text for `data`; `prehashed` false gives the older form.
  std::string sign(std::string_view data, const std::string& trusted_comment, bool prehashed = true) const {
    unsigned char sig[64];
    if (prehashed) {
      unsigned char hash[crypto_generichash_BYTES_MAX];
      crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr,
                         0);
      crypto_sign_detached(sig, nullptr, hash, sizeof hash, sk_.data());
    } else {
      crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(data.data()), data.size(), sk_.data());
    }
    std::string raw = prehashed ? "ED" : "Ed";
    raw.append(reinterpret_cast<const char*>(id_.data()), id_.size());
    raw.append(reinterpret_cast<const char*>(sig), sizeof sig);
    std::string global(reinterpret_cast<const char*>(sig), sizeof sig);
    global += trusted_comment;
    unsigned char gsig[64];
    crypto_sign_detached(gsig, nullptr, reinterpret_cast<const unsigned char*>(global.data()), global.size(),
                         sk_.data());
    return "untrusted comment: signature from minisign secret key\n" + base64(raw) + "\ntrusted comment: " +
           trusted_comment + "\n" + base64(std::string_view(reinterpret_cast<const char*>(gsig), sizeof gsig)) + "\n";
  }

 private:
  std::array<unsigned char, 32> pk_{};
  std::array<unsigned char, 64> sk_{};
  std::array<unsigned char, 8> id_{};
};

}  // namespace test_support
