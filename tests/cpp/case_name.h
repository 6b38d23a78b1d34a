#ifndef VORN_TESTS_CPP_CASE_NAME_H
#define VORN_TESTS_CPP_CASE_NAME_H

// The name generator of every TEST_P whose cases come from a table: each case
// is named by its entry's name, and a case combined from several tables by
// their names in order.

#include <gtest/gtest.h>

#include <string>
#include <tuple>

namespace vorn::test {

template <typename TCase>
std::string NameOf(const TCase& entry) {
  return std::string(entry.name);
}

template <typename... TCases>
std::string NameOf(const std::tuple<TCases...>& entries) {
  return std::apply([](const auto&... entry) { return (std::string() + ... + NameOf(entry)); }, entries);
}

// INSTANTIATE_TEST_SUITE_P(Cases, Suite, ::testing::ValuesIn(kCases), CaseName());
struct CaseName {
  template <typename TParam>
  std::string operator()(const ::testing::TestParamInfo<TParam>& info) const {
    return NameOf(info.param);
  }
};

}  // namespace vorn::test

#endif
