/*
 * Inflates a gzip body piece by piece through one zlib stream kept between feed() calls, appending
 * to the caller's string up to a limit.
 */
#include "http/gzip.h"

#include <algorithm>
#include <array>

namespace larkspur::http {

// Adding 16 makes zlib accept only gzip framing.
GzipDecoder::GzipDecoder() { ok_ = inflateInit2(&z_, 16 + MAX_WBITS) == Z_OK; }

GzipDecoder::~GzipDecoder() { inflateEnd(&z_); }

std::optional<Error> GzipDecoder::feed(std::string_view in, std::string& out, std::size_t limit) {
  if (!ok_) return Error{"gzip: cannot start decoder"};
  z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z_.avail_in = static_cast<uInt>(in.size());
  std::array<char, 16384> buffer{};
  while (z_.avail_in > 0 && out.size() < limit) {
    // The reset waits for further input, so ended() stays true when the body stops exactly at a
    // member's end.
    if (ended_) {
      inflateReset(&z_);
      ended_ = false;
    }
    z_.next_out = reinterpret_cast<Bytef*>(buffer.data());
    z_.avail_out = static_cast<uInt>(buffer.size());
    const int rc = inflate(&z_, Z_NO_FLUSH);
    const std::size_t produced = buffer.size() - z_.avail_out;
    // Appending before rc is checked keeps text decoded ahead of a bad CRC; with limit 10 and 16
    // bytes produced, 10 go in.
    out.append(buffer.data(), std::min(produced, limit - out.size()));
    if (rc == Z_STREAM_END) {
      ended_ = true;
    } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
      return Error{"gzip: invalid data"};
    } else if (rc == Z_BUF_ERROR && produced == 0) {
      break;
    }
  }
  return std::nullopt;
}

}  // namespace larkspur::http
