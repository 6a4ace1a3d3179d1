#include "base/header_set.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace larkspur {
namespace {

using Joined = SortedHeaders<SameName::JoinValues, false>;
using LastWins = SortedHeaders<SameName::LastWins, true>;

// name=v1,v2 per entry in iteration order; "~" for a name without a list.
template <class Set>
std::string text(const Set& set) {
  std::string out;
  for (const auto& [name, values] : set) {
    out.append(name).append("=");
    if constexpr (std::is_same_v<Set, LastWins>) {
      if (!values) {
        out.append("~ ");
        continue;
      }
      for (const auto value : *values) out.append(value).append(",");
    } else {
      for (const auto value : values) out.append(value).append(",");
    }
    out.append(" ");
  }
  return out;
}

struct Appended {
  std::string Name;
  std::optional<std::vector<std::string>> Values;
};

template <class Set>
void fill(Set& set, const std::vector<Appended>& entries) {
  for (const auto& [name, values] : entries) {
    set.appendEntry(set.keep(name), !values);
    if (values) {
      for (const auto& value : *values) set.appendValue(set.keep(value));
    }
  }
  set.settle();
}

// Lists placed in an arena are aligned wherever the text before them ended, never overlap what
// was kept, and a block reserved for lists then text is filled exactly, with no second block.
TEST(TextArena, PlacesAlignedListsAndFillsAReservedBlockExactly) {
  TextArena arena;
  const std::string_view odd = arena.keep("abc");
  auto* numbers = arena.place<std::uint64_t>(3);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(numbers) % alignof(std::uint64_t), 0U);
  for (int i = 0; i < 3; ++i) numbers[i] = ~std::uint64_t{0};
  EXPECT_EQ(odd, "abc");

  TextArena exact;
  constexpr std::size_t kSlots = 7;
  constexpr std::size_t kValues = 9;
  exact.reserve(kSlots * sizeof(HeaderSlot) + kValues * sizeof(std::string_view));
  auto* slots = exact.place<HeaderSlot>(kSlots);
  auto* values = exact.place<std::string_view>(kValues);
  EXPECT_EQ(reinterpret_cast<char*>(values), reinterpret_cast<char*>(slots + kSlots));
  // The next byte no longer fits: it goes to a new block, the earlier ones stay where they are.
  const char* more = exact.room(1);
  EXPECT_TRUE(more < reinterpret_cast<char*>(slots) ||
              more >= reinterpret_cast<char*>(values + kValues));
}

TEST(SortedHeaders, SettleOrdersNamesAndAppliesTheRuleForEqualNames) {
  struct Case {
    std::vector<Appended> In;
    std::string Joined;
    std::string LastWins;
  };
  const std::vector<Case> cases = {
      {{}, "", ""},
      {{{"A", {{"1"}}}, {"B", {{"2"}}}}, "A=1, B=2, ", "A=1, B=2, "},
      {{{"B", {{"2"}}}, {"A", {{"1"}}}}, "A=1, B=2, ", "A=1, B=2, "},
      {{{"A", {{"1", "2"}}}, {"B", {{"x"}}}, {"A", {{"3"}}}}, "A=1,2,3, B=x, ", "A=3, B=x, "},
      {{{"A", {{"1"}}}, {"A", std::nullopt}}, "A=1, ", "A=~ "},
      {{{"A", std::nullopt}, {"A", std::vector<std::string>{}}}, "A= ", "A= "},
      {{{"b", {{"1"}}}, {"B", {{"2"}}}, {"a", {{"3"}}}, {"b", {{"4"}}}},
       "B=2, a=3, b=1,4, ",
       "B=2, a=3, b=4, "},
  };
  for (const auto& c : cases) {
    Joined joined;
    fill(joined, c.In);
    EXPECT_EQ(text(joined), c.Joined);
    LastWins last;
    fill(last, c.In);
    EXPECT_EQ(text(last), c.LastWins);
  }
}

// The text is the set's own: a copy outlives the set it came from, a moved set keeps its views.
TEST(SortedHeaders, CopiesAndMovesKeepTheirText) {
  auto original = std::make_unique<Joined>(Joined{
      {"X-Long-Header-Name", {"a value longer than any short string buffer"}}, {"A", {"1", "2"}}});
  Joined copy = *original;
  Joined assigned;
  assigned = *original;
  Joined moved = std::move(*original);
  original.reset();
  const std::string want =
      "A=1,2, X-Long-Header-Name=a value longer than any short string buffer, ";
  EXPECT_EQ(text(copy), want);
  EXPECT_EQ(text(assigned), want);
  EXPECT_EQ(text(moved), want);
  EXPECT_EQ(copy, moved);
}

TEST(SortedHeaders, AddSetEraseAndFind) {
  Joined set{{"B", {"1"}}, {"D", {"x"}}};
  set.add("B", "2");  // B's values are not at the back of the list: they move there
  set.add("C", "c");
  set.add("D", "y");
  set.set("A", {"a1", "a2"});
  set.set("B", {"only"});
  EXPECT_EQ(text(set), "A=a1,a2, B=only, C=c, D=x,y, ");
  EXPECT_EQ(set.erase("C"), 1U);
  EXPECT_EQ(set.erase("C"), 0U);
  EXPECT_FALSE(set.contains("C"));
  EXPECT_EQ(set.at("D"), (std::vector<std::string>{"x", "y"}));
  EXPECT_THROW(static_cast<void>(set.at("Z")), std::out_of_range);
  EXPECT_EQ(set.find("A")->Values.size(), 2U);
}

// A set taken over from another keeps its text and its mark, leaves out names without values,
// and applies its own rule to the names that meet once canonical.
TEST(SortedHeaders, TakingOverAnotherSetCopiesNothing) {
  LastWins event;
  fill(event, {{"x-a", {{"1"}}},
               {"X-A", {{"0"}}},
               {"Empty", std::vector<std::string>{}},
               {"Null", std::nullopt},
               {"b", {{"2"}}}});
  event.markChecked(true);
  const char* const text_at = event.find("b")->Name.data();
  event.canonicalizeNames();
  const Joined request(std::move(event));
  // NOLINTNEXTLINE(bugprone-use-after-move): what the move leaves behind is the point here
  EXPECT_TRUE(event.empty());
  EXPECT_EQ(text(request), "B=2, X-A=0,1, ");
  EXPECT_EQ(request.find("B")->Name.data(), text_at);
  EXPECT_TRUE(request.checked());
}

TEST(SortedHeaders, TheMarkGoesWithAnyChangeThatAddsText) {
  const std::vector<std::pair<std::string, void (*)(Joined&)>> changes = {
      {"add", [](Joined& s) { s.add("A", "v"); }},
      {"set", [](Joined& s) { s.set("B", {"v"}); }},
  };
  for (const auto& [what, change] : changes) {
    Joined set{{"A", {"1"}}};
    set.markChecked(true);
    Joined copy = set;
    EXPECT_TRUE(copy.checked()) << what;
    change(set);
    EXPECT_FALSE(set.checked()) << what;
  }
  Joined set{{"A", {"1"}}, {"B", {"2"}}};
  set.markChecked(true);
  set.erase("A");
  EXPECT_TRUE(set.checked());
}

}  // namespace
}  // namespace larkspur
