#pragma once
// Two daemons behind one loopback relay, B admitting A and A linked to B: where the tests
// of one node's clients in another node's sessions start.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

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

  static inline std::unique_ptr<support::RelayProcess> relay_;
  Node a_{"A"}, b_{"B"};
};

}  // namespace nodes
