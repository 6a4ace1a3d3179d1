// The event's headers as the replay uses them: one ordered list, names as received.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "base/headers.h"

namespace larkspur::event {

struct EventHeader {
  std::string Name;  // as received
  HeaderValues Values;

  friend bool operator==(const EventHeader&, const EventHeader&) = default;
};

// Header name -> values, like HeaderMap, kept as one vector in ascending byte order of the names
// (the order of every printed form) instead of a tree node per name: an event is read once,
// walked once and dropped, and a handful of headers searched in a row are found sooner than in
// a tree.
class EventHeaders {
 public:
  EventHeaders() = default;
  // From the map form, which tests and tools write out.
  EventHeaders(const HeaderMap& map);  // NOLINT(google-explicit-constructor): a map is headers

  auto begin() { return entries_.begin(); }
  auto end() { return entries_.end(); }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

  // Appends an entry while the JSON is read; settle() restores the order afterwards.
  void append(std::string name, HeaderValues values);
  // Ascending byte order of the names; of entries with the same name the last appended wins.
  void settle();

  HeaderMap toMap() const;

  friend bool operator==(const EventHeaders&, const EventHeaders&) = default;

 private:
  std::vector<EventHeader> entries_;
  std::size_t settled_ = 0;  // entries_[0, settled_) are in order and unique
};

}  // namespace larkspur::event
