// SipHash with 64- and 128-bit outputs: the hash of the embedded-file table
// and of the media cache keys.
//
// The table generator and the runtime lookup must agree bit for bit, so both
// use this one implementation. `c` compression and `d` finalisation rounds;
// the table uses SipHash-1-3, the reference vectors are for SipHash-2-4.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace app_context {

struct Hash128 {
  uint64_t h1 = 0;  // first half (bytes 0..7 of the digest, little-endian)
  uint64_t h2 = 0;  // second half
};

Hash128 siphash128(int c_rounds, int d_rounds, uint64_t k0, uint64_t k1, const void* data,
                   std::size_t size);

// The 64-bit output form.
uint64_t siphash64(int c_rounds, int d_rounds, uint64_t k0, uint64_t k1, const void* data, std::size_t size);

// SipHash-1-3 with a 64-bit output: the digest behind the cache keys of
// media files (playback copies, slide folders).
inline uint64_t siphash13_64(uint64_t k0, uint64_t k1, std::string_view bytes) {
  return siphash64(1, 3, k0, k1, bytes.data(), bytes.size());
}

inline Hash128 siphash13_128(uint64_t k0, uint64_t k1, std::string_view bytes) {
  return siphash128(1, 3, k0, k1, bytes.data(), bytes.size());
}

// The three numbers of the hash-and-displace table: g picks the displacement
// pair, f1 and f2 place the key inside the table.
struct PhfHashes {
  uint32_t g = 0;
  uint32_t f1 = 0;
  uint32_t f2 = 0;
};

inline PhfHashes phf_hashes(uint64_t key, std::string_view bytes) {
  Hash128 h = siphash13_128(0, key, bytes);
  return {static_cast<uint32_t>(h.h1 >> 32), static_cast<uint32_t>(h.h1),
          static_cast<uint32_t>(h.h2)};
}

// Slot of a key: ((d2 + f1 * d1 + f2) mod 2^32) mod table length.
inline uint32_t phf_displace(uint32_t f1, uint32_t f2, uint32_t d1, uint32_t d2) {
  return d2 + f1 * d1 + f2;
}

}  // namespace app_context
