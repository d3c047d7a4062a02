#pragma once
// Vocabulary of the record tests: decode a body that must fail, or one that must succeed.

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>

#include "proto/record.h"

namespace record_cases {

// The failure text of a body that must not decode.
template <class T>
std::string decode_error(std::string_view body) {
  auto r = record::decode<T>(body);
  EXPECT_FALSE(r.has_value()) << body;
  return r ? std::string("decoded") : r.error();
}

// The record of a body that must decode.
template <class T>
T decoded(std::string_view body) {
  auto r = record::decode<T>(body);
  EXPECT_TRUE(r.has_value()) << body << ": " << (r ? "" : r.error());
  return r ? *r : T{};
}

// A body that fails to decode as the record the checker stands for.
struct ErrorCase {
  std::string (*check)(std::string_view);
  std::string_view body;
  std::string_view text;
};

inline void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.body; }

}  // namespace record_cases
