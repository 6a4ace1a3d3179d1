/*
 * Checks UUID making and recognition from fixed bytes, from the system's random source and from
 * tables of texts. The fixed-byte cases pin the exact output, while random ones can only be
 * checked for shape and for repeats. The failure path ends the process, so it runs in a death-test
 * child, where a seccomp filter first makes the random source fail.
 */
#include "uuid/uuid.h"

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

namespace larkspur::uuid {
namespace {

TEST(FormatV4, StampsVersionAndVariantAndWritesLowerCaseGroups) {
  struct Case {
    std::array<std::uint8_t, 16> Bytes;
    const char* Text;
  };
  // In the last case byte 6 goes from 0xCD to 0x4D and byte 8 from 0x10 to 0x90, giving the groups
  // "4def" and "9032".
  const std::vector<Case> cases = {
      {{}, "00000000-0000-4000-8000-000000000000"},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
        0xFF},
       "ffffffff-ffff-4fff-bfff-ffffffffffff"},
      {{0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC,
        0xFE},
       "01234567-89ab-4def-9032-547698badcfe"},
  };
  for (const Case& c : cases) EXPECT_EQ(formatV4(c.Bytes), c.Text);
}

void expectVersion4Text(const std::string& id) {
  SCOPED_TRACE(id);
  // Stops this helper on a wrong length, so that the indexing at 14 and 19 stays in range.
  ASSERT_EQ(id.size(), 36U);
  EXPECT_EQ(id[14], '4');
  // The variant fixes the top two bits of byte 8 at 10, which leaves 8, 9, a or b as its first
  // digit.
  EXPECT_NE(std::string_view("89ab").find(id[19]), std::string_view::npos);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef-"), std::string::npos);
  EXPECT_TRUE(Valid(id));
}

TEST(New, GivesFreshValidVersion4Texts) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const std::string id = New();
    expectVersion4Text(id);
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 64U);
}

// Makes every later getrandom(2) of this process fail with ENOSYS, as on a kernel without it.
void refuseGetrandom() {
  // A matching call number falls through to the errno return; any other skips one instruction to
  // the allow.
  std::array<sock_filter, 4> program{{
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_getrandom, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  }};
  const sock_fprog filter{.len = program.size(), .filter = program.data()};
  // Without no_new_privs the kernel refuses a filter from an unprivileged process, so it is set
  // first.
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) != 0) {
    // A status other than the expected 2 keeps a failed setup from passing the test.
    std::_Exit(99);
  }
}

TEST(NewDeathTest, EndsWithStatus2WhenNoRandomBytesCanBeHad) {
  // The filter cannot be removed once installed, so it must stay in the child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        refuseGetrandom();
        static_cast<void>(New());
      },
      testing::ExitedWithCode(2), "^uuid: cannot read random bytes: Function not implemented\n$");
}

TEST(Valid, AcceptsExactlyTheFourForms) {
  struct Case {
    std::string Text;
    bool Accepted;
  };
  // A version 1 text, accepted because the version digit is not checked.
  const std::string base = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
  const std::vector<Case> cases = {
      {base, true},
      {"00000000-0000-0000-0000-000000000000", true},
      {"6BA7B810-9DAD-11D1-80B4-00C04FD430C8", true},
      {"6bA7b810-9DaD-11d1-80B4-00c04Fd430C8", true},
      {"6ba7b8109-dad-11d1-80b4-00c04fd430c8", false},  // hyphen one place late
      {"6ba7b810-9dad-11d1-80b4-00c04fd430g8", false},
      {"6ba7b810+9dad-11d1-80b4-00c04fd430c8", false},
      {"{" + base + "}", true},
      {" " + base + " ", true},  // the two wrapping characters are not looked at
      {"{" + base, false},
      {"{" + base + "}}", false},
      {"urn:uuid:" + base, true},
      {"URN:UUID:" + base, true},
      {"urn:uuix:" + base, false},
      {"urn:uuid:6ba7b8109dad11d180b400c04fd430c8", false},
      {"6ba7b8109dad11d180b400c04fd430c8", true},
      {"6BA7B8109DAD11D180B400C04FD430C8", true},
      {"6ba7b810-9dad11d180b400c04fd430c", false},
      {"abc", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(Valid(c.Text), c.Accepted) << '"' << c.Text << '"';
}

}  // namespace
}  // namespace larkspur::uuid
