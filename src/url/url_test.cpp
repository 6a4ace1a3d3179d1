#include "url/url.h"

#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

namespace larkspur::url {
namespace {

// Field-by-field view of a parsed URL, so a table row states every part at once.
std::string fields(const Url& u) {
  std::string s = "scheme=" + u.Scheme + " opaque=" + u.Opaque;
  if (u.User) {
    s += " user=" + u.User->Username;
    if (u.User->Password) s += " pass=" + *u.User->Password;
  }
  s += " host=" + u.Host + " path=" + u.Path + " rawpath=" + u.RawPath;
  if (u.ForceQuery) s += " forcequery";
  s += " query=" + u.RawQuery + " frag=" + u.Fragment + " rawfrag=" + u.RawFragment;
  if (u.OmitHost) s += " omithost";
  return s;
}

TEST(Parse, SplitsComponentsAndWritesThemBack) {
  struct Case {
    const char* in;
    const char* fields;
    const char* out;  // toString of the parsed value
  };
  // A raw field is filled only when the default encoding would not reproduce the input. "/a%2Fb"
  // decodes to "/a/b", whose default form is "/a/b", so RawPath keeps the original; "/%c3%bc" is
  // kept because the default hex is upper case. In "j@ne:p@ss@x" the last "@" ends the user
  // information and the first ":" starts the password. "ws:/%2Fb/}" has a RawPath that is not a
  // valid escaping, so Path "//b/}" is escaped afresh, and an empty authority "//" goes in front
  // to stop "b" being read as a host.
  const Case cases[] = {
      {"http://www.example.com",
       "scheme=http opaque= host=www.example.com path= rawpath= query= "
       "frag= rawfrag=",
       "http://www.example.com"},
      {"HTTP://x/",
       "scheme=http opaque= host=x path=/ rawpath= query= frag= rawfrag=", "http://x/"},
      {"http://x/file%20one%26two",
       "scheme=http opaque= host=x path=/file one&two rawpath=/file%20one%26two query= frag= "
       "rawfrag=",
       "http://x/file%20one%26two"},
      {"http://x/a%2Fb",
       "scheme=http opaque= host=x path=/a/b rawpath=/a%2Fb query= frag= rawfrag=",
       "http://x/a%2Fb"},
      // A path that is not a valid escaping is written back escaped, upper-case hex.
      {"http://x/a b/{c}",
       "scheme=http opaque= host=x path=/a b/{c} rawpath=/a b/{c} query= frag= rawfrag=",
       "http://x/a%20b/%7Bc%7D"},
      {"http://x/%c3%bc",
       "scheme=http opaque= host=x path=/\xc3\xbc rawpath=/%c3%bc query= frag= "
       "rawfrag=",
       "http://x/%c3%bc"},
      {"http://user:password@x",
       "scheme=http opaque= user=user pass=password host=x path= "
       "rawpath= query= frag= rawfrag=",
       "http://user:password@x"},
      {"http://j@ne:p@ss@x/",
       "scheme=http opaque= user=j@ne pass=p@ss host=x path=/ rawpath= "
       "query= frag= rawfrag=",
       "http://j%40ne:p%40ss@x/"},
      {"http://@x",
       "scheme=http opaque= user= host=x path= rawpath= query= frag= rawfrag=", "http://@x"},
      {"http://user:@x",
       "scheme=http opaque= user=user pass= host=x path= rawpath= query= frag= "
       "rawfrag=",
       "http://user:@x"},
      {"http://a%20b:c%3Ad@x",
       "scheme=http opaque= user=a b pass=c:d host=x path= rawpath= query= "
       "frag= rawfrag=",
       "http://a%20b:c%3Ad@x"},
      {"localhost:8080",
       "scheme=localhost opaque=8080 host= path= rawpath= query= frag= rawfrag=", "localhost:8080"},
      {"mailto:webmaster@example.com?subject=x#top",
       "scheme=mailto opaque=webmaster@example.com host= path= rawpath= query=subject=x frag=top "
       "rawfrag=",
       "mailto:webmaster@example.com?subject=x#top"},
      {"mailto:/webmaster@example.com",
       "scheme=mailto opaque= host= path=/webmaster@example.com "
       "rawpath= query= frag= rawfrag= omithost",
       "mailto:/webmaster@example.com"},
      {"ws:/%2Fb/}",
       "scheme=ws opaque= host= path=//b/} rawpath=/%2Fb/} query= frag= rawfrag= "
       "omithost",
       "ws:////b/%7D"},
      {"file:///etc/hosts",
       "scheme=file opaque= host= path=/etc/hosts rawpath= query= frag= "
       "rawfrag=",
       "file:///etc/hosts"},
      {"http://", "scheme=http opaque= host= path= rawpath= query= frag= rawfrag=", "http:"},
      {"//x/p", "scheme= opaque= host=x path=/p rawpath= query= frag= rawfrag=", "//x/p"},
      {"///three",
       "scheme= opaque= host= path=///three rawpath= query= frag= rawfrag=", "///three"},
      {"/a?b=http://c",
       "scheme= opaque= host= path=/a rawpath= query=b=http://c frag= rawfrag=", "/a?b=http://c"},
      {"a/b:c", "scheme= opaque= host= path=a/b:c rawpath= query= frag= rawfrag=", "a/b:c"},
      {"*", "scheme= opaque= host= path=* rawpath= query= frag= rawfrag=", "*"},
      {"http://x?",
       "scheme=http opaque= host=x path= rawpath= forcequery query= frag= rawfrag=", "http://x?"},
      {"http://x/??",
       "scheme=http opaque= host=x path=/ rawpath= query=? frag= rawfrag=", "http://x/??"},
      {"http://x/?a=1#",
       "scheme=http opaque= host=x path=/ rawpath= query=a=1 frag= rawfrag=", "http://x/?a=1"},
      {"http://x/#a%20b!c%2f",
       "scheme=http opaque= host=x path=/ rawpath= query= frag=a b!c/ "
       "rawfrag=a%20b!c%2f",
       "http://x/#a%20b!c%2f"},
      {"http://x/#a b", "scheme=http opaque= host=x path=/ rawpath= query= frag=a b rawfrag=a b",
       "http://x/#a%20b"},
      {"http://x/#a#b", "scheme=http opaque= host=x path=/ rawpath= query= frag=a#b rawfrag=a#b",
       "http://x/#a%23b"},
      {"http://x:/",
       "scheme=http opaque= host=x: path=/ rawpath= query= frag= rawfrag=", "http://x:/"},
      {"http://[::1]:8080/",
       "scheme=http opaque= host=[::1]:8080 path=/ rawpath= query= frag= "
       "rawfrag=",
       "http://[::1]:8080/"},
      {"http://[fe80::1%25en0]/",
       "scheme=http opaque= host=[fe80::1%en0] path=/ rawpath= query= "
       "frag= rawfrag=",
       "http://[fe80::1%25en0]/"},
      {"http://[fe80::1%25%65%6e%301-._~]:8080/",
       "scheme=http opaque= host=[fe80::1%en01-._~]:8080 path=/ rawpath= query= frag= rawfrag=",
       "http://[fe80::1%25en01-._~]:8080/"},
      // Escapes in a host are allowed for bytes outside ASCII only.
      {"http://%e2%82%ac.example/",
       "scheme=http opaque= host=\xe2\x82\xac.example path=/ rawpath= "
       "query= frag= rawfrag=",
       "http://%E2%82%AC.example/"},
      {"ws://relay.example:443/path?x=1#f",
       "scheme=ws opaque= host=relay.example:443 path=/path "
       "rawpath= query=x=1 frag=f rawfrag=",
       "ws://relay.example:443/path?x=1#f"},
  };
  for (const auto& c : cases) {
    auto u = parse(c.in);
    // The streamed message is evaluated only when the assertion fails, so error() is not called on
    // a successful result.
    ASSERT_TRUE(u) << c.in << ": " << u.error().Text;
    EXPECT_EQ(fields(*u), c.fields) << c.in;
    EXPECT_EQ(toString(*u), c.out) << c.in;
    // Writing back is stable: the written text parses to the same text again.
    auto again = parse(toString(*u));
    ASSERT_TRUE(again) << c.in;
    EXPECT_EQ(toString(*again), c.out) << c.in;
  }
}

TEST(Parse, ReportsEachFaultWithTheTextBeforeTheFragment) {
  struct Case {
    const char* in;
    // A null pointer marks a row that must parse; such rows sit beside the failing ones to show
    // where the colon rule stops.
    const char* error;
  };
  const Case cases[] = {
      {":foo", R"(parse ":foo": missing protocol scheme)"},
      {"127.0.0.1:8080",
       R"(parse "127.0.0.1:8080": first path segment in URL cannot contain colon)"},
      {"a:b/c", nullptr},  // a scheme, so no complaint
      {"./a:b", nullptr},
      {"1a:b", R"(parse "1a:b": first path segment in URL cannot contain colon)"},
      {"http://x:y/", R"(parse "http://x:y/": invalid port ":y" after host)"},
      {"http://x:8o", R"(parse "http://x:8o": invalid port ":8o" after host)"},
      {"http://[::1]x/", R"(parse "http://[::1]x/": invalid port "x" after host)"},
      {"http://[::1/", R"(parse "http://[::1/": missing ']' in host)"},
      {"http://x/%zz#frag", R"(parse "http://x/%zz": invalid URL escape "%zz")"},
      {"http://x/a%4", R"(parse "http://x/a%4": invalid URL escape "%4")"},
      {"http://x/%", R"(parse "http://x/%": invalid URL escape "%")"},
      {"http://x/#%zz", R"(parse "http://x/": invalid URL escape "%zz")"},
      {"http://a%20b/", R"(parse "http://a%20b/": invalid URL escape "%20")"},
      {"http://a b/", R"(parse "http://a b/": invalid character " " in host name)"},
      {"http://a{b/", R"(parse "http://a{b/": invalid character "{" in host name)"},
      {"http://[fe80::1%25%zz]/", R"(parse "http://[fe80::1%25%zz]/": invalid URL escape "%zz")"},
      {"http://[fe80::1%25a%2Fb]/",
       R"(parse "http://[fe80::1%25a%2Fb]/": invalid URL escape "%2F")"},
      {"http://x/\x01", R"(parse "http://x/\x01": net/url: invalid control character in URL)"},
      {"http://x/ \x7f", R"(parse "http://x/ \x7f": net/url: invalid control character in URL)"},
      {"http://x/?a\nb", R"(parse "http://x/?a\nb": net/url: invalid control character in URL)"},
      {"http://x/#\t", R"(parse "http://x/": net/url: invalid control character in URL)"},
      {"http://a^b@x/", R"(parse "http://a^b@x/": net/url: invalid userinfo)"},
      {"http://a:%zz@x/", R"(parse "http://a:%zz@x/": invalid URL escape "%zz")"},
      {"http://\"q\"\xff@x", R"(parse "http://\"q\"\xff@x": net/url: invalid userinfo)"},
  };
  for (const auto& c : cases) {
    auto u = parse(c.in);
    if (c.error == nullptr) {
      EXPECT_TRUE(u) << c.in << ": " << u.error().Text;
      // Skips the checks below, which would call error() on a success and compare with a null
      // pointer.
      continue;
    }
    ASSERT_FALSE(u) << c.in;
    EXPECT_EQ(u.error().Text, c.error);
  }
}

TEST(ToString, WritesBuiltValuesSafely) {
  Url relative;
  relative.Path = "this:that";
  EXPECT_EQ(toString(relative), "./this:that");  // would otherwise read as a scheme

  Url rootless;
  rootless.Scheme = "http";
  rootless.Host = "x";
  rootless.Path = "p";
  EXPECT_EQ(toString(rootless), "http://x/p");

  Url zone;
  zone.Scheme = "http";
  // Host holds the zone in decoded form, with a bare "%", so toString has to turn it back into
  // "%25" for the result to parse.
  zone.Host = "[fe80::1%en0]:80";
  zone.User = UserInfo{"a/b", std::string("c:d@")};
  // Delimiters inside the user information must be escaped: a bare "/" would end the authority
  // early, and a bare "@" or ":" could move the boundaries between name, password and host.
  EXPECT_EQ(toString(zone), "http://a%2Fb:c%3Ad%40@[fe80::1%25en0]:80");

  // A RawPath that no longer matches Path is ignored.
  auto u = parse("wss://relay.example/old%2Fpath?x=1#f");
  ASSERT_TRUE(u);
  // RawPath still holds "/old%2Fpath", which decodes to "/old/path" and not to the new Path, so
  // the path is escaped from Path and the braces become %7B and %7D.
  u->Path = "/subscribe/{C0FFEE}";
  EXPECT_EQ(toString(*u), "wss://relay.example/subscribe/%7BC0FFEE%7D?x=1#f");
  u->Path = "/logs/urn:uuid:abc";
  // Colons stay as they are, and no "./" is added, because a path after a scheme and host cannot
  // be mistaken for a scheme.
  EXPECT_EQ(toString(*u), "wss://relay.example/logs/urn:uuid:abc?x=1#f");
}

TEST(EscapedPath, KeepsOnlyThePathCharactersAndEscapesEveryOtherByte) {
  const std::string kept =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-._~$&+,/:;=@";
  // The counter is an int because an unsigned char could not reach 256 and the loop would not end.
  for (int b = 0; b < 256; ++b) {
    Url u;
    // The count-and-character constructor puts in exactly one byte, zero included; a C string
    // would lose the zero byte. RawPath stays empty, so the default encoding is what gets tested.
    u.Path = "/x" + std::string(1, static_cast<char>(b));
    const std::string hex = "0123456789ABCDEF";
    // The two hex digits are the high and low half of the byte: a blank is 32, 32 / 16 = 2 and 32
    // % 16 = 0, giving "/x%20", and 255 gives "/x%FF". Byte 0 is not found in the kept set, since
    // find does not look at the terminator, so it is expected as %00.
    std::string want = kept.find(static_cast<char>(b)) != std::string::npos
                           ? u.Path
                           : std::string("/x%") + hex[b / 16] + hex[b % 16];
    EXPECT_EQ(escapedPath(u), want) << b;
  }
}

TEST(RequestUri, IsEscapedPathAndQuery) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://x", "/"},
      {"http://x/a%2Fb?q=1#frag", "/a%2Fb?q=1"},
      {"http://x/a b?", "/a%20b?"},
      {"localhost:8080?x", "8080?x"},
      {"http:////x/y", "//x/y"},
      // A request line carries no blank, control byte, DEL or byte above 0x7F; escapes already
      // written and every other byte stay as they are.
      {"http://x/hook?a b", "/hook?a%20b"},
      {"http://x/hook?x HTTP/1.0", "/hook?x%20HTTP/1.0"},
      {"http://x/hook?caf\xc3\xa9=%C3%A9&%zz", "/hook?caf%C3%A9=%C3%A9&%zz"},
      {"http://x/hook?<\"{|}>^`\\", "/hook?<\"{|}>^`\\"},
      {"http://x/hook?!~", "/hook?!~"},
      {"http://x/caf\xc3\xa9 /?q", "/caf%C3%A9%20/?q"},
      {"localhost:8 0?x y", "8%200?x%20y"},
  };
  for (const auto& [in, want] : cases) {
    auto u = parse(in);
    ASSERT_TRUE(u) << in;
    EXPECT_EQ(requestUri(*u), want) << in;
  }
  Url opaque;
  opaque.Scheme = "http";
  opaque.Opaque = "//x/y";
  EXPECT_EQ(requestUri(opaque), "http://x/y");
  // Control bytes never get past the parser; written here by hand, they are escaped too.
  Url controls = *parse("http://x/p");
  controls.RawQuery = std::string("a\tb\r\n\x7f\0", 7);
  EXPECT_EQ(requestUri(controls), "/p?a%09b%0D%0A%7F%00");
}

TEST(HostnamePort, SplitPortAndBrackets) {
  struct Case {
    const char* in;
    const char* host;
    const char* port;
  };
  // port gives an empty string both for "x" and for "x:", so callers that must tell them apart
  // need HostPort::split. "localhost:8080" has neither host nor port, because "localhost" is read
  // as the scheme.
  const Case cases[] = {
      {"http://x", "x", ""},       {"http://x:80/", "x", "80"},
      {"http://x:/", "x", ""},     {"http://[::1]:8080", "::1", "8080"},
      {"http://[::1]", "::1", ""}, {"http://[fe80::1%25en0]:1", "fe80::1%en0", "1"},
      {"localhost:8080", "", ""},  {"http://u:p@h:9/", "h", "9"},
  };
  for (const auto& c : cases) {
    auto u = parse(c.in);
    ASSERT_TRUE(u) << c.in;
    EXPECT_EQ(hostname(*u), c.host) << c.in;
    EXPECT_EQ(port(*u), c.port) << c.in;
  }
}

TEST(Port, ParsesDigitsInRangeAndKnowsTheSchemesDefaults) {
  // The range applies to the value and not to the length: "0065535" passes with its leading zeros.
  // The twenty-digit row exceeds even 64 bits, so it checks that overflow is rejected rather than
  // wrapped into range.
  const std::pair<const char*, std::optional<std::uint16_t>> parsed[] = {
      {"80", 80},
      {"1", 1},
      {"65535", 65535},
      {"0065535", 65535},
      {"0", std::nullopt},
      {"65536", std::nullopt},
      {"", std::nullopt},
      {"+80", std::nullopt},
      {"8o", std::nullopt},
      {" 80", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  for (const auto& [text, want] : parsed) EXPECT_EQ(parsePort(text), want) << text;

  const std::pair<const char*, std::uint16_t> defaults[] = {
      {"http", 80},      {"ws", 80}, {"https", 443}, {"wss", 443}, {"socks5", 1080},
      {"socks5h", 1080}, {"ftp", 0}, {"", 0},        {"HTTP", 0},  // schemes come lower case
  };
  for (const auto& [scheme, want] : defaults) EXPECT_EQ(defaultPort(scheme), want) << scheme;
}

// split reads an authority a parsed URL holds; parse reads one typed by a user, which must
// carry a port; join writes one back.
TEST(HostPort, SplitParseAndJoin) {
  struct Case {
    std::string in;
    std::string host;
    std::optional<std::string> port;                          // split
    std::optional<std::pair<std::string, std::string>> user;  // parse
  };
  using P = std::pair<std::string, std::string>;
  // The two readers differ on the same text. For "::1", split takes the digits after the last ":"
  // as port "1" and leaves ":" as host, while parse refuses the unbracketed colons. For "x:http",
  // split sees no port and keeps the whole text as host, while parse accepts "http". In "[a]b:1"
  // the brackets do not enclose the whole host, so split leaves them in.
  const Case cases[] = {
      {"x", "x", std::nullopt, std::nullopt},
      {"x:80", "x", "80", P{"x", "80"}},
      {"x:", "x", "", P{"x", ""}},
      {":80", "", "80", P{"", "80"}},
      {"[::1]:443", "::1", "443", P{"::1", "443"}},
      {"[::1]", "::1", std::nullopt, std::nullopt},
      {"[fe80::1%en0]:1", "fe80::1%en0", "1", P{"fe80::1%en0", "1"}},
      {"::1", ":", "1", std::nullopt},                     // an IPv6 address must be bracketed
      {"x:http", "x:http", std::nullopt, P{"x", "http"}},  // only digits make a URL's port
      {"[a]b:1", "[a]b", "1", std::nullopt},               // a bracket out of place
  };
  for (const auto& c : cases) {
    const HostPort split = HostPort::split(c.in);
    EXPECT_EQ(split.Host, c.host) << c.in;
    EXPECT_EQ(split.Port, c.port) << c.in;
    const auto parsed = HostPort::parse(c.in);
    // Agreement on presence is asserted first, so that a parsed value below guarantees that the
    // row's expected pair can be dereferenced.
    ASSERT_EQ(parsed.has_value(), c.user.has_value()) << c.in;
    if (parsed) {
      EXPECT_EQ(P(parsed->Host, *parsed->Port), *c.user) << c.in;
    }
  }
  EXPECT_EQ(HostPort::join("example.com", "80"), "example.com:80");
  EXPECT_EQ(HostPort::join("::1", "443"), "[::1]:443");
  // The ":" is written even when the port is empty, which keeps "host:" distinct from a host with
  // no port.
  EXPECT_EQ(HostPort::join("fe80::1%en0", ""), "[fe80::1%en0]:");
}

TEST(Redact, HidesOnlyThePassword) {
  struct Case {
    const char* in;
    const char* to_string;   // toStringRedacted(parse(in))
    const char* as_written;  // redactAsWritten(in)
  };
  const Case cases[] = {
      {"http://user:secret@x/p?q#f", "http://user:***@x/p?q#f", "http://user:***@x/p?q#f"},
      {"http://user:@x", "http://user:***@x", "http://user:***@x"},
      {"http://user@x/", "http://user@x/", "http://user@x/"},
      {"http://x/", "http://x/", "http://x/"},
      {"http://a%20b:p%40q@x/a b", "http://a b:***@x/a%20b", "http://a%20b:***@x/a b"},
      {"http://u:p:q@w@x/y@z?a@b", "http://u:***@x/y@z?a@b", "http://u:***@x/y@z?a@b"},
      {"//u:p@x", "//u:***@x", "//u:***@x"},
      {"http://x/?u:p@y", "http://x/?u:p@y", "http://x/?u:p@y"},
  };
  for (const auto& c : cases) {
    auto u = parse(c.in);
    ASSERT_TRUE(u) << c.in;
    EXPECT_EQ(toStringRedacted(*u), c.to_string) << c.in;
    EXPECT_EQ(redactAsWritten(c.in), c.as_written) << c.in;
    EXPECT_EQ(redactAsWritten(c.in, *u), c.as_written) << c.in;
  }
  EXPECT_EQ(redactAsWritten("http://u:p@x:y/"), "http://u:p@x:y/");  // unparsable: unchanged
}

TEST(Resolve, FollowsReferenceResolutionWithDotSegmentRemoval) {
  const char* base_text = "http://a/b/c/d;p?q";
  // A relative path replaces what follows the last "/" of the base path: "../g" on "/b/c/d;p"
  // gives "/b/c/../g", then "/b/g", and surplus ".." stops at the root. "?y" keeps the path and
  // replaces the query, and a bare "?" also counts as a query, so "q" is not inherited. Dot
  // segments are removed from the escaped path: "/a%2Fb/../c" drops the single segment "a%2Fb" and
  // gives "/c", where decoding first would give "/a/c".
  const std::pair<const char*, const char*> cases[] = {
      // The normal and abnormal examples of RFC 3986 section 5.4.
      {"g:h", "g:h"},
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q#s"},
      {"g#s", "http://a/b/c/g#s"},
      {"g?y#s", "http://a/b/c/g?y#s"},
      {";x", "http://a/b/c/;x"},
      {"g;x", "http://a/b/c/g;x"},
      {"g;x?y#s", "http://a/b/c/g;x?y#s"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"./", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../..", "http://a/"},
      {"../../", "http://a/"},
      {"../../g", "http://a/g"},
      {"../../../g", "http://a/g"},
      {"../../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"/../g", "http://a/g"},
      {"g.", "http://a/b/c/g."},
      {".g", "http://a/b/c/.g"},
      {"g..", "http://a/b/c/g.."},
      {"..g", "http://a/b/c/..g"},
      {"./../g", "http://a/b/g"},
      {"./g/.", "http://a/b/c/g/"},
      {"g/./h", "http://a/b/c/g/h"},
      {"g/../h", "http://a/b/c/h"},
      {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
      {"g;x=1/../y", "http://a/b/c/y"},
      {"g?y/./x", "http://a/b/c/g?y/./x"},
      {"g?y/../x", "http://a/b/c/g?y/../x"},
      {"g#s/./x", "http://a/b/c/g#s/./x"},
      {"g#s/../x", "http://a/b/c/g#s/../x"},
      {"http:g", "http:g"},
      // Beyond the RFC's list: dot segments of absolute references, escapes, user information.
      {"https://b/x/../y/./z", "https://b/y/z"},
      {"/a%2Fb/../c", "http://a/c"},
      {"//u:p@h/x", "http://u:p@h/x"},
      {"?", "http://a/b/c/d;p?"},
  };
  auto base = parse(base_text);
  ASSERT_TRUE(base);
  for (const auto& [ref, want] : cases) {
    auto r = resolve(*base, ref);
    ASSERT_TRUE(r) << ref << ": " << r.error().Text;
    EXPECT_EQ(toString(*r), want) << ref;
  }

  auto with_user = parse("http://u:p@a/b?q#f");
  ASSERT_TRUE(with_user);
  auto r = resolve(*with_user, "c");
  ASSERT_TRUE(r);
  // User information comes along with the base's host, while the base's query and fragment are
  // dropped once the reference has a path.
  EXPECT_EQ(toString(*r), "http://u:p@a/c");
  r = resolve(*with_user, "");
  ASSERT_TRUE(r);
  // An empty reference keeps both the query and the fragment of the base.
  EXPECT_EQ(toString(*r), "http://u:p@a/b?q#f");

  auto opaque = parse("mailto:a@b?x");
  ASSERT_TRUE(opaque);
  r = resolve(*opaque, "#f");
  ASSERT_TRUE(r);
  // An opaque base has no path to merge with, so a fragment-only reference keeps its opaque part
  // and query and just adds the fragment.
  EXPECT_EQ(toString(*r), "mailto:a@b?x#f");

  r = resolve(*base, "http://x:y/");
  ASSERT_FALSE(r);
  // A faulty reference fails with its own parse error, which quotes the reference and not the
  // base.
  EXPECT_EQ(r.error().Text, R"(parse "http://x:y/": invalid port ":y" after host)");
}

}  // namespace
}  // namespace larkspur::url
