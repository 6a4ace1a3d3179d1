// A reader of little-endian values, LEB128 numbers and strings from a section's bytes.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>

namespace larkspur::debuginfo {

using Bytes = std::span<const std::uint8_t>;

// Whether `length` bytes fit from `at` on in `size` bytes: written so that no sum can wrap.
constexpr bool fits(std::uint64_t at, std::uint64_t length, std::uint64_t size) {
  return at <= size && length <= size - at;
}

// base + index * scale, or nothing when it does not fit in 64 bits.
constexpr std::optional<std::uint64_t> scaledOffset(std::uint64_t base, std::uint64_t index,
                                                    std::uint64_t scale) {
  if (scale != 0 && index > (UINT64_MAX - base) / scale) return std::nullopt;
  return base + index * scale;
}

// Reads from a section; past the end it reads zeros and remembers the fault, so a caller checks
// ok() once after a group of reads.
class Cursor {
 public:
  Cursor() = default;
  explicit Cursor(Bytes bytes, std::uint64_t at = 0) : bytes_(bytes) {
    if (at > bytes_.size()) {
      fail();
    } else {
      at_ = static_cast<std::size_t>(at);
    }
  }

  [[nodiscard]] bool ok() const { return ok_; }
  [[nodiscard]] bool atEnd() const { return at_ >= bytes_.size(); }
  [[nodiscard]] std::size_t at() const { return at_; }
  [[nodiscard]] std::size_t left() const { return bytes_.size() - at_; }
  [[nodiscard]] Bytes bytes() const { return bytes_; }
  void fail() {
    ok_ = false;
    at_ = bytes_.size();
  }

  std::uint64_t fixed(std::uint64_t size) {
    if (size > left()) {
      fail();
      return 0;
    }
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < size && i < sizeof value; ++i) {
      value |= std::uint64_t{bytes_[at_ + i]} << (8 * i);
    }
    at_ += static_cast<std::size_t>(size);
    return value;
  }
  std::uint8_t u8() { return static_cast<std::uint8_t>(fixed(1)); }
  std::uint64_t uleb() {
    std::uint64_t value = 0;
    for (unsigned shift = 0;; shift += 7) {
      if (atEnd()) {
        fail();
        return 0;
      }
      const std::uint8_t byte = bytes_[at_++];
      if (shift < 64) value |= std::uint64_t{byte & 0x7fU} << shift;
      if ((byte & 0x80U) == 0) return value;
    }
  }
  std::int64_t sleb() {
    std::uint64_t value = 0;
    unsigned shift = 0;
    std::uint8_t byte = 0;
    do {
      if (atEnd()) {
        fail();
        return 0;
      }
      byte = bytes_[at_++];
      if (shift < 64) value |= std::uint64_t{byte & 0x7fU} << shift;
      shift += 7;
    } while ((byte & 0x80U) != 0);
    if (shift < 64 && (byte & 0x40U) != 0) value |= ~std::uint64_t{0} << shift;
    return static_cast<std::int64_t>(value);
  }
  // A NUL-terminated string, kept in the section.
  std::string_view cstr() {
    if (atEnd()) {
      fail();
      return {};
    }
    const auto* begin = reinterpret_cast<const char*>(bytes_.data() + at_);  // NOLINT
    const std::size_t length = strnlen(begin, left());
    if (length == left()) {
      fail();
      return {};
    }
    at_ += length + 1;
    return {begin, length};
  }
  void skip(std::uint64_t size) {
    if (size > left()) {
      fail();
      return;
    }
    at_ += static_cast<std::size_t>(size);
  }
  // An initial length: 32 bits, or 0xffffffff and 64 bits (the 64-bit format). Returns where
  // what it measures ends, or fails when that lies past the section's end.
  std::size_t initialLength(bool& is64) {
    std::uint64_t length = fixed(4);
    is64 = length == 0xffffffff;
    if (is64) length = fixed(8);
    if (length > left()) {
      fail();
      return at_;
    }
    return at_ + static_cast<std::size_t>(length);
  }

 private:
  Bytes bytes_;
  std::size_t at_ = 0;
  bool ok_ = true;
};

// The NUL-terminated string at `offset` in a string section; empty when there is none.
inline std::string_view stringAt(Bytes section, std::uint64_t offset) {
  Cursor cursor(section, offset);
  return cursor.cstr();
}

}  // namespace larkspur::debuginfo
