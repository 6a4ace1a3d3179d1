/*
 * Inflates an xz stream held in memory into a buffer that doubles as it fills, up to `limit`, and
 * returns bytes only when the stream reached its end.
 */
#include "debuginfo/mini_debug_info.h"

#include <algorithm>

#include <lzma.h>

namespace larkspur::debuginfo {

std::vector<std::uint8_t> decompressXz(Bytes compressed, std::size_t limit) {
  lzma_stream stream = LZMA_STREAM_INIT;
  // The decoder's own memory is bounded too: xz's default presets need well under this.
  constexpr std::uint64_t kDecoderMemory = 64ULL << 20U;
  if (lzma_stream_decoder(&stream, kDecoderMemory, 0) != LZMA_OK) return {};
  std::vector<std::uint8_t> out(std::min<std::size_t>(limit, 64U << 10U));
  stream.next_in = compressed.data();
  stream.avail_in = compressed.size();
  stream.next_out = out.data();
  stream.avail_out = out.size();
  lzma_ret status = LZMA_OK;
  while (status == LZMA_OK) {
    if (stream.avail_out == 0) {
      if (out.size() >= limit) break;
      const std::size_t used = out.size();
      out.resize(std::min(limit, used * 2));
      // resize may move the buffer, so the write position is taken anew; growing 64 KiB to 128
      // leaves 64 free.
      stream.next_out =
          out.data() + used;  // NOLINT(cppcoreguidelines-pro-bounds-pointer-arithmetic)
      stream.avail_out = out.size() - used;
    }
    status = lzma_code(&stream, LZMA_FINISH);
  }
  const std::size_t produced = out.size() - stream.avail_out;
  lzma_end(&stream);
  // Stopping at `limit` leaves LZMA_OK here, so partial output is dropped like a damaged stream's.
  if (status != LZMA_STREAM_END) return {};
  out.resize(produced);
  return out;
}

}  // namespace larkspur::debuginfo
