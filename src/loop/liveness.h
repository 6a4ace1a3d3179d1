// Liveness: lets work queued on the loop (deferred work, callbacks of other objects) tell whether
// the object it names still exists, without owning it. Loop thread only.
#pragma once

#include <cstdint>

namespace larkspur::loop {

// A member of an object whose callbacks may outlive it. Work that names the object captures a
// token and runs only while the token is alive; the object's destruction kills every token at
// once. One small block shared by the Liveness and its tokens, counted without atomics: tokens
// are made, copied and dropped on the loop thread only.
class Liveness {
 private:
  struct Block {
    std::uint32_t Refs = 1;  // the Liveness itself and each token
    bool Alive = true;
  };

 public:
  class Token {
   public:
    Token() = default;  // never alive
    Token(const Token& other) : block_(other.block_) { retain(); }
    Token(Token&& other) noexcept : block_(other.block_) { other.block_ = nullptr; }
    Token& operator=(const Token& other) {
      if (this != &other) {
        Token copy(other);
        swap(copy);
      }
      return *this;
    }
    Token& operator=(Token&& other) noexcept {
      Token moved(static_cast<Token&&>(other));
      swap(moved);
      return *this;
    }
    ~Token() { release(block_); }

    bool alive() const { return block_ != nullptr && block_->Alive; }
    explicit operator bool() const { return alive(); }

   private:
    friend class Liveness;
    explicit Token(Block* block) : block_(block) { retain(); }
    void retain() const {
      if (block_ != nullptr) ++block_->Refs;
    }
    void swap(Token& other) noexcept {
      Block* held = block_;
      block_ = other.block_;
      other.block_ = held;
    }

    Block* block_ = nullptr;
  };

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

  // The block is made at the first call, so an object that never hands out a token pays nothing.
  Token token() const {
    if (block_ == nullptr) block_ = new Block;  // NOLINT(cppcoreguidelines-owning-memory)
    return Token(block_);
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
