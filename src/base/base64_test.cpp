/*
 * Checks base64 encoding for empty input and each padding length, and with high bytes that reach
 * the '/' of the alphabet.
 */
#include "base/base64.h"

#include <string>
#include <utility>

#include <gtest/gtest.h>

namespace larkspur {
namespace {

TEST(Base64, StandardAlphabetWithPadding) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"\xff\xfe", "//4="},
      {"\xff\xfe\xfd\xfc", "//79/A=="},
      {"Aladdin:open sesame", "QWxhZGRpbjpvcGVuIHNlc2FtZQ=="},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(base64(in), out) << in;
  // Starts from a non-empty string to show that the existing text is kept.
  std::string appended = "Basic ";
  appendBase64(appended, "pu:pw");
  EXPECT_EQ(appended, "Basic cHU6cHc=");
}

}  // namespace
}  // namespace larkspur
