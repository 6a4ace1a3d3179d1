// Word-at-a-time search for the first byte of a string that needs more than copying.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace larkspur::detail {

inline constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
inline constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

// High bit set in each byte of v that is zero. Flags above the lowest true one may be spurious
// (borrows), so only the lowest flag is trusted; that is all the scanners below need.
constexpr std::uint64_t zeroBytes(std::uint64_t v) { return (v - kOnes) & ~v & kHighBits; }
constexpr std::uint64_t equalBytes(std::uint64_t v, unsigned char c) {
  return zeroBytes(v ^ (kOnes * c));
}
constexpr std::uint64_t controlBytes(std::uint64_t v) {
  return (v - kOnes * 0x20) & ~v & kHighBits;
}

// Index of the first byte at or after i (before n) for which special(byte) holds, or n.
// words(v) must flag, as its lowest flag, the first such byte of an 8-byte little-endian word.
// Borrows run towards the later bytes only in little-endian order, so other machines go bytewise.
template <class Words, class Special>
std::size_t scanUntil(const unsigned char* p, std::size_t i, std::size_t n, Words words,
                      Special special) {
  if constexpr (std::endian::native == std::endian::little) {
    while (i + 8 <= n) {
      std::uint64_t v = 0;
      std::memcpy(&v, p + i, 8);
      if (const std::uint64_t mask = words(v); mask != 0) {
        return i + static_cast<std::size_t>(std::countr_zero(mask)) / 8;
      }
      i += 8;
    }
  }
  while (i < n && !special(p[i])) ++i;
  return i;
}

}  // namespace larkspur::detail
