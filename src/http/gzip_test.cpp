#include "http/gzip.h"

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>

#include "support/gzip.h"

namespace larkspur::http {
namespace {

using testsupport::gzipped;

constexpr std::size_t kNoLimit = SIZE_MAX;
constexpr std::string_view kInvalid = "gzip: invalid data";

// What a caller sees of one body: the bytes decoded, whether the input ended at the end of a
// member, and the first error.
struct Outcome {
  std::string Out{};
  bool Ended = false;
  std::string Error{};

  bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  return os << "{out \"" << o.Out << "\", ended " << o.Ended << ", error \"" << o.Error << "\"}";
}

// Feeds `wire` as it might arrive: the first `first` bytes, then pieces of `piece` bytes.
Outcome run(std::string_view wire, std::size_t limit = kNoLimit, std::size_t first = SIZE_MAX,
            std::size_t piece = SIZE_MAX) {
  GzipDecoder decoder;
  Outcome outcome;
  std::size_t take = first;
  while (!wire.empty()) {
    const std::string_view chunk = wire.substr(0, take);
    wire.remove_prefix(chunk.size());
    take = piece;
    if (auto error = decoder.feed(chunk, outcome.Out, limit)) {
      outcome.Error = error->Text;
      break;
    }
  }
  outcome.Ended = decoder.ended();
  return outcome;
}

// One gzip member of `plain` whose header carries a file name, a comment, an extra field and a
// header checksum, the optional parts a server may add.
std::string gzippedWithHeaderFields(std::string_view plain) {
  std::string name = "body.json";
  std::string comment = "from a test";
  std::string extra("AB\x02\x00xy", 6);  // one subfield "AB" of two bytes
  gz_header header{};
  header.name = reinterpret_cast<Bytef*>(name.data());
  header.comment = reinterpret_cast<Bytef*>(comment.data());
  header.extra = reinterpret_cast<Bytef*>(extra.data());
  header.extra_len = static_cast<uInt>(extra.size());
  header.hcrc = 1;
  return gzipped(plain, &header);
}

// `wire` with the byte at `at` (from the end when negative) changed.
std::string flipped(std::string wire, std::ptrdiff_t at) {
  const auto index = at < 0 ? static_cast<std::ptrdiff_t>(wire.size()) + at : at;
  wire[static_cast<std::size_t>(index)] ^= 0x01;
  return wire;
}

struct Case {
  std::string Name;
  std::string Wire;
  Outcome Want;
};

std::vector<Case> cases() {
  const std::string text = R"([{"id":"e1","body":"aGVsbG8="},{"id":"e2"}])";
  const std::string one = gzipped(text);
  const std::string named = gzippedWithHeaderFields(text);
  const std::size_t trailer = 8;  // CRC-32 of the text, then its length, both little-endian
  return {
      {"one member", one, {text, true, ""}},
      {"header with name, comment, extra field and checksum", named, {text, true, ""}},
      {"empty member", gzipped(""), {"", true, ""}},
      {"empty input", "", {"", false, ""}},
      {"two members in a row", one + gzipped("[]"), {text + "[]", true, ""}},
      // Cut short: what came is given, and the caller reports the missing end.
      {"no trailer", one.substr(0, one.size() - trailer), {text, false, ""}},
      {"header only", one.substr(0, 10), {"", false, ""}},
      {"second member cut short", one + gzipped("[]").substr(0, 10), {text, false, ""}},
      {"second member's first byte only", one + "\x1f", {text, false, ""}},
      {"not gzip", text, {"", false, std::string(kInvalid)}},
      {"bad magic", flipped(one, 1), {"", false, std::string(kInvalid)}},
      {"method other than deflate", flipped(one, 2), {"", false, std::string(kInvalid)}},
      {"reserved flag set",
       one.substr(0, 3) + "\xe0" + one.substr(4),
       {"", false, std::string(kInvalid)}},
      {"header checksum wrong", flipped(named, 20), {"", false, std::string(kInvalid)}},
      {"invalid block type",
       one.substr(0, 10) + "\x07" + one.substr(11),
       {"", false, std::string(kInvalid)}},
      {"CRC wrong", flipped(one, -8), {text, false, std::string(kInvalid)}},
      {"length wrong", flipped(one, -1), {text, false, std::string(kInvalid)}},
      {"trailing garbage", one + "garbage", {text, false, std::string(kInvalid)}},
      {"trailing zeros", one + std::string(4, '\0'), {text, false, std::string(kInvalid)}},
  };
}

TEST(GzipDecoder, DecodesMembersAndRefusesCorruptInput) {
  for (const auto& c : cases()) {
    EXPECT_EQ(run(c.Wire), c.Want) << c.Name;
  }
}

TEST(GzipDecoder, EverySplitGivesTheSameResult) {
  for (const auto& c : cases()) {
    for (std::size_t cut = 0; cut <= c.Wire.size(); ++cut) {
      ASSERT_EQ(run(c.Wire, kNoLimit, cut), c.Want) << c.Name << ", cut at " << cut;
    }
    EXPECT_EQ(run(c.Wire, kNoLimit, 1, 1), c.Want) << c.Name << ", byte by byte";
  }
}

TEST(GzipDecoder, EveryPrefixOfAMemberIsAPrefixOfItsText) {
  const std::string text(3000, 'x');
  const std::string wire = gzipped(text + "tail");
  for (std::size_t size = 0; size < wire.size(); ++size) {
    const Outcome got = run(wire.substr(0, size));
    ASSERT_EQ(got.Error, "") << "prefix of " << size;
    ASSERT_FALSE(got.Ended) << "prefix of " << size;
    ASSERT_EQ((text + "tail").substr(0, got.Out.size()), got.Out) << "prefix of " << size;
  }
}

TEST(GzipDecoder, StopsAtTheLimit) {
  const std::string text = "0123456789abcdef";
  struct Limited {
    std::size_t Limit;
    std::string Want;
  };
  for (const auto& l : std::vector<Limited>{{1, "0"}, {10, "0123456789"}, {16, text}, {17, text}}) {
    for (std::size_t piece : {std::size_t{1}, SIZE_MAX}) {
      EXPECT_EQ(run(gzipped(text), l.Limit, piece, piece).Out, l.Want)
          << "limit " << l.Limit << ", pieces of " << piece;
    }
  }
}

TEST(GzipDecoder, ABombIsCutAtTheLimitWithoutAnError) {
  // 64 MiB of zeros in about 64 KiB; the decoder stops producing once it holds the limit.
  const std::string bomb = gzipped(std::string(std::size_t{64} << 20, '\0'));
  ASSERT_LT(bomb.size(), std::size_t{128} << 10);
  GzipDecoder decoder;
  std::string out;
  const std::size_t limit = 100000;
  for (int round = 0; round < 2; ++round) {
    auto error = decoder.feed(bomb, out, limit);
    ASSERT_FALSE(error) << error->Text;
    EXPECT_EQ(out, std::string(limit, '\0')) << "round " << round;
  }
}

}  // namespace
}  // namespace larkspur::http
