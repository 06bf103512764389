#pragma once
// What a test needs installed. A missing program, daemon or data package is never a reason to skip: the
// test fails and names the Debian package that brings it (scripts/install-deps.sh installs them all). A
// test is skipped only where the machine itself lacks something, like an instruction set.
//
//   TONWICK_REQUIRE(fs::exists(dir), "the ONNX backend test data", "libonnx-testdata");
//   TONWICK_REQUIRE_SOUND_SERVER();   // tests/support/PrivateSoundServer.hpp
//   TONWICK_SKIP_WITHOUT_MACHINE_FEATURE(cpuHasAvx512(), "AVX-512");
//
// The macros return from the calling function (FAIL() and GTEST_SKIP() are fatal), so use them in a test
// body or SetUp().

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

inline std::string joined(const std::vector<std::string>& packages) {
  std::string text;
  for (const auto& p : packages) text += (text.empty() ? "" : " ") + p;
  return text;
}

inline std::string missingPrerequisite(std::string_view what, std::string_view package) {
  std::string text(what);
  text.append(" is missing: install the Debian package ")
      .append(package)
      .append(" (scripts/install-deps.sh)");
  return text;
}

}  // namespace testsupport

#define TONWICK_REQUIRE(present, what, package) \
  if (present) {                                \
  } else                                        \
    FAIL() << testsupport::missingPrerequisite(what, package)

#define TONWICK_SKIP_WITHOUT_MACHINE_FEATURE(present, feature) \
  if (present) {                                               \
  } else                                                       \
    GTEST_SKIP() << "this machine lacks " << feature
