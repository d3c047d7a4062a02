/*
 * Checks how the relay address is chosen from QUARN_RELAY_URL or the built-in default. The
 * environment belongs to the whole process, so the fixture saves the variable before each test and
 * puts it back afterwards.
 */
#include "proto/quarn_proto.h"

#include <cstdlib>
#include <optional>

#include <gtest/gtest.h>

namespace {

class DefaultRelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The text is copied because setenv may invalidate the pointer getenv gave. A null pointer
    // leaves saved_ without a value, which TearDown turns into unsetenv.
    if (const char* v = std::getenv("QUARN_RELAY_URL")) saved_ = v;
  }
  void TearDown() override {
    if (saved_) ::setenv("QUARN_RELAY_URL", saved_->c_str(), 1);
    else ::unsetenv("QUARN_RELAY_URL");
  }

 private:
  std::optional<std::string> saved_;
};

TEST_F(DefaultRelayTest, UnsetGivesTheBuiltInRelay) {
  ::unsetenv("QUARN_RELAY_URL");
  EXPECT_EQ(quarn_proto::default_relay_url(), "https://relay.quarn.example");
}

TEST_F(DefaultRelayTest, VariableIsTrimmedAndUnusableValuesCountAsUnset) {
  struct Row {
    const char* value;
    std::string_view url;
  };
  for (const auto& r : std::initializer_list<Row>{
           {"https://relay.other.example", "https://relay.other.example"},
           {"  https://relay.other.example:8443 \n", "https://relay.other.example:8443"},
           {"\xc2\xa0https://r.example\xe3\x80\x80", "https://r.example"},
           {"", "https://relay.quarn.example"},
           {" \t\n", "https://relay.quarn.example"},
           {"https://r.example/\xff", "https://relay.quarn.example"},  // not UTF-8
       }) {
    // The last argument makes setenv overwrite the previous row's value.
    ASSERT_EQ(::setenv("QUARN_RELAY_URL", r.value, 1), 0);
    EXPECT_EQ(quarn_proto::default_relay_url(), r.url) << testing::PrintToString(std::string(r.value));
  }
}

}  // namespace
