#pragma once
// Names of parameterized test cases. GoogleTest accepts only letters, digits and underscores:
// caseName() keeps letters and digits and turns anything else into '_', and nameFrom() is the name
// generator of a suite whose parameter carries its own name:
//
//   INSTANTIATE_TEST_SUITE_P(Vocabularies, Encoding, ::testing::ValuesIn(kCases),
//                            testsupport::nameFrom(&EncodeCase::vocabulary));

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace testsupport {

inline std::string caseName(std::string_view text) {
  std::string name(text);
  for (char& c : name) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum) c = '_';
  }
  return name.empty() ? std::string("_") : name;
}

template <typename Param, typename Member>
auto nameFrom(Member Param::*member) {
  return [member](const ::testing::TestParamInfo<Param>& info) {
    return caseName(std::string_view(info.param.*member));
  };
}

// For suites whose parameter is the name itself (a string).
inline std::string nameOfParam(const ::testing::TestParamInfo<std::string>& info) {
  return caseName(info.param);
}

}  // namespace testsupport
