// Liveness: lets work queued on the loop (deferred work, callbacks of other objects) tell whether
// the object it names still exists, without owning it. Loop thread only.
#pragma once

#include <cstdint>
#include <utility>

namespace larkspur::loop {

// A member of an object whose callbacks may outlive it. Work that names the object is handed to
// the loop as EventLoop::defer(liveness_, fn), or wrapped with bind() for nextTurn() and for
// another object's callback: either way it runs only while the object lives, and the object's
// destruction turns all of it into no-ops at once. One small block is shared by the Liveness and
// the work bound to it, counted without atomics: loop thread only.
class EventLoop;

class Liveness {
 private:
  struct Block {
    std::uint32_t Refs = 1;  // the Liveness itself and each token
    bool Alive = true;
  };

  // A counted reference to the block, held by each piece of bound work; an empty one (made
  // without a block) stands for work bound to nothing.
  class Token {
   public:
    Token() = default;
    explicit Token(Block* block) : block_(block) { ++block_->Refs; }
    Token(const Token& other) : block_(other.block_) { retain(); }
    Token(Token&& other) noexcept : block_(other.block_) { other.block_ = nullptr; }
    Token& operator=(const Token&) = delete;
    Token& operator=(Token&&) = delete;
    ~Token() { release(block_); }

    explicit operator bool() const { return block_ != nullptr && block_->Alive; }
    // Bound to an object that is gone.
    bool dead() const { return block_ != nullptr && !block_->Alive; }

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
  // first binding, so an object that never binds work pays nothing.
  template <class Fn>
  class Bound;

  template <class Fn>
  Bound<Fn> bind(Fn fn) const {
    return Bound<Fn>(token(), std::move(fn));
  }

 private:
  friend class EventLoop;  // keeps the token beside deferred work, outside its std::function

  Token token() const {
    if (block_ == nullptr) block_ = new Block;  // NOLINT(cppcoreguidelines-owning-memory)
    return Token(block_);
  }

  static void release(Block* block) {
    if (block != nullptr && --block->Refs == 0) {
      delete block;  // NOLINT(cppcoreguidelines-owning-memory): shared by counted references
    }
  }

  mutable Block* block_ = nullptr;
};

// What bind() returns. A class of its own rather than a generic lambda: the frames of a stack
// trace name it (the C++ runtime's demangler cannot read a generic lambda's parameter pack), and
// the trace leaves it out as call machinery.
template <class Fn>
class Liveness::Bound {
 public:
  Bound(Token alive, Fn fn) : alive_(std::move(alive)), fn_(std::move(fn)) {}

  template <class... Args>
  void operator()(Args&&... args) {
    if (alive_) fn_(std::forward<Args>(args)...);
  }

 private:
  Token alive_;
  Fn fn_;
};

}  // namespace larkspur::loop
