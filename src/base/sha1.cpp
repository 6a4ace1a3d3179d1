/*
 * Hashes a complete in-memory message in one call. sha1() passes the full 64-byte blocks of the
 * input straight to State::block, then builds the padded remainder in a local buffer and passes
 * that through as well. State carries five chaining words from block to block, so blocks must go
 * in message order, and the digest is read only after the last padded block.
 */
#include "base/sha1.h"

#include <bit>
#include <cstddef>

namespace larkspur {
namespace {

struct State {
  std::array<std::uint32_t, 5> H{0x67452301U, 0xEFCDAB89U, 0x98BADCFEU, 0x10325476U, 0xC3D2E1F0U};

  void block(const std::uint8_t* p) {
    std::array<std::uint32_t, 80> w{};
    for (std::size_t t = 0; t < 16; ++t) {
      w[t] = (std::uint32_t{p[4 * t]} << 24) | (std::uint32_t{p[4 * t + 1]} << 16) |
             (std::uint32_t{p[4 * t + 2]} << 8) | std::uint32_t{p[4 * t + 3]};
    }
    for (std::size_t t = 16; t < 80; ++t) {
      w[t] = std::rotl(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);
    }
    std::uint32_t a = H[0];
    std::uint32_t b = H[1];
    std::uint32_t c = H[2];
    std::uint32_t d = H[3];
    std::uint32_t e = H[4];
    for (std::size_t t = 0; t < 80; ++t) {
      std::uint32_t f = 0;
      std::uint32_t k = 0;
      if (t < 20) {
        f = (b & c) | (~b & d);
        k = 0x5A827999U;
      } else if (t < 40) {
        f = b ^ c ^ d;
        k = 0x6ED9EBA1U;
      } else if (t < 60) {
        f = (b & c) | (b & d) | (c & d);
        k = 0x8F1BBCDCU;
      } else {
        f = b ^ c ^ d;
        k = 0xCA62C1D6U;
      }
      const std::uint32_t temp = std::rotl(a, 5) + f + e + k + w[t];
      e = d;
      d = c;
      c = std::rotl(b, 30);
      b = a;
      a = temp;
    }
    // Adding to the old words, modulo 2^32, instead of replacing them is what chains this block to
    // those before it.
    H[0] += a;
    H[1] += b;
    H[2] += c;
    H[3] += d;
    H[4] += e;
  }
};

}  // namespace

std::array<std::uint8_t, 20> sha1(std::string_view data) {
  State state;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(data.data());
  // Rounds down to a multiple of 64: 150 bytes give 128, leaving 22 for the tail.
  std::size_t whole = data.size() / 64 * 64;
  for (std::size_t at = 0; at < whole; at += 64) state.block(bytes + at);

  // The last block(s): the rest, a 1 bit, zeros, and the length in bits as 64 bits.
  std::array<std::uint8_t, 128> tail{};
  const std::size_t rest = data.size() - whole;
  for (std::size_t i = 0; i < rest; ++i) tail[i] = bytes[whole + i];
  tail[rest] = 0x80;
  // The 0x80 byte and the length need 9 bytes: a rest of 55 just fills one block (55 + 9 = 64),
  // while 56 needs a second.
  const std::size_t tail_size = rest < 56 ? 64 : 128;
  const std::uint64_t bits = std::uint64_t{data.size()} * 8;
  for (std::size_t i = 0; i < 8; ++i) {
    tail[tail_size - 1 - i] = static_cast<std::uint8_t>(bits >> (8 * i));
  }
  for (std::size_t at = 0; at < tail_size; at += 64) state.block(tail.data() + at);

  std::array<std::uint8_t, 20> digest{};
  for (std::size_t i = 0; i < 5; ++i) {
    for (std::size_t j = 0; j < 4; ++j) {
      digest[4 * i + j] = static_cast<std::uint8_t>(state.H[i] >> (24 - 8 * j));
    }
  }
  return digest;
}

}  // namespace larkspur
