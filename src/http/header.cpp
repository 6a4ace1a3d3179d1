/*
 * Keeps one entry per name in ascending byte order, so that a lookup is a binary search. Entries
 * come in through operator[], which finds or makes the right place at once, or through append(),
 * which only adds at the back. Appending can break the order, so settle() has to run before the
 * next lookup, erase or operator[].
 */
#include "http/header.h"

#include <algorithm>
#include <iterator>
#include <stdexcept>
#include <utility>

namespace larkspur::http {
namespace {

bool byName(const HeaderEntry& entry, std::string_view name) { return entry.Name < name; }

bool namesBefore(const HeaderEntry& a, const HeaderEntry& b) { return a.Name < b.Name; }

}  // namespace

HeaderSet::HeaderSet(std::initializer_list<HeaderEntry> entries) {
  entries_.reserve(entries.size());
  for (const auto& entry : entries) {
    // A name listed twice keeps its first non-empty values: {"A", {"1"}}, {"A", {"2"}} leaves just
    // "1".
    auto& values = (*this)[entry.Name];
    if (values.empty()) values = entry.Values;
  }
}

// The reference points into entries_, so adding another name can invalidate it.
std::vector<std::string>& HeaderSet::operator[](std::string name) {
  // Names added in order go to the back without a search.
  if (entries_.empty() || entries_.back().Name < name) {
    return entries_.emplace_back(HeaderEntry{std::move(name), {}}).Values;
  }
  const auto at = std::lower_bound(entries_.begin(), entries_.end(), name, byName);
  if (at != entries_.end() && at->Name == name) return at->Values;
  return entries_.insert(at, HeaderEntry{std::move(name), {}})->Values;
}

HeaderSet::Iterator HeaderSet::find(std::string_view name) {
  const auto at = std::lower_bound(entries_.begin(), entries_.end(), name, byName);
  return at != entries_.end() && at->Name == name ? at : entries_.end();
}

HeaderSet::ConstIterator HeaderSet::find(std::string_view name) const {
  const auto at = std::lower_bound(entries_.begin(), entries_.end(), name, byName);
  return at != entries_.end() && at->Name == name ? at : entries_.end();
}

const std::vector<std::string>& HeaderSet::at(std::string_view name) const {
  const auto it = find(name);
  if (it == end()) throw std::out_of_range("http::HeaderSet::at");
  return it->Values;
}

std::size_t HeaderSet::erase(std::string_view name) {
  const auto it = find(name);
  if (it == end()) return 0;
  entries_.erase(it);
  return 1;
}

void HeaderSet::append(std::string name, std::vector<std::string> values) {
  entries_.push_back(HeaderEntry{std::move(name), std::move(values)});
}

void HeaderSet::settle() {
  // True for equal names too, so duplicates also count as unsettled. Fewer than two entries hold
  // no such pair and return early, so std::next(kept) below is valid.
  const auto strictly = [](const HeaderEntry& a, const HeaderEntry& b) { return a.Name >= b.Name; };
  // Usually the names came in order already (the event's are sorted, and canonical forms seldom
  // reorder them): then nothing moves and no buffer is taken.
  if (std::adjacent_find(entries_.begin(), entries_.end(), strictly) == entries_.end()) return;
  // Stable, so that values of equal names join in the order they were appended.
  std::stable_sort(entries_.begin(), entries_.end(), namesBefore);
  // The last finished entry. Appended as b:1, a:2, b:3, the list sorts to a:2, b:1, b:3 and ends
  // as a:2, b:1,3 with one leftover to erase.
  auto kept = entries_.begin();
  for (auto it = std::next(kept); it != entries_.end(); ++it) {
    if (it->Name == kept->Name) {
      std::move(it->Values.begin(), it->Values.end(), std::back_inserter(kept->Values));
    } else if (++kept != it) {
      *kept = std::move(*it);
    }
  }
  entries_.erase(std::next(kept), entries_.end());
}

}  // namespace larkspur::http
