/*
 * Compares sha1() with fixed digests, written as lowercase hex so that a mismatch is readable.
 */
#include "base/sha1.h"

#include <string>

#include <gtest/gtest.h>

namespace larkspur {
namespace {

// Takes the high four bits of each byte first, so 20 bytes become 40 characters in digest order.
std::string hex(const std::array<std::uint8_t, 20>& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const std::uint8_t b : digest) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
  return out;
}

// Published test vectors, the WebSocket example key, and lengths on each side of the padding's
// block boundaries (digests from another implementation).
TEST(Sha1, MatchesKnownDigests) {
  // A 55-byte input is the longest whose padding fits one block, and 56 spills into a second. 64
  // leaves an empty rest, so the tail is padding alone; 119 (64 + 55) and 120 (64 + 56) repeat the
  // boundary after a whole block.
  const struct {
    std::string input;
    std::string digest;
  } cases[] = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
      {std::string(55, 'x'), "cef734ba81a024479e09eb5a75b6ddae62e6abf1"},
      {std::string(56, 'x'), "901305367c259952f4e7af8323f480d59f81335b"},
      {std::string(63, 'x'), "0ddc4e0cccd9a12850deb5abb0853a4425559fec"},
      {std::string(64, 'x'), "bb2fa3ee7afb9f54c6dfb5d021f14b1ffe40c163"},
      {std::string(119, 'x'), "4300320394f7ee239bcdce7d3b8bcee173a0cd5c"},
      {std::string(120, 'x'), "ceb2821639c4b6dcb10bce0e522ca2e608ce056d"},
      {"dGhlIHNhbXBsZSBub25jZQ==258EAFA5-E914-47DA-95CA-C5AB0DC85B11",
       "b37a4f2cc0624f1690f64606cf385945b2bec4ea"},
  };
  // Failures show the input's length, as one input is a million bytes long.
  for (const auto& c : cases) EXPECT_EQ(hex(sha1(c.input)), c.digest) << c.input.size();
}

}  // namespace
}  // namespace larkspur
