// A file mapped whole and read-only: only the pages read count towards resident memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "debuginfo/byte_cursor.h"

namespace larkspur::debuginfo {

class MappedFile {
 public:
  MappedFile() = default;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  // Views into the mapping stay valid across a move: the pages stay where they are.
  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  ~MappedFile();

  // Maps the file at `path`; false when it cannot be opened, is empty or is no regular file.
  bool open(const char* path);
  [[nodiscard]] Bytes bytes() const { return {base_, size_}; }

  // Drops the pages read from this process's memory. Each page fault maps the pages around it
  // too (64 KiB), so reading names scattered over megabytes would otherwise leave megabytes
  // resident; the file stays in the page cache, and a later read maps it again from there.
  void release() const;

 private:
  const std::uint8_t* base_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace larkspur::debuginfo
