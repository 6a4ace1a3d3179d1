// What waits for a connection from the pool. Declared apart from the pool, so that its rules
// (PoolPolicy) can name waiters without the drivers that serve them.
#pragma once

#include "base/error.h"

namespace larkspur::http {

class H1Connection;
class H2Session;

// Waits for a connection. Exactly one of the calls comes, once; it may come inside acquire().
class ConnectionWaiter {
 public:
  virtual ~ConnectionWaiter() = default;
  virtual void onH1(H1Connection& connection) = 0;  // start the exchange on it now
  virtual void onH2(H2Session& session) = 0;        // submit the stream on it now
  virtual void onDialFailed(Error error) = 0;
};

}  // namespace larkspur::http
