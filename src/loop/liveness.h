// Liveness: lets work queued on the loop (deferred work, callbacks of other objects) tell whether
// the object it names still exists, without owning it. Loop thread only.
#pragma once

#include <cstdint>
#include <utility>

namespace larkspur::loop {

// A member of an object whose callbacks may outlive it. Work that names the object is wrapped
// with bind(), the one way to hand it to the loop (defer, nextTurn) or to another object's
// callback: the wrapped work runs only while the object lives. The object's destruction makes
// every wrapper a no-op at once. One small block is shared by the Liveness and its wrappers,
// counted without atomics: they are made, copied and dropped on the loop thread only.
class Liveness {
 private:
  struct Block {
    std::uint32_t Refs = 1;  // the Liveness itself and each token
    bool Alive = true;
  };

  // A counted reference to the block, held by each wrapper.
  class Token {
   public:
    explicit Token(Block* block) : block_(block) { ++block_->Refs; }
    Token(const Token& other) : block_(other.block_) { retain(); }
    Token(Token&& other) noexcept : block_(other.block_) { other.block_ = nullptr; }
    Token& operator=(const Token&) = delete;
    Token& operator=(Token&&) = delete;
    ~Token() { release(block_); }

    explicit operator bool() const { return block_ != nullptr && block_->Alive; }

   private:
    void retain() const {
      if (block_ != nullptr) ++block_->Refs;
    }

    Block* block_ = nullptr;
  };

 public:
  Liveness() = default;
  ~Liveness() {
    if (block_ == nullptr) return;
    block_->Alive = false;
    release(block_);
  }
  Liveness(const Liveness&) = delete;
  Liveness& operator=(const Liveness&) = delete;
  Liveness(Liveness&&) = delete;
  Liveness& operator=(Liveness&&) = delete;

  // `fn` wrapped so that it runs, with whatever arguments the wrapper is called with, only while
  // this Liveness exists; afterwards calling the wrapper does nothing. The block is made at the
  // first call, so an object that never binds work pays nothing.
  template <class Fn>
  auto bind(Fn fn) const {
    if (block_ == nullptr) block_ = new Block;  // NOLINT(cppcoreguidelines-owning-memory)
    return [alive = Token(block_), fn = std::move(fn)](auto&&... args) mutable {
      if (alive) fn(std::forward<decltype(args)>(args)...);
    };
  }

 private:
  static void release(Block* block) {
    if (block != nullptr && --block->Refs == 0) {
      delete block;  // NOLINT(cppcoreguidelines-owning-memory): shared by counted references
    }
  }

  mutable Block* block_ = nullptr;
};

}  // namespace larkspur::loop
