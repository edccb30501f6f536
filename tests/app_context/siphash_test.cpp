/*
 * Checks siphash128 and siphash64 against known SipHash-2-4 results, and checks that the 1-3 form
 * reacts to a change in the last byte at each length. Round counts, key halves, message and length
 * are all arguments, so both forms are called in the same way.
 */
#include "app_context/siphash.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

using app_context::Hash128;
using app_context::siphash128;

namespace {

// The key bytes 00 to 0f read as two little-endian words: byte 00 is the lowest of the first, byte
// 08 the lowest of the second.
constexpr uint64_t kRefK0 = 0x0706050403020100ULL, kRefK1 = 0x0f0e0d0c0b0a0908ULL;

std::vector<unsigned char> digest_bytes(Hash128 h) {
  std::vector<unsigned char> out(16);
  for (int i = 0; i < 8; ++i) {
    // Lowest byte first, h1 before h2, to match the byte order of the vectors. For the empty
    // message h1 is 0xe6a825ba047f81a3, so out starts a3 81 7f.
    out[i] = static_cast<unsigned char>(h.h1 >> (8 * i));
    out[8 + i] = static_cast<unsigned char>(h.h2 >> (8 * i));
  }
  return out;
}

}  // namespace

// The 128-bit construction is checked against the reference vectors of the
// algorithm's authors (SipHash-2-4, key 00..0f, message 00 01 .. n-1); the
// table's SipHash-1-3 differs only in the round counts.
TEST(SipHash, Matches128BitReferenceVectors) {
  const std::vector<std::vector<unsigned char>> want = {
      {0xa3, 0x81, 0x7f, 0x04, 0xba, 0x25, 0xa8, 0xe6, 0x6d, 0xf6, 0x72, 0x14, 0xc7, 0x55, 0x02, 0x93},
      {0xda, 0x87, 0xc1, 0xd8, 0x6b, 0x99, 0xaf, 0x44, 0x34, 0x76, 0x59, 0x11, 0x9b, 0x22, 0xfc, 0x45},
      {0x81, 0x77, 0x22, 0x8d, 0xa4, 0xa4, 0x5d, 0xc7, 0xfc, 0xa3, 0x8b, 0xde, 0xf6, 0x0a, 0xff, 0xe4},
      {0x9c, 0x70, 0xb6, 0x0c, 0x52, 0x67, 0xa9, 0x4e, 0x5f, 0x33, 0xb6, 0xb0, 0x29, 0x85, 0xed, 0x51},
      {0xf8, 0x81, 0x64, 0xc1, 0x2d, 0x9c, 0x8f, 0xaf, 0x7d, 0x0f, 0x6e, 0x7c, 0x7b, 0xcd, 0x55, 0x79},
  };
  unsigned char msg[16];
  for (int i = 0; i < 16; ++i) msg[i] = static_cast<unsigned char>(i);
  // n is both the message length and the index of its vector.
  for (std::size_t n = 0; n < want.size(); ++n)
    EXPECT_EQ(digest_bytes(siphash128(2, 4, kRefK0, kRefK1, msg, n)), want[n]) << "length " << n;
}

TEST(SipHash, OneThreeDiffersFromTwoFourAndCoversEveryTailLength) {
  std::string msg = "/_next/static/chunks/0123456789abcdef.js";
  // The text has 40 characters, so n runs through each remainder of the 8-byte blocks, from 0 to
  // 7, several times.
  for (std::size_t n = 0; n <= msg.size(); ++n) {
    auto a = siphash128(1, 3, 0, 42, msg.data(), n);
    auto b = siphash128(2, 4, 0, 42, msg.data(), n);
    EXPECT_FALSE(a.h1 == b.h1 && a.h2 == b.h2);
    // Every byte counts, the tail included.
    if (n > 0) {
      std::string changed = msg.substr(0, n);
      changed[n - 1] ^= 1;
      auto c = siphash128(1, 3, 0, 42, changed.data(), n);
      EXPECT_FALSE(a.h1 == c.h1 && a.h2 == c.h2) << n;
    }
  }
}

// The 64-bit form against the authors' SipHash-2-4 vectors (key 00..0f).
TEST(SipHash, Matches64BitReferenceVectors) {
  unsigned char msg[16];
  for (int i = 0; i < 16; ++i) msg[i] = static_cast<unsigned char>(i);
  EXPECT_EQ(app_context::siphash64(2, 4, kRefK0, kRefK1, msg, 0), 0x726fdb47dd0e0e31ULL);
  EXPECT_EQ(app_context::siphash64(2, 4, kRefK0, kRefK1, msg, 1), 0x74f839c593dc67fdULL);
  // 15 bytes are one full block and the longest possible tail, 7 bytes.
  EXPECT_EQ(app_context::siphash64(2, 4, kRefK0, kRefK1, msg, 15), 0xa129ca6149be45e5ULL);
}
