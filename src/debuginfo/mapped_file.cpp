/*
 * Maps a regular file read-only and owns the mapping: open sets base_ and size_ together, moves
 * hand both over, and the destructor unmaps them; a null base_ means nothing is mapped.
 */
#include "debuginfo/mapped_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace larkspur::debuginfo {

MappedFile::MappedFile(MappedFile&& other) noexcept
    : base_(std::exchange(other.base_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  // The old mapping passes to `other`, whose destructor unmaps it.
  std::swap(base_, other.base_);
  std::swap(size_, other.size_);
  return *this;
}

MappedFile::~MappedFile() {
  if (base_ != nullptr) munmap(const_cast<std::uint8_t*>(base_), size_);  // NOLINT
}

bool MappedFile::open(const char* path) {
  // One mapping per object: a second open would overwrite base_ and leak the first.
  if (base_ != nullptr) return false;
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);  // NOLINT(cppcoreguidelines-pro-type-vararg)
  if (fd < 0) return false;
  struct stat st {};
  void* map = MAP_FAILED;
  // A FIFO or a device would block or never end: only regular files are read.
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    map = mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
  }
  ::close(fd);
  // A mapping outlives its closed descriptor; on failure base_ stays null.
  if (map == MAP_FAILED) return false;
  base_ = static_cast<const std::uint8_t*>(map);
  size_ = static_cast<std::size_t>(st.st_size);
  return true;
}

void MappedFile::release() const {
  if (base_ != nullptr) madvise(const_cast<std::uint8_t*>(base_), size_, MADV_DONTNEED);  // NOLINT
}

}  // namespace larkspur::debuginfo
