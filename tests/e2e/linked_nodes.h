#pragma once
// Two daemons behind one loopback relay, B admitting A and A linked to B: where the tests
// of one node's clients in another node's sessions start.

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "e2e/nodes_support.h"
#include "support/relay_process.h"

namespace nodes {

class LinkedNodesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { relay_ = std::make_unique<support::RelayProcess>(QUARN_RELAY_BIN); }
  static void TearDownTestSuite() { relay_.reset(); }

  void SetUp() override {
    using namespace std::chrono_literals;
    a_.start(relay_->url(), {});
    b_.start(relay_->url(), {a_.dial_key()});
    FrameClient link(a_.socket());
    link.hello();
    link.send_json(tags::ConnectNode, Json{{"id", 1}, {"nodeId", b_.id()}, {"relayUrl", relay_->url()}, {"insecureRelay", true}});
    ASSERT_TRUE(link.wait_tag(tags::Ack, 1));
    ASSERT_TRUE(link.wait_for([&](const RawFrame& f) { return is_state(f, b_, "online"); }, 30s)) << "never online";
  }

  // Each client's transcript through the link equals its local one.
  static void expect_each_client_same(const std::vector<std::vector<std::string>>& local,
                                      const std::vector<std::vector<std::string>>& remote) {
    ASSERT_EQ(remote.size(), local.size());
    for (std::size_t i = 0; i < local.size(); ++i) {
      SCOPED_TRACE(fmt::format("client {}", i + 1));
      EXPECT_EQ(fmt::format("{}", fmt::join(remote[i], "\n")), fmt::format("{}", fmt::join(local[i], "\n")));
    }
  }

  static inline std::unique_ptr<support::RelayProcess> relay_;
  Node a_{"A"}, b_{"B"};
};

}  // namespace nodes
