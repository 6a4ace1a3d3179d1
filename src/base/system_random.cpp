/*
 * Loops over getrandom(2), advancing by the count each call returns; an empty span yields 0
 * without a call.
 */
#include "base/system_random.h"

#include <cerrno>

#include <sys/random.h>

namespace larkspur {

int systemRandom(std::span<std::byte> out) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    const ssize_t n = ::getrandom(out.data() + filled, out.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    filled += static_cast<std::size_t>(n);
  }
  return 0;
}

}  // namespace larkspur
