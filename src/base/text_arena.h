// Text (and small arrays) kept in a few large blocks instead of one buffer each: what is kept stays
// where it is until the arena goes (moving the arena moves nothing), so views of it stay valid.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <new>
#include <string_view>
#include <type_traits>
#include <utility>

namespace larkspur {

class TextArena {
 public:
  TextArena() = default;
  TextArena(const TextArena&) = delete;
  TextArena& operator=(const TextArena&) = delete;
  TextArena(TextArena&& other) noexcept : head_(std::exchange(other.head_, nullptr)) {}
  TextArena& operator=(TextArena&& other) noexcept {
    if (this != &other) {
      release();
      head_ = std::exchange(other.head_, nullptr);
    }
    return *this;
  }
  ~TextArena() { release(); }

  // Makes sure that the next `bytes` bytes kept fit in the block at hand.
  void reserve(std::size_t bytes) {
    if (head_ == nullptr || head_->Size - head_->Used < bytes) grow(bytes);
  }

  // Room for `bytes` bytes that stays where it is; never null, even for 0 bytes.
  char* room(std::size_t bytes) {
    reserve(bytes);
    char* at = head_->data() + head_->Used;
    head_->Used += bytes;
    return at;
  }

  // Room for n objects of a trivially copyable T, aligned for T, that stays where it is. Takes a
  // new block only when the aligned room does not fit in the one at hand (a new block starts
  // aligned), so that lists placed first in a block reserved for them fill it exactly.
  template <class T>
  T* place(std::size_t n) {
    static_assert(std::is_trivially_copyable_v<T> && alignof(T) <= alignof(std::max_align_t));
    const std::size_t bytes = n * sizeof(T);
    std::size_t at = head_ == nullptr ? 0 : (head_->Used + alignof(T) - 1) & ~(alignof(T) - 1);
    if (head_ == nullptr || head_->Size < at || head_->Size - at < bytes) {
      grow(bytes);
      at = 0;
    }
    head_->Used = at + bytes;
    return reinterpret_cast<T*>(head_->data() + at);
  }

  // A copy of text that lives as long as the arena.
  std::string_view keep(std::string_view text) {
    if (text.empty()) return {};
    char* at = room(text.size());
    std::memcpy(at, text.data(), text.size());
    return {at, text.size()};
  }

 private:
  struct alignas(std::max_align_t) Block {
    Block* Next;
    std::size_t Size;
    std::size_t Used;
    char* data() { return reinterpret_cast<char*>(this + 1); }
  };
  static constexpr std::size_t kFirst = 256;

  void grow(std::size_t bytes) {
    const std::size_t size =
        std::max(bytes, head_ == nullptr ? kFirst : std::max(kFirst, head_->Size * 2));
    auto* block = static_cast<Block*>(::operator new(sizeof(Block) + size));
    block->Next = head_;
    block->Size = size;
    block->Used = 0;
    head_ = block;
  }

  void release() {
    while (head_ != nullptr) {
      Block* next = head_->Next;
      ::operator delete(head_);
      head_ = next;
    }
  }

  Block* head_ = nullptr;
};

}  // namespace larkspur
