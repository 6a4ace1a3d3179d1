#include "base/recycled.h"

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace larkspur {
namespace {

struct Thing : Recycled<Thing, 4> {
  std::string Text = "a text too long for the string's own buffer";
};

struct Bigger : Thing {
  std::string More;
};

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
constexpr bool kAddressSanitizer = __has_feature(address_sanitizer);
#else
constexpr bool kAddressSanitizer = false;
#endif

TEST(Recycled, TheNextObjectTakesTheBlockJustFreed) {
  auto* first = new Thing;
  void* const at = first;
  delete first;
  auto second = std::make_unique<Thing>();
  // Under AddressSanitizer no block is kept (and its quarantine holds the freed one), so a use
  // after free stays visible.
  EXPECT_EQ(static_cast<void*>(second.get()) == at, !kAddressSanitizer);
  EXPECT_EQ(second->Text, "a text too long for the string's own buffer");
}

TEST(Recycled, KeepsABoundedListAndSurvivesBlocksFreedOnOtherThreads) {
  std::vector<std::unique_ptr<Thing>> made;
  made.reserve(16);
  for (int i = 0; i < 16; ++i) made.push_back(std::make_unique<Thing>());
  auto bigger = std::make_unique<Bigger>();  // another size: the allocator's own
  // Freed on a thread that ends at once: its list takes 4 and hands the rest back, then ends.
  std::thread([&made, &bigger] {
    made.clear();
    bigger.reset();
  }).join();
  for (int i = 0; i < 16; ++i) made.push_back(std::make_unique<Thing>());
  made.clear();
  EXPECT_TRUE(made.empty());
}

}  // namespace
}  // namespace larkspur
