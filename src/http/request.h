// Request assembly without I/O: header names, validity checks, and the exact bytes (HTTP/1.1) or
// fields (HTTP/2) that go on the wire.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/header_name.h"
#include "base/headers.h"
#include "base/result.h"
#include "http/header.h"
#include "url/url.h"

namespace larkspur::http {

// A header whose name and value are constants of the program: sent as if it were in the header
// set, in its place by name, instead of any entry of the same name there; copied with the
// request at no cost. Only for a header that the client itself does not read (not Host,
// User-Agent, Content-Length, Connection, Authorization and the like).
struct FixedHeader {
  std::string_view Name;  // canonical; empty: none
  std::string_view Value;
};

// One request as the caller wants it sent.
struct Request {
  std::string Method;  // as given, letter case kept; "" sends "GET"
  url::Url Url;        // parsed, with an empty port after ":" already dropped
  HeaderSet Headers;   // canonical names
  FixedHeader Fixed;   // joins Headers on the wire
  std::string Body;    // sent with its length; an absent body is an empty one
};

// The canonical form of a header name: upper case at the start and after each "-", lower case
// elsewhere. A name with a blank or any byte not allowed in a header name is returned unchanged.
std::string canonicalHeaderKey(std::string_view name);

// Whether a header value is acceptable: no control byte other than horizontal tab, and no DEL.
using larkspur::validHeaderValue;

// Builds a request from method, URL text and body. Errors: `net/http: invalid method "<m>"`, or
// the URL parser's `parse "<url>": <reason>`.
Result<Request> newRequest(std::string_view method, std::string_view url_text, std::string body);
// The same for a URL parsed already (by the other form, without a query or fragment), with query
// put in as its raw query; only the method can be refused.
Result<Request> newRequest(std::string_view method, const url::Url& target, std::string_view query,
                           std::string body);

// Appends a value under the canonical form of name.
void addHeader(HeaderSet& header, std::string_view name, std::string_view value);

// The operation word of error texts: the method's first byte as given, the rest in lower case;
// "Get" for an empty method.
std::string operationName(std::string_view method);

// The client's error text: `<Op> "<url>": <cause>`; the URL text is quoted as given.
Error requestError(std::string_view method, std::string_view url_text, std::string_view cause);

// The value of the Host line: host[:port] of the URL, an IPv6 zone removed.
std::string hostHeader(const url::Url& u);

// Whether every header name is a token and every value acceptable; the cause otherwise.
Result<void> checkHeaderBytes(const HeaderSet& headers);

// Whether the request may be sent at all: header names and values valid (not walked again for a
// set marked checked()), scheme http or https, a host present. Returns the cause (without the
// operation and URL prefix) otherwise.
Result<void> checkSendable(const Request& r);

// Refuses connection-specific headers that HTTP/2 cannot carry. Cause texts begin
// "http2: invalid".
Result<void> checkHttp2(const Request& r);

// What the request head depends on besides the request.
struct HeadOptions {
  std::string_view DefaultUserAgent;    // sent when the request has no User-Agent
  bool AbsoluteTarget = false;          // plain http through an http proxy: the full URL
  std::string_view ProxyAuthorization;  // "Basic ...", for an absolute target; empty: none
};

// An HTTP/1.1 request head and what sending it implies.
struct RequestHead {
  std::string Bytes;             // request line, header lines, empty line
  bool SendBody = false;         // the body follows the head (never for HEAD, never empty)
  bool HeadMethod = false;       // the answer has no body, whatever it announces
  bool AddedGzip = false;        // we asked for gzip, so we undo it
  bool CloseConnection = false;  // the caller's Connection header holds "close"
  bool ExpectContinue = false;   // "Expect: 100-continue" with a body: wait before sending it
};

// Writes the head of a request that passed checkSendable() into out, reusing its buffer.
void buildRequestHead(const Request& r, const HeadOptions& options, RequestHead& out);

// The header fields of a request over HTTP/2 (without the pseudo-fields): lower-case names, the
// connection-specific headers left out, a TE header only as "te: trailers" (when one of its
// elements is "trailers"), otherwise the same fields as over HTTP/1.1. Sets added_gzip when the
// list asks for gzip on our own account.
HeaderFields http2Fields(const Request& r, std::string_view default_user_agent, bool& added_gzip);

}  // namespace larkspur::http
