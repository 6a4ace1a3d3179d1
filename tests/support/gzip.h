// gzip-compresses a text, for tests of servers that answer with a gzip-encoded body.
#pragma once

#include <string>
#include <string_view>

#include <zlib.h>

namespace larkspur::testsupport {

// `header`, when given, fills the optional fields of the member's header (name, comment, extra).
inline std::string gzipped(std::string_view plain, gz_header* header = nullptr) {
  z_stream z{};
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  if (header != nullptr) deflateSetHeader(&z, header);
  std::string out(plain.size() + 128, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
  z.avail_in = static_cast<uInt>(plain.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

}  // namespace larkspur::testsupport
