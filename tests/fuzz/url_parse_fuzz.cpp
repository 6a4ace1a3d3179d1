// Parses arbitrary text as a URL and checks what must hold of every URL that parses: its written
// form parses again and is stable, redaction hides exactly the password, and resolving a second
// reference against it yields a writable URL.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "url/url.h"

namespace {

using larkspur::url::Url;

void check(bool condition) {
  if (!condition) std::abort();
}

// A zone identifier may hold non-ASCII bytes as written, but written back they are escaped, and
// escaped non-ASCII is refused in a zone. Such hosts are the one known case where the written form
// does not parse again.
bool zoneHoldsNonAscii(const Url& u) {
  auto zone = u.Host.find('%');
  if (u.Host.empty() || u.Host[0] != '[' || zone == std::string::npos) return false;
  for (std::size_t i = zone; i < u.Host.size(); ++i) {
    if (static_cast<unsigned char>(u.Host[i]) >= 0x80) return true;
  }
  return false;
}

// Resolving against a relative base without a host can leave a path that starts with "//"; its
// written form then reads as a host. Parsed input never has this shape.
bool pathReadsAsHost(const Url& u) {
  return u.Scheme.empty() && u.Host.empty() && !u.User && u.Path.starts_with("//");
}

void checkWritable(const Url& u) {
  std::string text = larkspur::url::toString(u);
  if (zoneHoldsNonAscii(u) || pathReadsAsHost(u)) return;
  auto again = larkspur::url::parse(text);
  check(again.hasValue());
  check(larkspur::url::toString(*again) == text);
  check(again->Scheme == u.Scheme);
  check(again->Host == u.Host);
  // A relative path whose first segment holds ":" is written with "./" in front.
  check(again->Path == u.Path || again->Path == "./" + u.Path || !u.Opaque.empty());
  check(again->RawQuery == u.RawQuery);
  check(again->Fragment == u.Fragment);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  // Text after the first newline, if any, is a reference to resolve against the first line.
  auto newline = input.find('\n');
  std::string_view base_text = input.substr(0, newline);
  auto u = larkspur::url::parse(base_text);
  if (!u) {
    check(u.error().Text.starts_with("parse \""));
    check(larkspur::url::redactAsWritten(base_text) == base_text);
    return 0;
  }
  checkWritable(*u);
  (void)larkspur::url::hostname(*u);
  (void)larkspur::url::port(*u);
  (void)larkspur::url::requestUri(*u);

  std::string redacted_text = larkspur::url::redactAsWritten(base_text);
  if (u->User && u->User->Password) {
    auto r = larkspur::url::parse(redacted_text);
    check(r.hasValue() && r->User && r->User->Password == "***");
    check(r->User->Username == u->User->Username && r->Host == u->Host && r->Path == u->Path);
    check(larkspur::url::toStringRedacted(*u).find(":***@") != std::string::npos);
  } else {
    check(redacted_text == base_text);
    check(larkspur::url::toStringRedacted(*u) == larkspur::url::toString(*u));
  }

  if (newline != std::string_view::npos) {
    auto resolved = larkspur::url::resolve(*u, input.substr(newline + 1));
    if (resolved) checkWritable(*resolved);
  }
  return 0;
}
