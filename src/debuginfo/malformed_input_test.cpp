// The reader over the fuzz target's seeds: files damaged where the reader used to trust a length
// or offset, files whose .debug_aranges leaves the address out, and a small program built by gcc
// and by clang (and the gcc one without DWARF). Each
// seed is the address to name (8 bytes, little-endian) followed by the file. A damaged file must
// end its lookup (a hang fails the test by its time limit), read nothing outside the file
// (AddressSanitizer), and still name what its intact parts describe.
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "debuginfo/symbolizer.h"

namespace {

using larkspur::debuginfo::Frame;
using larkspur::debuginfo::Symbolizer;

struct Seed {
  std::vector<std::uint8_t> Image;
  std::uint64_t Address = 0;
};

Seed readSeed(const std::string& name) {
  std::ifstream in(std::string(LARKSPUR_DEBUGINFO_CORPUS) + "/" + name, std::ios::binary);
  const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                        std::istreambuf_iterator<char>());
  Seed seed;
  if (bytes.size() < 8) return seed;
  for (std::size_t i = 0; i < 8; ++i) seed.Address |= std::uint64_t{bytes[i]} << (8 * i);
  seed.Image.assign(bytes.begin() + 8, bytes.end());
  return seed;
}

std::vector<Frame> describe(const Seed& seed) {
  Symbolizer symbolizer(seed.Image);
  std::vector<Frame> frames;
  symbolizer.describe(seed.Address, frames);
  return frames;
}

TEST(MalformedInput, EndsWithoutAFaultAndNamesWhatIsIntact) {
  struct Case {
    const char* seed;
    const char* name;  // of the one frame expected; nullptr for none
    const char* fault;
  };
  const Case cases[] = {
      {"unit-length-64-wraps", nullptr, "the walk over the units started again at 0"},
      {"aranges-set-length-wraps", "f", "the aranges set led back to its own start"},
      {"line-extended-size-wraps", "f", "an extended opcode's size led back to the opcode"},
      {"section-offset-plus-size-wraps", nullptr, "the section names reached past the file"},
      {"section-header-offset-wraps", nullptr, "a section header was read before the file"},
      {"line-entry-list-huge-count", "f", "2^62 directory entries of no bytes each"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seed);
    const Seed seed = readSeed(c.seed);
    ASSERT_FALSE(seed.Image.empty()) << "seed missing";
    const std::vector<Frame> frames = describe(seed);
    if (c.name == nullptr) {
      EXPECT_TRUE(frames.empty()) << c.fault;
      continue;
    }
    // The function's DIE is intact; its line program is not, so no position.
    ASSERT_EQ(frames.size(), 1U) << c.fault;
    EXPECT_EQ(frames[0].Name, c.name);
    EXPECT_EQ(frames[0].File, "");
  }
}

// The undamaged programs: the function, its file and line, from either compiler's DWARF (plain,
// or compressed with zlib).
TEST(MalformedInput, ProgramsOfBothCompilersAreNamed) {
  for (const char* name : {"program-gcc", "program-clang", "program-gcc-compressed"}) {
    SCOPED_TRACE(name);
    const std::vector<Frame> frames = describe(readSeed(name));
    ASSERT_EQ(frames.size(), 1U);
    EXPECT_EQ(frames[0].Name, "_ZN4demo4leafEi");
    EXPECT_TRUE(frames[0].Linkage);
    EXPECT_EQ(frames[0].File, "/demo/demo.cpp");
    EXPECT_EQ(frames[0].Line, 5);
  }
}

// Without DWARF, the function is named by its symbol, from .symtab or from MiniDebugInfo.
TEST(MalformedInput, ProgramsWithoutDwarfAreNamedBySymbol) {
  for (const char* name : {"program-gcc-symtab", "program-gcc-minidebuginfo"}) {
    SCOPED_TRACE(name);
    const std::vector<Frame> frames = describe(readSeed(name));
    ASSERT_EQ(frames.size(), 1U);
    EXPECT_EQ(frames[0].Name, "_ZN4demo4leafEi");
    EXPECT_TRUE(frames[0].SymbolOnly);
    EXPECT_EQ(frames[0].File, "");
  }
}

// An address that .debug_aranges leaves out is looked for in the units it does not list, then in
// the symbol table.
TEST(MalformedInput, AddressesTheArangesLeaveOutAreStillNamed) {
  struct Case {
    const char* seed;
    const char* name;
    bool symbol_only;
  };
  const Case cases[] = {
      {"aranges-leave-unit-out", "f", false},
      {"symbol-beside-dwarf", "h", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seed);
    const Seed seed = readSeed(c.seed);
    ASSERT_FALSE(seed.Image.empty()) << "seed missing";
    const std::vector<Frame> frames = describe(seed);
    ASSERT_EQ(frames.size(), 1U);
    EXPECT_EQ(frames[0].Name, c.name);
    EXPECT_EQ(frames[0].SymbolOnly, c.symbol_only);
  }
}

// Whatever is cut off a file, the reader ends: the gcc program cut after every 61st byte.
TEST(MalformedInput, TruncatedProgramEnds) {
  const Seed whole = readSeed("program-gcc");
  ASSERT_FALSE(whole.Image.empty());
  for (std::size_t size = 0; size < whole.Image.size(); size += 61) {
    Seed cut = whole;
    cut.Image.resize(size);
    EXPECT_LE(describe(cut).size(), 1U);
  }
}

}  // namespace
