/*
 * Checks sha1() against fixed hex digests, then against OpenSSL's result for inputs that grow a
 * byte at a time, comparing both as lowercase hex so that a mismatch prints readably.
 */
#include "websocket/sha1.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>

namespace chat_relay::ws {
namespace {

std::string hex(const uint8_t* bytes, size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < size; ++i) {
    // High nibble first and leading zeros kept: 0x0a gives "0a", so the text is always twice
    // `size` long.
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 15];
  }
  return text;
}

std::string ours(std::string_view data) {
  uint8_t digest[kSha1DigestSize];
  sha1(data, digest);
  return hex(digest, sizeof digest);
}

TEST(Sha1, PublishedVectors) {
  struct Case {
    std::string_view input;
    std::string_view digest;
  };
  const Case cases[] = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      // The handshake's own example: key and GUID.
      {"dGhlIHNhbXBsZSBub25jZQ==258EAFA5-E914-47DA-95CA-C5AB0DC85B11",
       "b37a4f2cc0624f1690f64606cf385945b2bec4ea"},
  };
  for (const Case& c : cases) EXPECT_EQ(ours(c.input), c.digest) << c.input;
}

// Every length across the padding's one- and two-block tails and whole
// blocks, against the crypto library's digest.
TEST(Sha1, MatchesTheCryptoLibraryAtEveryLengthUpTo300) {
  std::string data;
  for (int length = 0; length <= 300; ++length) {
    uint8_t expected[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    // Fatal on failure, as `expected` would then hold no digest to compare.
    ASSERT_EQ(EVP_Digest(data.data(), data.size(), expected, &size, EVP_sha1(), nullptr), 1);
    EXPECT_EQ(ours(data), hex(expected, size)) << "length " << length;
    // Appended after the check, so data.size() equals `length` there. The cast keeps the low 8
    // bits (11, 48, 85, then 14 at length 7); 37 is odd, so no value repeats within 256 bytes.
    data += static_cast<char>(length * 37 + 11);
  }
}

}  // namespace
}  // namespace chat_relay::ws
