// Header name -> values kept sorted by name in one vector, with every name and value held in one
// arena of the set's own (with the lists themselves): an event's headers and a request's header
// set are filled once, walked once and handed on, and this costs one buffer, or a few for a set
// that grows, however many names and values there are.
// What differs between the two is what equal names do (SameName) and whether a name may stand
// without a list (Nullable).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/header_name.h"
#include "base/headers.h"
#include "base/text_arena.h"

namespace larkspur {

// The values of one name, as views of the set's text; valid until the set changes or goes.
class ValueList {
 public:
  ValueList() = default;
  ValueList(const std::string_view* first, std::size_t count) : first_(first), count_(count) {}

  const std::string_view* begin() const { return first_; }
  const std::string_view* end() const { return first_ + count_; }
  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  std::string_view operator[](std::size_t i) const { return first_[i]; }

  friend bool operator==(ValueList a, ValueList b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }
  friend bool operator==(ValueList a, const std::vector<std::string>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  const std::string_view* first_ = nullptr;
  std::size_t count_ = 0;
};

// A list of trivially copyable items whose buffer is taken from an arena: growing leaves the old
// buffer where it was, to go with the arena. The arena is passed to every call that may grow it.
template <class T>
class ArenaList {
 public:
  T* begin() { return data_; }
  T* end() { return data_ + size_; }
  const T* begin() const { return data_; }
  const T* end() const { return data_ + size_; }
  T* data() { return data_; }
  const T* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  T& operator[](std::size_t i) { return data_[i]; }
  const T& operator[](std::size_t i) const { return data_[i]; }
  T& back() { return data_[size_ - 1]; }

  void reserve(TextArena& arena, std::size_t n) {
    if (n <= capacity_) return;
    T* grown = arena.place<T>(n);
    if (size_ > 0) std::memcpy(grown, data_, size_ * sizeof(T));
    data_ = grown;
    capacity_ = n;
  }
  void pushBack(TextArena& arena, const T& item) {
    constexpr std::size_t kFirst = 8;
    if (size_ == capacity_) reserve(arena, std::max(kFirst, 2 * capacity_));
    data_[size_++] = item;
  }
  T* insert(TextArena& arena, const T* at, const T& item) {
    const auto i = static_cast<std::size_t>(at - data_);
    pushBack(arena, item);
    std::rotate(data_ + i, data_ + size_ - 1, data_ + size_);
    return data_ + i;
  }
  void erase(const T* at) {
    const auto i = static_cast<std::size_t>(at - data_);
    std::copy(data_ + i + 1, data_ + size_, data_ + i);
    --size_;
  }
  template <class Pred>
  void eraseIf(Pred pred) {
    size_ = static_cast<std::size_t>(std::remove_if(data_, data_ + size_, pred) - data_);
  }
  void shrink(std::size_t n) { size_ = std::min(size_, n); }
  // Forgets the buffer, which stays with the arena it came from.
  void reset() {
    data_ = nullptr;
    size_ = 0;
    capacity_ = 0;
  }

 private:
  T* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// One name of a set and where its values stand in the set's list of values.
struct HeaderSlot {
  std::string_view Name;
  std::uint32_t First = 0;
  std::uint32_t Count = 0;
  bool Null = false;
};

enum class SameName {
  JoinValues,  // the values of equal names add up, in the order they came
  LastWins,    // of equal names the last one added stands alone
};

template <SameName Rule, bool Nullable>
class SortedHeaders {
 public:
  // A name's values: with Nullable, nullopt stands for a name given without a list.
  using NameValues = std::conditional_t<Nullable, std::optional<ValueList>, ValueList>;
  struct Entry {
    std::string_view Name;
    NameValues Values;
  };
  // A name and its values as written in code (tests, tools); equal names follow the rule.
  struct Init {
    std::string_view Name;
    std::vector<std::string> Values;
  };

  class Iterator {
   public:
    Iterator() = default;
    Iterator(const SortedHeaders* set, std::size_t at) : set_(set), at_(at) {}
    Entry operator*() const { return set_->entry(at_); }
    struct Arrow {
      Entry Held;
      const Entry* operator->() const { return &Held; }
    };
    Arrow operator->() const { return {**this}; }
    Iterator& operator++() {
      ++at_;
      return *this;
    }
    Iterator operator++(int) { return {set_, at_++}; }
    friend bool operator==(const Iterator& a, const Iterator& b) { return a.at_ == b.at_; }
    std::size_t index() const { return at_; }

   private:
    const SortedHeaders* set_ = nullptr;
    std::size_t at_ = 0;
  };

  SortedHeaders() = default;
  SortedHeaders(std::initializer_list<Init> entries) {
    for (const auto& [name, values] : entries) {
      appendEntry(keep(name), false);
      for (const auto& value : values) appendValue(keep(value));
    }
    settle();
  }
  // From the map form, which tests and tools write out.
  SortedHeaders(const HeaderMap& map)  // NOLINT(google-explicit-constructor): a map is headers
      requires Nullable {
    for (const auto& [name, values] : map) {
      appendEntry(keep(name), !values);
      if (values) {
        for (const auto& value : *values) appendValue(keep(value));
      }
    }
    settle();
  }
  // Takes over another set's text and lists without copying them; names given without a list or
  // with an empty one are left out.
  template <SameName OtherRule, bool OtherNullable>
  explicit SortedHeaders(SortedHeaders<OtherRule, OtherNullable>&& other)
      : text_(std::move(other.text_)),
        slots_(other.slots_),
        values_(other.values_),
        checked_(other.checked_) {
    other.clear();
    slots_.eraseIf([](const Slot& slot) { return slot.Null || slot.Count == 0; });
    settle();
  }

  SortedHeaders(const SortedHeaders& other) { copyFrom(other); }
  SortedHeaders& operator=(const SortedHeaders& other) {
    if (this != &other) {
      clear();
      copyFrom(other);
    }
    return *this;
  }
  SortedHeaders(SortedHeaders&& other) noexcept
      : text_(std::move(other.text_)),
        slots_(other.slots_),
        values_(other.values_),
        checked_(other.checked_) {
    other.clear();
  }
  SortedHeaders& operator=(SortedHeaders&& other) noexcept {
    if (this != &other) {
      text_ = std::move(other.text_);
      slots_ = other.slots_;
      values_ = other.values_;
      checked_ = other.checked_;
      other.clear();
    }
    return *this;
  }
  ~SortedHeaders() = default;

  Iterator begin() const { return {this, 0}; }
  Iterator end() const { return {this, slots_.size()}; }
  std::size_t size() const { return slots_.size(); }
  bool empty() const { return slots_.empty(); }

  Iterator find(std::string_view name) const {
    const auto at =
        std::lower_bound(slots_.begin(), slots_.end(), name,
                         [](const Slot& slot, std::string_view n) { return slot.Name < n; });
    if (at == slots_.end() || at->Name != name) return end();
    return {this, static_cast<std::size_t>(at - slots_.begin())};
  }
  bool contains(std::string_view name) const { return find(name) != end(); }
  // Throws std::out_of_range when there is no such name.
  NameValues at(std::string_view name) const {
    const auto it = find(name);
    if (it == end()) throw std::out_of_range("SortedHeaders::at");
    return entry(it.index()).Values;
  }

  // Removes the name with its values; returns how many names went (0 or 1).
  std::size_t erase(std::string_view name) {
    const auto it = find(name);
    if (it == end()) return 0;
    slots_.erase(slots_.begin() + it.index());
    return 1;
  }

  // Adds value (copied) under name, after the name's values so far.
  void add(std::string_view name, std::string_view value) {
    Slot& slot = slotFor(name);
    const std::string_view kept = keep(value);
    if (slot.First + slot.Count != values_.size()) {
      // Its values move to the back, where the new one can join them.
      const auto first = static_cast<std::uint32_t>(values_.size());
      values_.reserve(text_, values_.size() + slot.Count + 1);
      for (std::uint32_t i = 0; i < slot.Count; ++i) {
        values_.pushBack(text_, values_[slot.First + i]);
      }
      slot.First = first;
    }
    values_.pushBack(text_, kept);
    ++slot.Count;
    slot.Null = false;
    checked_ = false;
  }
  // Puts values (copied) in place of the name's values.
  void set(std::string_view name, std::initializer_list<std::string_view> values) {
    Slot& slot = slotFor(name);
    slot.First = static_cast<std::uint32_t>(values_.size());
    slot.Count = static_cast<std::uint32_t>(values.size());
    slot.Null = false;
    for (const auto value : values) values_.pushBack(text_, keep(value));
    checked_ = false;
  }

  // Filling many names at once while reading them: keep() each text, appendEntry() each name
  // and appendValue() its values, then settle(), which restores the order and applies the rule
  // for equal names. Between the first append and settle() only these may be called.
  std::string_view keep(std::string_view text) { return text_.keep(text); }
  TextArena& text() { return text_; }
  std::size_t valueCount() const { return values_.size(); }
  void reserve(std::size_t names, std::size_t values) {
    slots_.reserve(text_, names);
    values_.reserve(text_, values);
  }
  void appendEntry(std::string_view kept_name, bool null) {
    slots_.pushBack(text_, Slot{kept_name, static_cast<std::uint32_t>(values_.size()), 0, null});
  }
  void appendValue(std::string_view kept_value) {
    values_.pushBack(text_, kept_value);
    ++slots_.back().Count;
  }
  void settle() {
    const auto before = [](const Slot& a, const Slot& b) { return a.Name < b.Name; };
    // Senders usually write names in order already: then nothing moves.
    if (std::adjacent_find(slots_.begin(), slots_.end(), [](const Slot& a, const Slot& b) {
          return a.Name >= b.Name;
        }) == slots_.end()) {
      return;
    }
    // Stable, so that of equal names the later added stays behind the earlier; by insertion
    // for the usual handful, which takes no buffer.
    constexpr std::size_t kInsertionSortUpTo = 32;
    if (slots_.size() <= kInsertionSortUpTo) {
      for (std::size_t i = 1; i < slots_.size(); ++i) {
        for (std::size_t j = i; j > 0 && before(slots_[j], slots_[j - 1]); --j) {
          std::swap(slots_[j], slots_[j - 1]);
        }
      }
    } else {
      std::stable_sort(slots_.begin(), slots_.end(), before);
    }
    if constexpr (Rule == SameName::LastWins) {
      std::size_t out = 0;
      for (std::size_t i = 0; i < slots_.size(); ++i) {
        if (i + 1 < slots_.size() && slots_[i + 1].Name == slots_[i].Name) continue;
        slots_[out++] = slots_[i];
      }
      slots_.shrink(out);
    } else {
      joinEqualNames();
    }
  }

  // Whether every name is a token and no value holds a byte a request cannot carry, as found by
  // whoever filled the set; any later change that adds text clears it.
  bool checked() const { return checked_; }
  void markChecked(bool checked) { checked_ = checked; }

  // Puts every name into canonical form where it stands (HeaderName's rule); call settle()
  // afterwards, since names that change may change places or meet.
  void canonicalizeNames() {
    for (auto& slot : slots_) {
      // The names are this set's own text, so they may be written over.
      canonicalizeHeaderName(const_cast<char*>(slot.Name.data()), slot.Name.size());
    }
  }

  HeaderMap toMap() const requires Nullable {
    HeaderMap map;
    for (const auto& [name, values] : *this) {
      HeaderValues copy;
      if (values) copy.emplace(values->begin(), values->end());
      map.insert_or_assign(std::string(name), std::move(copy));
    }
    return map;
  }

  friend bool operator==(const SortedHeaders& a, const SortedHeaders& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      const Entry x = a.entry(i);
      const Entry y = b.entry(i);
      if (x.Name != y.Name || x.Values != y.Values) return false;
    }
    return true;
  }

 private:
  template <SameName, bool>
  friend class SortedHeaders;

  using Slot = HeaderSlot;

  Entry entry(std::size_t i) const {
    const Slot& slot = slots_[i];
    const ValueList list(values_.data() + slot.First, slot.Count);
    if constexpr (Nullable) {
      return {slot.Name, slot.Null ? std::nullopt : std::optional<ValueList>(list)};
    } else {
      return {slot.Name, list};
    }
  }

  Slot& slotFor(std::string_view name) {
    const auto at =
        std::lower_bound(slots_.begin(), slots_.end(), name,
                         [](const Slot& slot, std::string_view n) { return slot.Name < n; });
    if (at != slots_.end() && at->Name == name) return *at;
    const auto first = static_cast<std::uint32_t>(values_.size());
    const std::string_view kept = keep(name);
    return *slots_.insert(text_, at, Slot{kept, first, 0, false});
  }

  // After a stable sort: each run of equal names becomes one entry with the values of the run in
  // order, which takes a new list of values (a rare case: names that meet).
  void joinEqualNames() {
    ArenaList<std::string_view> values;
    values.reserve(text_, values_.size());
    std::size_t out = 0;
    for (std::size_t i = 0; i < slots_.size();) {
      Slot joined = slots_[i];
      joined.First = static_cast<std::uint32_t>(values.size());
      joined.Count = 0;
      std::size_t j = i;
      for (; j < slots_.size() && slots_[j].Name == slots_[i].Name; ++j) {
        const Slot& slot = slots_[j];
        for (std::uint32_t k = 0; k < slot.Count; ++k)
          values.pushBack(text_, values_[slot.First + k]);
        joined.Count += slot.Count;
        joined.Null = joined.Null && slot.Null;
      }
      slots_[out++] = joined;
      i = j;
    }
    slots_.shrink(out);
    values_ = values;
  }

  void copyFrom(const SortedHeaders& other) {
    std::size_t bytes = 0;
    std::size_t count = 0;
    for (const auto& slot : other.slots_) {
      bytes += slot.Name.size();
      count += slot.Count;
      for (std::uint32_t i = 0; i < slot.Count; ++i) bytes += other.values_[slot.First + i].size();
    }
    text_.reserve(bytes + other.slots_.size() * sizeof(Slot) + count * sizeof(std::string_view) +
                  2 * alignof(std::max_align_t));
    reserve(other.slots_.size(), count);
    for (const auto& slot : other.slots_) {
      appendEntry(keep(slot.Name), slot.Null);
      for (std::uint32_t i = 0; i < slot.Count; ++i)
        appendValue(keep(other.values_[slot.First + i]));
    }
    checked_ = other.checked_;
  }

  void clear() {
    text_ = TextArena();
    slots_.reset();
    values_.reset();
    checked_ = false;
  }

  TextArena text_;
  ArenaList<Slot> slots_;
  ArenaList<std::string_view> values_;
  bool checked_ = false;
};

}  // namespace larkspur
