// The header set of a request: canonical names in ascending byte order, the order in which the
// set is written, each with its values in the order they were added.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace larkspur::http {

struct HeaderEntry {
  std::string Name;
  std::vector<std::string> Values;

  friend bool operator==(const HeaderEntry&, const HeaderEntry&) = default;
};

// Name -> values, used like a std::map but kept as one vector: a request carries a handful of
// headers, filled once and walked once, and one buffer holds them all where a tree took a node
// per name.
class HeaderSet {
 public:
  using Iterator = std::vector<HeaderEntry>::iterator;
  using ConstIterator = std::vector<HeaderEntry>::const_iterator;

  HeaderSet() = default;
  // Of entries with the same name the first is kept, as in a map.
  HeaderSet(std::initializer_list<HeaderEntry> entries);

  Iterator begin() { return entries_.begin(); }
  Iterator end() { return entries_.end(); }
  ConstIterator begin() const { return entries_.begin(); }
  ConstIterator end() const { return entries_.end(); }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  void reserve(std::size_t n) { entries_.reserve(n); }

  // The values under name; an empty list is put in its place when there is none.
  std::vector<std::string>& operator[](std::string name);
  Iterator find(std::string_view name);
  ConstIterator find(std::string_view name) const;
  bool contains(std::string_view name) const { return find(name) != end(); }
  // Throws std::out_of_range when there is no such name.
  const std::vector<std::string>& at(std::string_view name) const;
  // Removes the name with its values; returns how many names went (0 or 1).
  std::size_t erase(std::string_view name);

  // Adds many names at once, in any order and possibly repeated: append() each, then settle(),
  // which restores the order and joins the values of equal names in the order they came (those
  // already held first). Between the two, only settle() may be called.
  void append(std::string name, std::vector<std::string> values);
  void settle();

  friend bool operator==(const HeaderSet&, const HeaderSet&) = default;

 private:
  std::vector<HeaderEntry> entries_;
};

}  // namespace larkspur::http
