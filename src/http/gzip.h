// Undoing a gzip content coding as the body streams in.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <zlib.h>

#include "base/error.h"

namespace larkspur::http {

// Undoes gzip (only gzip: other codings are left as they came), several members in a row too.
class GzipDecoder {
 public:
  GzipDecoder();
  ~GzipDecoder();
  GzipDecoder(const GzipDecoder&) = delete;
  GzipDecoder& operator=(const GzipDecoder&) = delete;

  // Appends decoded bytes to out until it holds limit bytes; returns the error on corrupt input.
  std::optional<Error> feed(std::string_view in, std::string& out, std::size_t limit);
  // Whether the input seen so far ends at the end of a member.
  bool ended() const { return ended_; }

 private:
  z_stream z_{};
  bool ok_ = false;
  bool ended_ = false;
};

}  // namespace larkspur::http
