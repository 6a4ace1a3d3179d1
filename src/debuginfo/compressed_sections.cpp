/*
 * Replaces the views of compressed sections by views of inflated copies. The copies belong to the
 * caller's storage, which must outlive those views.
 */
#include "debuginfo/compressed_sections.h"

#include <elf.h>
#include <zlib.h>

namespace larkspur::debuginfo {
namespace {

constexpr std::uint64_t kMaxInflated = 1ULL << 30U;
constexpr std::uint64_t kMaxRatio = 1032;  // deflate's most: 258 bytes from 2 bits

std::vector<std::uint8_t> inflateSection(Bytes section) {
  Cursor cursor(section);
  const std::uint64_t type = cursor.fixed(4);
  cursor.skip(4);  // reserved
  const std::uint64_t size = cursor.fixed(8);
  cursor.skip(8);  // alignment
  // The claimed size is checked before anything is allocated for it: with 100 bytes left, 103200
  // passes (103200 / 1032 = 100) and 104232 does not.
  if (!cursor.ok() || type != ELFCOMPRESS_ZLIB || size == 0 || size > kMaxInflated ||
      size / kMaxRatio > cursor.left()) {
    return {};
  }
  std::vector<std::uint8_t> out(static_cast<std::size_t>(size));
  uLongf produced = out.size();
  const Bytes deflated = section.subspan(cursor.at());
  if (uncompress(out.data(), &produced, deflated.data(), deflated.size()) != Z_OK ||
      produced != out.size()) {
    return {};
  }
  return out;
}

}  // namespace

void inflateSections(ElfSections& sections, std::deque<std::vector<std::uint8_t>>& storage) {
  for (const auto& [name, bytes] : sections.Compressed) {
    Bytes* target = sections.named(name);
    if (target == nullptr) continue;
    // A deque leaves its elements in place as it grows, so the views set in earlier rounds stay
    // valid.
    storage.push_back(inflateSection(bytes));
    *target = storage.back();
  }
  sections.Compressed.clear();
}

}  // namespace larkspur::debuginfo
