#include "websocket/sha1.hpp"

#include <bit>
#include <cstring>

namespace chat_relay::ws {
namespace {

constexpr size_t kBlockSize = 64;

uint32_t load_big_endian(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

void compress(uint32_t (&state)[5], const uint8_t* block) {
  // The schedule is kept as a ring of the last 16 words, computed as the
  // rounds go.
  uint32_t w[16];
  for (int i = 0; i < 16; ++i) w[i] = load_big_endian(block + 4 * i);
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
  auto step = [&](int i, uint32_t f, uint32_t k) {
    uint32_t word = w[i & 15];
    if (i >= 16) {
      word = std::rotl(w[(i + 13) & 15] ^ w[(i + 8) & 15] ^ w[(i + 2) & 15] ^ w[i & 15], 1);
      w[i & 15] = word;
    }
    uint32_t t = std::rotl(a, 5) + f + e + k + word;
    e = d;
    d = c;
    c = std::rotl(b, 30);
    b = a;
    a = t;
  };
  // Four groups of twenty rounds, which differ only in their function and
  // constant: a loop each, with no branch on the group inside.
#pragma GCC unroll 20
  for (int i = 0; i < 20; ++i) step(i, d ^ (b & (c ^ d)), 0x5a827999);
#pragma GCC unroll 20
  for (int i = 20; i < 40; ++i) step(i, b ^ c ^ d, 0x6ed9eba1);
#pragma GCC unroll 20
  for (int i = 40; i < 60; ++i) step(i, (b & c) | (d & (b | c)), 0x8f1bbcdc);
#pragma GCC unroll 20
  for (int i = 60; i < 80; ++i) step(i, b ^ c ^ d, 0xca62c1d6);
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  state[4] += e;
}

}  // namespace

void sha1(std::string_view data, uint8_t (&digest)[kSha1DigestSize]) {
  uint32_t state[5] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0};
  const auto* bytes = reinterpret_cast<const uint8_t*>(data.data());
  size_t whole = data.size() / kBlockSize * kBlockSize;
  for (size_t offset = 0; offset < whole; offset += kBlockSize) compress(state, bytes + offset);
  // The tail, the 0x80 marker and the length in bits take one block, or two
  // when fewer than 9 bytes are left after the tail.
  uint8_t tail[2 * kBlockSize] = {};
  size_t rest = data.size() - whole;
  if (rest != 0) std::memcpy(tail, bytes + whole, rest);
  tail[rest] = 0x80;
  size_t tail_size = rest + 9 <= kBlockSize ? kBlockSize : 2 * kBlockSize;
  uint64_t bits = static_cast<uint64_t>(data.size()) * 8;
  for (int i = 0; i < 8; ++i) tail[tail_size - 1 - i] = static_cast<uint8_t>(bits >> (8 * i));
  for (size_t offset = 0; offset < tail_size; offset += kBlockSize) compress(state, tail + offset);
  for (int i = 0; i < 5; ++i) {
    digest[4 * i] = static_cast<uint8_t>(state[i] >> 24);
    digest[4 * i + 1] = static_cast<uint8_t>(state[i] >> 16);
    digest[4 * i + 2] = static_cast<uint8_t>(state[i] >> 8);
    digest[4 * i + 3] = static_cast<uint8_t>(state[i]);
  }
}

}  // namespace chat_relay::ws
