#include "event/base64.h"

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#include "event/json_reader.h"

namespace larkspur::event {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Table entries: 0..63 for alphabet characters; the flags below otherwise. Every flag has a bit
// in 0xC0 set, so one OR over a group tells whether the fast path applies.
constexpr std::uint8_t kSkip = 0x40;  // CR or LF
constexpr std::uint8_t kPad = 0x41;   // '='
constexpr std::uint8_t kBad = 0x80;

constexpr std::array<std::uint8_t, 256> makeTable() {
  std::array<std::uint8_t, 256> table{};
  for (auto& entry : table) entry = kBad;
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
  }
  table['\r'] = kSkip;
  table['\n'] = kSkip;
  table['='] = kPad;
  return table;
}
constexpr std::array<std::uint8_t, 256> kTable = makeTable();

// For the fast path: one table per position in a group of four, each giving that character's six
// bits already in place in the three output bytes, little-endian, so that a group is four loads,
// three ORs and one store. Characters outside the alphabet give kGroupBad, which sets a bit above
// the 24 output bits whatever the others are.
constexpr std::uint32_t kGroupBad = 0x01FFFFFF;
using GroupTable = std::array<std::uint32_t, 256>;

constexpr std::array<GroupTable, 4> makeGroupTables() {
  std::array<GroupTable, 4> tables{};
  for (auto& table : tables) {
    for (auto& entry : table) entry = kGroupBad;
  }
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    const auto c = static_cast<unsigned char>(kAlphabet[i]);
    const auto v = static_cast<std::uint32_t>(i);
    tables[0][c] = v << 2;
    tables[1][c] = v >> 4 | (v & 0xFU) << 12;
    tables[2][c] = (v >> 2) << 8 | (v & 0x3U) << 22;
    tables[3][c] = v << 16;
  }
  return tables;
}
constexpr std::array<GroupTable, 4> kGroup = makeGroupTables();

Failure badCharacter(unsigned char c, std::size_t i) {
  return fail("illegal base64 character " + describeByte(c) + " at index " + std::to_string(i));
}

// Decodes into a buffer sized for the worst case, one group of four at a time.
class Decoder {
 public:
  explicit Decoder(std::string_view text)
      : p_(reinterpret_cast<const unsigned char*>(text.data())),
        n_(text.size()),
        out_(text.size() / 4 * 3 + 4, '\0') {}

  // Carries on from where it stands (after fastGroups(), if that was called first).
  Result<std::string> run() {
    for (;;) {
      fastGroups();
      auto done = slowGroup();
      if (!done) return done.error();
      if (*done) {
        out_.resize(w_);
        return std::move(out_);
      }
    }
  }

  // Whether what is left holds nothing but alphabet characters and "=": no line break, no other
  // byte. For JSON text as written, where those stand escaped or not at all.
  bool plainRest() const {
    for (std::size_t i = i_; i < n_; ++i) {
      const std::uint8_t t = kTable[p_[i]];
      if (t == kBad || t == kSkip) return false;
    }
    return true;
  }

  // Whole groups of four alphabet characters: the common case. Each group stores four bytes, the
  // fourth overwritten by the next group or cut off at the end (the buffer has room for it).
  void fastGroups() {
    if constexpr (std::endian::native == std::endian::little) {
      while (i_ + 4 <= n_) {
        const std::uint32_t group = kGroup[0][p_[i_]] | kGroup[1][p_[i_ + 1]] |
                                    kGroup[2][p_[i_ + 2]] | kGroup[3][p_[i_ + 3]];
        if (group > 0xFFFFFFU) return;
        std::memcpy(out_.data() + w_, &group, sizeof group);
        w_ += 3;
        i_ += 4;
      }
    } else {
      while (i_ + 4 <= n_) {
        const std::uint32_t a = kTable[p_[i_]];
        const std::uint32_t b = kTable[p_[i_ + 1]];
        const std::uint32_t c = kTable[p_[i_ + 2]];
        const std::uint32_t d = kTable[p_[i_ + 3]];
        if (((a | b | c | d) & 0xC0U) != 0) return;
        put(a << 18 | b << 12 | c << 6 | d, 3);
        i_ += 4;
      }
    }
  }

 private:
  // One group character by character, for line breaks, padding, the end and faults. Gives true
  // once the text is finished.
  Result<bool> slowGroup() {
    std::uint32_t acc = 0;
    unsigned have = 0;
    while (have < 4) {
      if (i_ == n_) {
        if (have == 0) return true;
        return fail("base64 ends without its '=' padding");
      }
      const std::uint8_t t = kTable[p_[i_]];
      if (t == kBad) return badCharacter(p_[i_], i_);
      if (t == kPad) {
        auto padded = padding(have);
        if (!padded) return padded.error();
        put(acc << (6 * (4 - have)), have - 1);
        return true;
      }
      ++i_;
      if (t == kSkip) continue;
      acc = acc << 6 | t;
      ++have;
    }
    put(acc, 3);
    return false;
  }

  // At the first '=' of a group that holds `have` characters: the padding must complete the
  // group and end the text, line breaks aside.
  Result<void> padding(unsigned have) {
    if (have < 2) return fail("misplaced base64 '=' at index " + std::to_string(i_));
    ++i_;
    if (have == 2) {
      skipBreaks();
      if (i_ == n_) return fail("base64 ends without its second '='");
      if (p_[i_] != '=') {
        return fail("expected base64 '=' at index " + std::to_string(i_) + ", found " +
                    describeByte(p_[i_]));
      }
      ++i_;
    }
    skipBreaks();
    if (i_ < n_) return fail("base64 data after the '=' padding at index " + std::to_string(i_));
    return ok();
  }

  void skipBreaks() {
    while (i_ < n_ && kTable[p_[i_]] == kSkip) ++i_;
  }

  // Writes the top `count` bytes of a 24-bit group.
  void put(std::uint32_t group, unsigned count) {
    for (unsigned k = 0; k < count; ++k) out_[w_++] = static_cast<char>(group >> (16 - 8 * k));
  }

  const unsigned char* p_;
  std::size_t n_;
  std::size_t i_ = 0;
  std::string out_;
  std::size_t w_ = 0;
};

}  // namespace

Result<std::string> decodeBase64(std::string_view text) { return Decoder(text).run(); }

std::optional<Result<std::string>> decodeBase64InJson(std::string_view json, std::size_t& length) {
  const void* quote = std::memchr(json.data(), '"', json.size());
  if (quote == nullptr) return std::nullopt;
  const std::string_view text = json.substr(0, static_cast<const char*>(quote) - json.data());
  Decoder decoder(text);
  // The whole groups it decodes are plain; the rest is looked at here.
  decoder.fastGroups();
  if (!decoder.plainRest()) return std::nullopt;
  length = text.size();
  return decoder.run();
}

}  // namespace larkspur::event
