/*
 * Checks the framing code on byte strings built in memory, with no connection involved. Most tests
 * build server frames with frame(), packing the payload with deflateMessage() when RSV1 is to be
 * set, and run them through decode(), which feeds a FrameDecoder and goes on from the count each
 * Step reports. The resulting Outcome holds the events and the error text. The close frame a
 * failure calls for stays in the decoder, so a test that checks it with closeDue() has to own the
 * decoder. Failure is permanent and an open message carries over between feeds, so table cases
 * each start with a new decoder. The last tests cover MessageBuffer, encodeFrame and the close
 * texts directly.
 */
#include "ws/frame.h"

#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>

namespace larkspur::ws {
namespace {

using namespace std::string_literals;

// A server frame: first byte as given (FIN, RSV bits, opcode), unmasked, with the shortest length
// form unless `length_form` forces 16 (126) or 64 bits (127).
std::string frame(std::uint8_t first, std::string_view payload, int length_form = 0) {
  std::string out(1, static_cast<char>(first));
  const std::uint64_t n = payload.size();
  // A forced form may be longer than the size needs: five bytes with form 127 give 0x7f, then 00
  // 00 00 00 00 00 00 05.
  if (length_form == 127 || (length_form == 0 && n > 0xffff)) {
    out.push_back(127);
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>(n >> shift));
  } else if (length_form == 126 || (length_form == 0 && n >= 126)) {
    // Only the low 16 bits of the size are written below, so a caller must not force this form on
    // a payload above 65535 bytes.
    out.push_back(126);
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n & 0xff));
  } else {
    // Here n is below 126, so the top bit, which is the MASK bit, stays clear.
    out.push_back(static_cast<char>(n));
  }
  return out.append(payload);
}

// The result of one decode() run. Events completed before an error stay in the list, so a test can
// check both what came through and what stopped it.
struct Outcome {
  std::vector<Incoming> Events;
  std::string ErrorText;  // empty when every byte decoded
};

// Feeds `bytes` in pieces of at most `piece` bytes, collecting events until an error.
Outcome decode(FrameDecoder& decoder, std::string_view bytes, std::size_t piece = SIZE_MAX) {
  Outcome out;
  while (!bytes.empty()) {
    auto part = bytes.substr(0, piece);
    // feed() stops after each completed event and when its inflate budget is spent, so one piece
    // can take several calls. The loop ends only because each successful call uses at least one
    // byte.
    while (!part.empty()) {
      auto step = decoder.feed(part);
      if (!step) {
        out.ErrorText = step.error().Text;
        return out;
      }
      // Only Completed is moved from; Used is a separate field and is still read below.
      if (step->Completed) out.Events.push_back(std::move(*step->Completed));
      part.remove_prefix(step->Used);
      // Both views advance by the same count, so the next piece starts right behind the last byte
      // used.
      bytes.remove_prefix(step->Used);
    }
  }
  return out;
}

// For tests that need no more than the outcome: the decoder is gone on return, and with it the
// close frame due.
Outcome decode(std::string_view bytes, bool compression = false) {
  FrameDecoder decoder(compression);
  return decode(decoder, bytes);
}

// The close frame a failed decoder calls for, as "1002 reason", or "none".
std::string closeDue(const FrameDecoder& decoder) {
  const auto& due = decoder.closeDue();
  return due ? std::to_string(due->Code) + " " + due->Reason : "none";
}

// Raw deflate as a per-message-deflate sender produces it: sync flush, tail 00 00 ff ff removed.
std::string deflateMessage(std::string_view text) {
  z_stream zs{};
  // A window of -15 asks zlib for raw deflate with no header or checksum, the same setting the
  // decoder gives inflateInit2.
  EXPECT_EQ(deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // Everything has to fit in one deflate() call. The 64 spare bytes cover the block headers and
  // the flush marker for the short or repetitive texts used here; a large text that does not
  // compress could need more.
  std::string out(text.size() + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  zs.avail_in = static_cast<uInt>(text.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  // A sync flush ends on a byte boundary with an empty stored block and leaves the stream open.
  // Z_OK does not prove that the output fitted, as zlib also returns it when the room runs out
  // partway; the check of the last four bytes below does that.
  EXPECT_EQ(deflate(&zs, Z_SYNC_FLUSH), Z_OK);
  out.resize(out.size() - zs.avail_out);
  // The stream never saw Z_FINISH, so deflateEnd may report a data error here; it frees the state
  // all the same.
  deflateEnd(&zs);
  EXPECT_EQ(out.substr(out.size() - 4), "\x00\x00\xff\xff"s);
  out.resize(out.size() - 4);
  return out;
}

// The order comes from startFrame(): RSV1 to RSV3, then what is wrong with the opcode, then MASK.
// The decoder here has compression off, which is why RSV1 counts as a violation.
TEST(FrameDecoder, ReportsViolationsJoinedInFixedOrder) {
  struct Case {
    std::string bytes;
    std::string violation;
  };
  // Two header bytes are enough to fail, so most cases carry no extended length or payload. For
  // example, 0xf3 is FIN, all three RSV bits and opcode 3, and 0x85 is the MASK bit with length 5.
  // Cases that begin with 01 01 'x' first open a text message without FIN. The s suffix matters:
  // without it a string would end at the first zero byte.
  const Case cases[] = {
      {"\xc1\x00"s, "RSV1 set"},
      {"\xa1\x00"s, "RSV2 set"},
      {"\x91\x00"s, "RSV3 set"},
      {"\x80\x00"s, "continuation after FIN"},
      {"\x01\x01x\x81\x00"s, "data before FIN"},
      {"\x01\x01x\x82\x00"s, "data before FIN"},
      {"\x89\x7e"s, "len > 125 for control"},
      {"\x09\x00"s, "FIN not set on control"},
      {"\x08\x7f"s, "len > 125 for control, FIN not set on control"},
      {"\x83\x00"s, "bad opcode 3"},
      {"\x87\x00"s, "bad opcode 7"},
      {"\x8b\x00"s, "bad opcode 11"},
      {"\x8f\x00"s, "bad opcode 15"},
      {"\x81\x80\x01\x02\x03\x04"s, "bad MASK"},
      {"\xa3\x00"s, "RSV2 set, bad opcode 3"},
      {"\xf3\x85"s, "RSV1 set, RSV2 set, RSV3 set, bad opcode 3, bad MASK"},
      {"\x01\x01x\x71\xff"s, "RSV1 set, RSV2 set, RSV3 set, data before FIN, bad MASK"},
      {"\x70\xfe"s, "RSV1 set, RSV2 set, RSV3 set, continuation after FIN, bad MASK"},
      {"\x79\xfe"s,
       "RSV1 set, RSV2 set, RSV3 set, len > 125 for control, "
       "FIN not set on control, bad MASK"},
      // A ping between fragments leaves the message open.
      {"\x01\x01x\x89\x00\x81\x00"s, "data before FIN"},
  };
  for (const auto& c : cases) {
    FrameDecoder decoder;
    const auto out = decode(decoder, c.bytes);
    EXPECT_EQ(out.ErrorText, "websocket: " + c.violation) << testing::PrintToString(c.bytes);
    EXPECT_EQ(closeDue(decoder), "1002 " + c.violation);
    // The decoder stays failed.
    auto again = decoder.feed("\x81\x00"s);
    // On a new decoder the two bytes just fed are a complete empty text message, so success here
    // would mean the earlier failure had been forgotten.
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().Text, out.ErrorText);
  }
}

TEST(FrameDecoder, RejectsCloseCodesAndReasonsAServerMayNotSend) {
  struct Case {
    std::string payload;
    std::string violation;
  };
  // The code is big-endian: 03 ec is 3 * 256 + 236 = 1004. Most codes sit right beside an accepted
  // range: 999, 1004, 1006, 1014, 2999 and 5000. In the reasons, ff occurs nowhere in UTF-8, and
  // ed a0 80 would encode a surrogate, which UTF-8 does not allow.
  const Case cases[] = {
      {"\x03\xec"s, "bad close code 1004"},
      {"\x03\xed"s, "bad close code 1005"},
      {"\x03\xee"s, "bad close code 1006"},
      {"\x03\xf6"s, "bad close code 1014"},
      {"\x03\xf7"s, "bad close code 1015"},
      {"\x03\xe7"s, "bad close code 999"},
      {"\x0b\xb7"s, "bad close code 2999"},
      {"\x13\x88"s, "bad close code 5000"},
      {"\x00\x00"s, "bad close code 0"},
      {"\x03\xe8\xff"s, "invalid utf8 payload in close frame"},
      {"\x03\xe8\xed\xa0\x80"s, "invalid utf8 payload in close frame"},
      // The code is judged before the reason.
      {"\x03\xec\xff"s, "bad close code 1004"},
  };
  for (const auto& c : cases) {
    FrameDecoder decoder;
    EXPECT_EQ(decode(decoder, frame(0x88, c.payload)).ErrorText, "websocket: " + c.violation);
    EXPECT_EQ(closeDue(decoder), "1002 " + c.violation);
  }
}

TEST(FrameDecoder, AcceptsCloseCodesInTheAllowedRanges) {
  struct Case {
    std::string payload;
    int code;
    std::string reason;
  };
  // A payload of one byte is too short for a code, so it counts as no status, like an empty one.
  // The other codes are ends of the accepted ranges, such as 0b b8 = 3000 and 13 87 = 4999. "bye"
  // is a literal of its own because its b would otherwise be read as another digit of the \xe8
  // escape.
  const Case cases[] = {
      {"", 1005, ""},
      {"\x03"s, 1005, ""},
      {"\x03\xe8"s
       "bye",
       1000, "bye"},
      {"\x03\xeb"s, 1003, ""},
      {"\x03\xef"s, 1007, ""},
      {"\x03\xf5"s, 1013, ""},
      {"\x0b\xb8"s, 3000, ""},
      {"\x13\x87"s
       "ü",
       4999, "ü"},
  };
  for (const auto& c : cases) {
    const auto out = decode(frame(0x88, c.payload));
    // These two are ASSERTs because the lines below index the first event.
    ASSERT_EQ(out.ErrorText, "") << c.code;
    ASSERT_EQ(out.Events.size(), 1U);
    EXPECT_EQ(out.Events[0].Op, Opcode::Close);
    EXPECT_EQ(out.Events[0].Code, c.code);
    EXPECT_EQ(out.Events[0].Payload, c.reason);
  }
}

TEST(FrameDecoder, RefusesLengthsBeyondASignedCountWithoutClose) {
  FrameDecoder decoder;
  // The eight length bytes spell 2^63, one more than a signed 64-bit count holds. That check comes
  // before the size limit, so the error is the read limit, which has no close frame, and not
  // "message too big".
  const auto out = decode(decoder, "\x82\x7f\x80\x00\x00\x00\x00\x00\x00\x00"s);
  EXPECT_EQ(out.ErrorText, "websocket: read limit exceeded");
  EXPECT_EQ(closeDue(decoder), "none");

  // The largest signed count is fine as far as the header goes, given no smaller size limit.
  FrameDecoder largest(false, std::numeric_limits<std::size_t>::max());
  // The header announces 2^63 - 1 bytes and two arrive, so the decoder just waits for more. It
  // reserves no more than kMaxMessageSize ahead, which keeps this header from asking for an
  // impossible allocation.
  EXPECT_EQ(decode(largest,
                   "\x82\x7f\x7f\xff\xff\xff\xff\xff\xff\xff"
                   "ab"s)
                .ErrorText,
            "");
}

TEST(FrameDecoder, DecodesEveryLengthForm) {
  // The sizes lie on both sides of the points where the shortest form changes: 125 to 126 and
  // 65535 to 65536. Forced forms show that the decoder also takes a length written longer than
  // necessary.
  for (const std::size_t size : {0UL, 1UL, 125UL, 126UL, 65535UL, 65536UL, 70000UL}) {
    const std::string payload(size, 'p');
    for (const int form : {0, 126, 127}) {
      // Sixteen bits cannot hold these sizes: 70000 would be announced as 4464.
      if (form == 126 && size > 0xffff) continue;
      const auto out = decode(frame(0x82, payload, form));
      ASSERT_EQ(out.ErrorText, "");
      ASSERT_EQ(out.Events.size(), 1U) << size << " " << form;
      EXPECT_EQ(out.Events[0].Op, Opcode::Binary);
      EXPECT_EQ(out.Events[0].Payload, payload);
    }
  }
}

// Text in three fragments with control frames between them, then a lone binary message.
const std::string kFragmented = frame(0x01, "{\"ID\":") + frame(0x89, "ping") +
                                frame(0x00, "\"abc\"") + frame(0x8a, "") + frame(0x80, "}") +
                                frame(0x82, "\x00\xff"s) + frame(0x81, "");

// Seven frames give five events. The ping and the pong come first because a control frame
// completes at once, while the text around them is still waiting for its last fragment. A failed
// ASSERT leaves only this helper, not the test that called it.
void expectFragmentedEvents(const Outcome& out) {
  ASSERT_EQ(out.ErrorText, "");
  ASSERT_EQ(out.Events.size(), 5U);
  EXPECT_EQ(out.Events[0].Op, Opcode::Ping);
  EXPECT_EQ(out.Events[0].Payload, "ping");
  EXPECT_EQ(out.Events[1].Op, Opcode::Pong);
  EXPECT_EQ(out.Events[2].Op, Opcode::Text);
  EXPECT_EQ(out.Events[2].Payload, "{\"ID\":\"abc\"}");
  EXPECT_EQ(out.Events[3].Op, Opcode::Binary);
  EXPECT_EQ(out.Events[3].Payload, "\x00\xff"s);
  EXPECT_EQ(out.Events[4].Op, Opcode::Text);
  EXPECT_EQ(out.Events[4].Payload, "");
}

TEST(FrameDecoder, JoinsFragmentsAroundControlFrames) {
  expectFragmentedEvents(decode(kFragmented));
}

TEST(FrameDecoder, GivesTheSameEventsForEverySplit) {
  // The 300-byte text needs the 16-bit length form, so some splits fall inside an extended length
  // as well as inside payloads and fixed headers.
  const std::string bytes = kFragmented + frame(0x81, std::string(300, 'x')) +
                            frame(0x88,
                                  "\x03\xe8"s
                                  "done");
  // Both ends are included: at 0 or at the full size one half is empty and adds no events.
  for (std::size_t at = 0; at <= bytes.size(); ++at) {
    FrameDecoder decoder;
    auto out = decode(decoder, bytes.substr(0, at));
    // The same decoder goes on, so a half-read header or open message has to survive between the
    // two calls.
    auto rest = decode(decoder, bytes.substr(at));
    out.Events.insert(out.Events.end(), rest.Events.begin(), rest.Events.end());
    ASSERT_EQ(out.Events.size(), 7U) << "split at " << at;
    EXPECT_EQ(out.Events[5].Payload, std::string(300, 'x'));
    EXPECT_EQ(out.Events[6].Payload, "done");
  }
  FrameDecoder bytewise;
  Outcome out = decode(bytewise, kFragmented, 1);
  expectFragmentedEvents(out);
}

TEST(FrameDecoder, InflatesCompressedMessagesWhenNegotiated) {
  const std::string text = R"({"Body":")" + std::string(200, 'a') + R"("})";
  const std::string packed = deflateMessage(text);

  // 0xc1 is FIN, RSV1 and the text opcode.
  auto single = decode(frame(0xc1, packed), true);
  ASSERT_EQ(single.ErrorText, "");
  ASSERT_EQ(single.Events.size(), 1U);
  EXPECT_EQ(single.Events[0].Payload, text);

  // RSV1 marks only the first fragment; an uncompressed message passes unchanged.
  const auto half = packed.size() / 2;
  // 0x41 opens the message with RSV1 and no FIN, and 0x80 ends it without RSV1. The last frame has
  // no RSV1 either but starts a new message, so the compressed state must not carry over to it.
  auto fragmented = decode(frame(0x41, packed.substr(0, half)) + frame(0x89, "p") +
                               frame(0x80, packed.substr(half)) + frame(0x81, "plain"),
                           true);
  ASSERT_EQ(fragmented.ErrorText, "");
  ASSERT_EQ(fragmented.Events.size(), 3U);
  EXPECT_EQ(fragmented.Events[1].Payload, text);
  EXPECT_EQ(fragmented.Events[2].Payload, "plain");

  FrameDecoder corrupt(true);
  // The low three bits of 0xff announce a final block of the reserved type 3, which zlib rejects.
  // rfind with position 0 tests only the start of the text, since the words after the prefix are
  // zlib's own.
  EXPECT_EQ(decode(corrupt, frame(0xc1, "\xff\xff\xff"s)).ErrorText.rfind("inflate: ", 0), 0U);
  EXPECT_EQ(closeDue(corrupt), "none");
  // A deflate stream cut inside a block fails too.
  EXPECT_EQ(decode(frame(0xc1, packed.substr(0, 3)), true).ErrorText.rfind("inflate: ", 0), 0U);
  // An empty message compresses to one zero byte.
  auto empty = decode(frame(0xc1, "\x00"s), true);
  // The zero byte and the 00 00 ff ff that finishInflating() puts back form one empty stored
  // block; the final empty block behind it ends the stream.
  ASSERT_EQ(empty.Events.size(), 1U) << empty.ErrorText;
  EXPECT_EQ(empty.Events[0].Payload, "");
}

TEST(FrameDecoder, LimitsTheSizeOfOneMessage) {
  constexpr std::size_t kLimit = 1000;
  const std::string at_limit(kLimit, 'a');
  const std::string over_limit(kLimit + 1, 'a');
  const std::string too_big = "websocket: message too big: over 1000 bytes";
  // A header announcing more than the limit, with none of its payload behind it.
  std::string announced = frame(0x82, over_limit);
  // What remains is the first byte, the marker 126 and the two length bytes, so the error has to
  // come from the announced size alone.
  announced.resize(4);
  // 120 empty stored blocks of deflate: 600 bytes that inflate to none.
  std::string empty_blocks;
  // Each block is a zero header byte, the length 0000 and its complement ffff: 5 bytes, times 120.
  for (int i = 0; i < 120; ++i) empty_blocks += "\x00\x00\x00\xff\xff"s;
  struct Case {
    std::string name;
    std::string bytes;
    bool compression;
    std::string error;          // "" when the message comes through
    std::size_t delivered = 0;  // its size then
  };
  // Ping bytes do not count: 600 + 400 reaches the limit of 1000 with 125 bytes of ping in
  // between. 600 + 399 + 2 = 1001 is over it. In the last case the wire bytes alone come to 600 +
  // 401 = 1001, so the second header fails before its payload is inflated.
  const Case cases[] = {
      {"one frame at the limit", frame(0x81, at_limit), false, "", kLimit},
      {"one frame announcing more", announced, false, too_big},
      {"fragments up to the limit, a ping between",
       frame(0x01, std::string(600, 'a')) + frame(0x89, std::string(125, 'p')) +
           frame(0x80, std::string(400, 'a')),
       false, "", kLimit},
      {"fragments past the limit",
       frame(0x01, std::string(600, 'a')) + frame(0x00, std::string(399, 'a')) + frame(0x80, "ab"),
       false, too_big},
      {"the count starts again with each message",
       frame(0x81, std::string(900, 'a')) + frame(0x81, std::string(900, 'a')), false, "", 900},
      {"compressed, inflating to the limit", frame(0xc1, deflateMessage(at_limit)), true, "",
       kLimit},
      {"compressed, inflating past the limit", frame(0xc1, deflateMessage(over_limit)), true,
       too_big},
      {"a small compressed message inflating far past the limit",
       frame(0xc1, deflateMessage(std::string(1 << 20, 'a'))), true, too_big},
      {"compressed bytes on the wire count too, though empty blocks inflate to nothing",
       frame(0x41, empty_blocks) + frame(0x00, std::string(401, '\0')), true, too_big},
  };
  for (const auto& c : cases) {
    FrameDecoder decoder(c.compression, kLimit);
    const Outcome out = decode(decoder, c.bytes);
    EXPECT_EQ(out.ErrorText, c.error) << c.name;
    if (c.error.empty()) {
      ASSERT_FALSE(out.Events.empty()) << c.name;
      // The last event is the one measured, because a ping or an earlier message may come before
      // it.
      EXPECT_EQ(out.Events.back().Payload.size(), c.delivered) << c.name;
      EXPECT_EQ(closeDue(decoder), "none") << c.name;
    } else {
      EXPECT_EQ(closeDue(decoder), "1009 message too big") << c.name;
      EXPECT_TRUE(out.Events.empty() || out.Events.back().Op == Opcode::Ping) << c.name;
    }
  }

  // The default limit is 256 MiB; a header may announce anything below 2^63 and still fail it.
  FrameDecoder standard;
  // This length is 2^62, low enough to pass the signed-count check and so reach the size limit,
  // which does call for a close frame.
  EXPECT_EQ(decode(standard, "\x82\x7f\x40\x00\x00\x00\x00\x00\x00\x00"s).ErrorText,
            "websocket: message too big: over 268435456 bytes");
  EXPECT_EQ(closeDue(standard), "1009 message too big");
}

// Messages of some mebibytes, where the message grows in steps spread over the feeds: fragments
// and inflated output come out byte for byte, whatever the split.
TEST(FrameDecoder, GathersLargeMessagesWhole) {
  // Five mebibytes is well past the 1 MiB capacity from which MessageBuffer spreads its copying.
  std::string text(std::size_t{5} << 20, '\0');
  // i * 7 alone would repeat every 26 bytes. The second term shifts the pattern every 4093 bytes,
  // so a block that was lost, doubled or swapped is far more likely to show.
  for (std::size_t i = 0; i < text.size(); ++i)
    text[i] = static_cast<char>('a' + (i * 7 + i / 4093) % 26);
  std::string fragmented;
  // Fragments are needed here: a plain message in a single frame has its size reserved at once and
  // never grows. The 18 frames start with opcode 2, go on with 0, and only the last one, of
  // 142,880 bytes, has FIN.
  for (std::size_t at = 0; at < text.size(); at += 300'000) {
    const bool last = at + 300'000 >= text.size();
    fragmented += frame((last ? 0x80 : 0x00) | (at == 0 ? 0x02 : 0x00), text.substr(at, 300'000));
  }
  const std::string packed = deflateMessage(text);
  const std::string compressed = frame(0x42, packed.substr(0, packed.size() / 3)) +
                                 frame(0x80, packed.substr(packed.size() / 3));
  // 1,000,003 does not line up with the 300,000-byte fragments, so the cuts fall at shifting
  // places within the frames.
  for (const std::size_t piece : {std::size_t{65536}, std::size_t{1'000'003}, SIZE_MAX}) {
    // as_const gives both pointers the type const std::string*, which the braced list needs to
    // have a single element type.
    for (const std::string* wire : {&std::as_const(fragmented), &compressed}) {
      FrameDecoder decoder(true);
      const Outcome out = decode(decoder, *wire, piece);
      ASSERT_EQ(out.ErrorText, "");
      ASSERT_EQ(out.Events.size(), 1U);
      // Comparing inside EXPECT_TRUE keeps a failure from printing two 5 MiB strings.
      EXPECT_TRUE(out.Events[0].Payload == text) << piece;
    }
  }
}

// A small compressed piece that inflates to much more is inflated over several calls.
TEST(FrameDecoder, BoundsTheInflatingOfOneCall) {
  // One call puts out at most 256 KiB, a sixteenth of this text.
  const std::string text(std::size_t{4} << 20, 'a');
  const std::string wire = frame(0xc1, deflateMessage(text)) + frame(0x81, "next");
  FrameDecoder decoder(true);
  auto first = decoder.feed(wire);
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->Completed);
  // The "next" frame takes 6 bytes, 2 of header and 4 of payload, so this says that the call
  // stopped before the end of the compressed frame.
  EXPECT_LT(first->Used, wire.size() - 6);
  const Outcome rest = decode(decoder, std::string_view{wire}.substr(first->Used));
  ASSERT_EQ(rest.ErrorText, "");
  ASSERT_EQ(rest.Events.size(), 2U);
  EXPECT_TRUE(rest.Events[0].Payload == text);
  EXPECT_EQ(rest.Events[1].Payload, "next");
}

TEST(MessageBuffer, KeepsEveryByteInOrderWhileGrowing) {
  std::string expected;
  MessageBuffer buffer(std::size_t{64} << 20);
  // Small appends, then one larger than the room left while the buffer grows, then small again.
  const std::size_t pieces[] = {1, 4096, 65536, 700'000, 65536, 3'000'000, 1, 65536, 65536};
  // The second round shows that take() also clears the state of a move, so that growing can start
  // afresh.
  for (int round = 0; round < 2; ++round) {
    for (const std::size_t size : pieces) {
      for (int repeat = 0; repeat < 8; ++repeat) {
        std::string piece(size, '\0');
        for (std::size_t i = 0; i < size; ++i) {
          // The value depends on the position in the whole message, not in the piece, so
          // neighbouring pieces of one size differ.
          piece[i] = static_cast<char>((expected.size() + i) * 31 / 7);
        }
        expected += piece;
        buffer.append(piece);
        // While the bytes move, the current string still holds all of them, so the size must not
        // dip or count moved bytes twice.
        ASSERT_EQ(buffer.size(), expected.size());
      }
    }
    EXPECT_TRUE(buffer.take() == expected);
    EXPECT_EQ(buffer.size(), 0U);
    expected.clear();
  }
}

// A message's string given back is the next message's buffer, empty; one larger than what is
// kept goes back to the allocator.
TEST(MessageBuffer, ReadsTheNextMessageIntoTheStringGivenBack) {
  // Seen through capacities: the string given back keeps its 1000 bytes for the smaller message
  // after it, where a new string would hold only what that message asks for.
  MessageBuffer buffer(std::size_t{64} << 20);
  buffer.reserve(1000);
  buffer.append(std::string(1000, 'a'));
  std::string first = buffer.take();
  // Read now, because the string is moved away on the next line.
  const std::size_t kept = first.capacity();
  buffer.giveBack(std::move(first));
  EXPECT_EQ(buffer.size(), 0U);
  // This asks for less than the returned string already holds, so its buffer stays in use.
  buffer.reserve(800);
  buffer.append(std::string(800, 'b'));
  const std::string second = buffer.take();
  EXPECT_EQ(second, std::string(800, 'b'));
  EXPECT_EQ(second.capacity(), kept);

  // One byte over kKeptCapacity is enough for giveBack() to drop the string, which leaves the
  // buffer with the new empty one that take() put there.
  buffer.giveBack(std::string(MessageBuffer::kKeptCapacity + 1, 'c'));
  buffer.append("d");
  const std::string third = buffer.take();
  EXPECT_EQ(third, "d");
  EXPECT_LT(third.capacity(), MessageBuffer::kKeptCapacity);
}

TEST(FrameEncoder, MasksPayloadBehindEachLengthForm) {
  const std::array<std::byte, 4> key{std::byte{0x12}, std::byte{0x34}, std::byte{0x56},
                                     std::byte{0x78}};
  struct Case {
    std::size_t size;
    std::string header;  // the bytes before the mask key
  };
  // 0x8a is FIN with the pong opcode, and the second byte has the MASK bit on top of the length:
  // 0x80 + 125 = 0xfd. From 126 on it holds a marker, 0xfe or 0xff, with the size behind it in 2
  // or 8 bytes, highest first. encodeFrame does not apply kMaxControlPayload, so a pong can stand
  // for all the forms.
  const Case cases[] = {
      {0, "\x8a\x80"s},
      {125, "\x8a\xfd"s},
      {126, "\x8a\xfe\x00\x7e"s},
      {65535, "\x8a\xfe\xff\xff"s},
      {65536, "\x8a\xff\x00\x00\x00\x00\x00\x01\x00\x00"s},
  };
  for (const auto& c : cases) {
    std::string payload(c.size, '\0');
    for (std::size_t i = 0; i < c.size; ++i) payload[i] = static_cast<char>(i * 7);
    const std::string wire = encodeFrame(Opcode::Pong, payload, key);
    ASSERT_EQ(wire.size(), c.header.size() + 4 + c.size);
    EXPECT_EQ(wire.substr(0, c.header.size()), c.header);
    EXPECT_EQ(wire.substr(c.header.size(), 4), "\x12\x34\x56\x78");
    std::string unmasked = wire.substr(c.header.size() + 4);
    // XOR with the same key byte undoes the mask. The key index counts from the first payload
    // byte, not from the start of the frame.
    for (std::size_t i = 0; i < unmasked.size(); ++i) {
      unmasked[i] = static_cast<char>(unmasked[i] ^ static_cast<char>(key[i % 4]));
    }
    EXPECT_EQ(unmasked, payload) << c.size;
  }
}

TEST(CloseText, NamesTheCodeItsDescriptionAndReason) {
  struct Case {
    int code;
    std::string reason;
    std::string text;
  };
  // 1012, 1013 and 4000 have no description, so the reason, if there is one, follows the number
  // directly. 1005, 1006 and 1015 do have text here although acceptedCloseCode() refuses them from
  // a server.
  const Case cases[] = {
      {1000, "bye", "websocket: close 1000 (normal): bye"},
      {1001, "", "websocket: close 1001 (going away)"},
      {1002, "", "websocket: close 1002 (protocol error)"},
      {1003, "", "websocket: close 1003 (unsupported data)"},
      {1005, "", "websocket: close 1005 (no status)"},
      {1006, "unexpected EOF", "websocket: close 1006 (abnormal closure): unexpected EOF"},
      {1007, "", "websocket: close 1007 (invalid payload data)"},
      {1008, "", "websocket: close 1008 (policy violation)"},
      {1009, "", "websocket: close 1009 (message too big)"},
      {1010, "", "websocket: close 1010 (mandatory extension missing)"},
      {1011, "", "websocket: close 1011 (internal server error)"},
      {1012, "", "websocket: close 1012"},
      {1013, "later", "websocket: close 1013: later"},
      {1015, "", "websocket: close 1015 (TLS handshake error)"},
      {4000, "x", "websocket: close 4000: x"},
  };
  for (const auto& c : cases) EXPECT_EQ(closeErrorText(c.code, c.reason), c.text);
  // 1000 is 0x03e8, sent high byte first; an empty reason adds nothing after it.
  EXPECT_EQ(closePayload(1000, ""), "\x03\xe8");
  EXPECT_EQ(closePayload(1002, "bad MASK"),
            "\x03\xea"
            "bad MASK");
}

}  // namespace
}  // namespace larkspur::ws
