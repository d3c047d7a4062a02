// The node's transport settings and the one knob tests use to shrink them.

#include "p2p/transport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace {

class TransportTest : public ::testing::Test {
 protected:
  void TearDown() override { ::unsetenv(transport::kConnWindowVar); }
  // The connection window with the knob set to `value` (unset for none).
  static uint64_t window_with(const std::optional<std::string>& value) {
    if (value) {
      ::setenv(transport::kConnWindowVar, value->c_str(), 1);
    } else {
      ::unsetenv(transport::kConnWindowVar);
    }
    return transport::transport_config().connection_receive_window;
  }
};

TEST_F(TransportTest, ConnectionWindowShrinksOnlyForAPlainCountInRange) {
  constexpr uint64_t kDefault = 64 * 1024 * 1024;
  struct Row {
    std::optional<std::string> value;
    uint64_t window;
  };
  const Row rows[] = {
      {std::nullopt, kDefault},
      {"262144", 262144},
      {"65536", 65536},
      {"65535", kDefault},              // below the floor
      {"134217728", kDefault},          // never above the node's own window
      {"", kDefault},
      {"256k", kDefault},
      {"-262144", kDefault},
      {"99999999999999999999", kDefault},
  };
  for (const auto& r : rows) EXPECT_EQ(window_with(r.value), r.window) << (r.value ? *r.value : "<unset>");
}

}  // namespace
