// What the HTTP/2 core and its session share: one request as a stream carries it, and what the
// stream reports back. No I/O and no loop here, so the core compiles without its driver.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/headers.h"

namespace larkspur::http {

// One request as HTTP/2 carries it; field names already in lower case.
struct H2Request {
  std::string Method;
  std::string Scheme;
  std::string Authority;
  std::string Path;
  HeaderFields Fields;
  std::string_view Body;  // must stay valid until the stream ends
};

// What one stream reports, in this order: a head, data, then done; or an error at any point.
// Nothing after done or error, nor once the stream is cancelled.
class H2Listener {
 public:
  virtual ~H2Listener() = default;
  virtual void onH2Head(int status, HeaderFields fields) = 0;  // the final head (1xx are skipped)
  virtual void onH2Data(std::string_view bytes) = 0;
  virtual void onH2Done() = 0;
  // `retryable`: the server did not process the stream (REFUSED_STREAM, or above a GOAWAY's last
  // stream id), so it may be sent again on another connection.
  virtual void onH2Error(Error error, bool retryable) = 0;
};

}  // namespace larkspur::http
