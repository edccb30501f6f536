/*
 * Computes keyed digests in two stages: absorb mixes key and message into four 64-bit words, then
 * either public function runs the final rounds and folds the words into its output. No state
 * outlives a call.
 */
#include "app_context/siphash.h"

#include <cstring>

namespace app_context {
namespace {

// Needs b from 1 to 63, because a shift by 64 is undefined.
inline uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct State {
  uint64_t v0, v1, v2, v3;
  void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }
  void rounds(int n) {
    for (int i = 0; i < n; ++i) round();
  }
};

inline uint64_t load_le64(const unsigned char* p) {
  uint64_t v = 0;
  // Going from the last byte down leaves p[0] lowest on any host byte order, and bytewise reads
  // need no alignment.
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// Initialisation and compression of the message, shared by both output forms.
State absorb(int c_rounds, uint64_t k0, uint64_t k1, bool wide, const void* data, std::size_t size) {
  State s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
          k1 ^ 0x7465646279746573ULL};
  if (wide) s.v1 ^= 0xee;  // the 128-bit output form
  const auto* in = static_cast<const unsigned char*>(data);
  std::size_t whole = size - (size % 8);
  for (std::size_t i = 0; i < whole; i += 8) {
    uint64_t m = load_le64(in + i);
    s.v3 ^= m;
    s.rounds(c_rounds);
    s.v0 ^= m;
  }
  // This last block is mixed in even when no bytes remain. The low byte of the length fills the
  // top byte and at most seven tail bytes sit below it: size 13 puts 13 on top and in[8] to in[12]
  // in the lowest five.
  uint64_t b = static_cast<uint64_t>(size & 0xff) << 56;
  for (std::size_t i = 0; i < size % 8; ++i) b |= static_cast<uint64_t>(in[whole + i]) << (8 * i);
  s.v3 ^= b;
  s.rounds(c_rounds);
  s.v0 ^= b;
  return s;
}

}  // namespace

uint64_t siphash64(int c_rounds, int d_rounds, uint64_t k0, uint64_t k1, const void* data, std::size_t size) {
  State s = absorb(c_rounds, k0, k1, false, data, size);
  s.v2 ^= 0xff;
  s.rounds(d_rounds);
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

Hash128 siphash128(int c_rounds, int d_rounds, uint64_t k0, uint64_t k1, const void* data,
                   std::size_t size) {
  State s = absorb(c_rounds, k0, k1, true, data, size);
  s.v2 ^= 0xee;
  s.rounds(d_rounds);
  Hash128 out;
  out.h1 = s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
  // The second half continues from the same state, so h1 has to be taken before this change.
  s.v1 ^= 0xdd;
  s.rounds(d_rounds);
  out.h2 = s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
  return out;
}

}  // namespace app_context
