// Fails when a sanitizer build is not really instrumented, so a CI job cannot go silently inert.
#include <gtest/gtest.h>

TEST(SanitizerBuild, IsInstrumentedAsConfigured) {
#if defined(LARKSPUR_ASAN) && !defined(__SANITIZE_ADDRESS__)
  FAIL() << "configured for AddressSanitizer but not compiled with it";
#endif
#if defined(LARKSPUR_TSAN) && !defined(__SANITIZE_THREAD__)
  FAIL() << "configured for ThreadSanitizer but not compiled with it";
#endif
  SUCCEED();
}
