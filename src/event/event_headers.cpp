#include "event/event_headers.h"

#include <algorithm>
#include <utility>

namespace larkspur::event {
namespace {

// Byte order, as std::string's own comparison gives it.
bool before(const EventHeader& a, const EventHeader& b) { return a.Name < b.Name; }

}  // namespace

EventHeaders::EventHeaders(const HeaderMap& map) {
  entries_.reserve(map.size());
  for (const auto& [name, values] : map) entries_.push_back({name, values});
  settled_ = entries_.size();
}

void EventHeaders::append(std::string name, HeaderValues values) {
  // Room for a typical event's headers at once, instead of growing through 1, 2, 4 and 8.
  constexpr std::size_t kTypical = 8;
  if (entries_.capacity() == 0) entries_.reserve(kTypical);
  entries_.push_back({std::move(name), std::move(values)});
}

void EventHeaders::settle() {
  const std::size_t n = entries_.size();
  if (settled_ == n) return;
  // Senders often write names in order already: then nothing moves.
  bool ordered = true;
  for (std::size_t i = std::max<std::size_t>(settled_, 1); i < n && ordered; ++i) {
    ordered = before(entries_[i - 1], entries_[i]);
  }
  if (!ordered) {
    // Stable, so that of equal names the later appended stays behind the earlier.
    constexpr std::size_t kInsertionSortUpTo = 32;
    if (n <= kInsertionSortUpTo) {
      for (std::size_t i = 1; i < n; ++i) {
        for (std::size_t j = i; j > 0 && before(entries_[j], entries_[j - 1]); --j) {
          std::swap(entries_[j], entries_[j - 1]);
        }
      }
    } else {
      std::stable_sort(entries_.begin(), entries_.end(), before);
    }
    // Keeps the last of each run of equal names.
    std::size_t out = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (i + 1 < n && entries_[i + 1].Name == entries_[i].Name) continue;
      if (out != i) entries_[out] = std::move(entries_[i]);
      ++out;
    }
    entries_.resize(out);
  }
  settled_ = entries_.size();
}

HeaderMap EventHeaders::toMap() const {
  HeaderMap map;
  for (const auto& [name, values] : entries_) map.insert_or_assign(name, values);
  return map;
}

}  // namespace larkspur::event
