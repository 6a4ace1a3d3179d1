// The redirect policy without I/O: given a response to one request of a chain, the next request
// of that chain, or nothing when the response is final.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "base/result.h"
#include "http/request.h"

namespace larkspur::http {

inline constexpr int kMaxRedirects = 10;

// One request's way through its redirects.
struct Chain {
  Request First;                          // the request as the caller built it
  std::unique_ptr<Request> Redirected{};  // the request last sent, once a redirect was followed
  int Redirects = 0;
  bool StripSensitive = false;  // set once the chain left the first host and its subdomains

  const Request& current() const { return Redirected ? *Redirected : First; }
};

// Starts a chain at request r, moved into it; no copy of it is made until a redirect is followed.
Chain startChain(Request&& r);

// Whether a status with a non-empty Location leads to a follow-up request.
bool isRedirect(int status);

// Advances the chain after a response with status and (first) Location value. Returns false
// when the response is final, true when chain.current() is now the follow-up request. Errors (full
// client texts):
// `<Op> "<url>": failed to parse Location header "<loc>": <reason>` and
// `<Op> "<loc>": stopped after 10 redirects`.
Result<bool> followRedirect(Chain& chain, int status, std::string_view location);

}  // namespace larkspur::http
