// Random bytes from the operating system's secure source (getrandom(2)).
#pragma once

#include <cstddef>
#include <span>

namespace larkspur {

// Fills `out` from getrandom(2), resuming after interrupted or short reads. Returns 0, or the
// errno of the call that failed.
int systemRandom(std::span<std::byte> out);

}  // namespace larkspur
