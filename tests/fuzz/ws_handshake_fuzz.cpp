// Feeds arbitrary bytes as the server's answer to the upgrade request: the head parser (whole and
// byte by byte must agree), the acceptance and compression checks, and the refusal body reader.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ws/handshake.h"

namespace {

constexpr std::string_view kKey = "dGhlIHNhbXBsZSBub25jZQ==";

struct Parsed {
  bool done = false;
  std::string error;
  std::size_t used = 0;
  larkspur::ws::ResponseHead head;
};

Parsed parse(std::string_view bytes, std::size_t piece) {
  larkspur::ws::ResponseHeadParser parser;
  Parsed out;
  while (out.used < bytes.size() && !parser.done()) {
    auto part = bytes.substr(out.used, piece);
    auto used = parser.feed(part);
    if (!used) {
      out.error = used.error().Text;
      return out;
    }
    if (*used > part.size()) std::abort();
    out.used += *used;
  }
  out.done = parser.done();
  out.head = parser.head();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > std::size_t{128} * 1024) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const Parsed whole = parse(bytes, bytes.size() + 1);
  const Parsed bytewise = parse(bytes, 1);
  // Both fail alike (a whole feed may quote a longer line) or read the same head.
  if (whole.done != bytewise.done || whole.error.empty() != bytewise.error.empty()) std::abort();
  if (!whole.done) return 0;
  if (whole.used != bytewise.used || whole.head.Status != bytewise.head.Status ||
      whole.head.Fields != bytewise.head.Fields) {
    std::abort();
  }

  (void)larkspur::ws::checkUpgradeResponse(whole.head, kKey);
  (void)larkspur::ws::checkCompression(whole.head);
  larkspur::ws::BodyReader body(whole.head);
  std::string_view rest = bytes.substr(whole.used);
  while (!rest.empty() && !body.done()) {
    const std::size_t used = body.feed(rest.substr(0, 3));
    if (used == 0 || used > 3) std::abort();
    rest.remove_prefix(used);
  }
  if (body.body().size() > larkspur::ws::kMaxRefusalBody) std::abort();
  return 0;
}
