// Class-level new and delete that keep the freed blocks of one type for the next object of that
// type on the same thread: objects made and dropped once per event cost no allocator call. Also
// the one-per-thread holder that these and other per-thread caches keep their lists in.
#pragma once

#include <cstddef>
#include <new>
#include <utility>

namespace larkspur {

// One T for each thread, made at the thread's first use. Once the thread's T has been destroyed
// (while the thread ends), get() returns nullptr, so that what is given back later goes straight
// to the allocator instead.
template <class T>
class PerThread {
 public:
  static T* get() {
    if (gone()) return nullptr;
    thread_local Holder holder;
    return &holder.Value;
  }

 private:
  struct Holder {
    T Value;
    Holder() = default;
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;
    ~Holder() { gone() = true; }  // before Value goes, so that its own teardown sees it
  };
  // Trivially destructible, so it can still be read once the holder is gone.
  static bool& gone() {
    thread_local bool flag = false;
    return flag;
  }
};

// A bounded list of free blocks of one size, one list per thread. A block freed on another
// thread than the one that took it simply joins that thread's list.
template <std::size_t Size, std::size_t Keep>
class BlockCache {
 public:
  static void* take() {
    List* list = PerThread<List>::get();
    if (list == nullptr || list->Head == nullptr) return ::operator new(Size);
    Block* block = list->Head;
    list->Head = block->Next;
    --list->Count;
    return block;
  }

  static void give(void* p) {
    List* list = PerThread<List>::get();
    if (list == nullptr || list->Count >= Keep) {
      ::operator delete(p);
      return;
    }
    auto* block = static_cast<Block*>(p);
    block->Next = list->Head;
    list->Head = block;
    ++list->Count;
  }

 private:
  struct Block {
    Block* Next;
  };
  struct List {
    Block* Head = nullptr;
    std::size_t Count = 0;
    List() = default;
    List(const List&) = delete;
    List& operator=(const List&) = delete;
    ~List() {
      while (Head != nullptr) ::operator delete(std::exchange(Head, Head->Next));
    }
  };
};

// Derive T from Recycled<T> to give it the recycling new and delete. Under AddressSanitizer
// blocks are not kept, so a use after free is still reported.
template <class T, std::size_t Keep = 256>
struct Recycled {
  // Only the sized delete below, which tells a derived type's block from T's; an unsized one
  // would be chosen over it.
  static void* operator new(std::size_t size) {  // NOLINT(misc-new-delete-overloads)
    if (kRecycle && size == sizeof(T)) return BlockCache<sizeof(T), Keep>::take();
    return ::operator new(size);
  }
  static void operator delete(void* p, std::size_t size) {
    if (kRecycle && size == sizeof(T)) {
      BlockCache<sizeof(T), Keep>::give(p);
    } else {
      ::operator delete(p);
    }
  }

 private:
#if defined(__SANITIZE_ADDRESS__)
  static constexpr bool kRecycle = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  static constexpr bool kRecycle = false;
#else
  static constexpr bool kRecycle = true;
#endif
#else
  static constexpr bool kRecycle = true;
#endif
};

}  // namespace larkspur
