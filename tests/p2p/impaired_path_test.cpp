// The p2p layer between two network namespaces joined by quarn-impair (delay, loss and
// reordering both ways): a relayed and a direct transfer arrive intact. Needs root.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "p2p/p2p_support.h"

namespace {

using p2p_support::Child;

#if defined(QUARN_IMPAIR_BIN) && defined(QUARN_TRANSFER_BIN) && defined(QUARN_RELAY_BIN)

// SetUp builds the stage in a fixed order: namespaces, impairing process, tun devices moved and
// addressed, then the relay. googletest runs TearDown even after a skip or a failed ASSERT in
// SetUp, so TearDown checks what was really started.
class ImpairedPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0 || access("/dev/net/tun", R_OK | W_OK) != 0 || std::system("ip netns list >/dev/null 2>&1") != 0) {
      GTEST_SKIP() << "needs root, /dev/net/tun and ip netns";
    }
    // Linux limits interface names to 15 characters, hence the short prefix and the modulo: pid
    // 1234567 gives "qi34567" and the device "qi34567ta", 9 characters. The pid keeps concurrent
    // runs apart.
    tag_ = "qi" + std::to_string(getpid() % 100000);
    ns_a_ = tag_ + "a";
    ns_b_ = tag_ + "b";
    ASSERT_EQ(sh("ip netns add " + ns_a_ + " && ip netns add " + ns_b_ + " && ip -n " + ns_a_ +
                 " link set lo up && ip -n " + ns_b_ + " link set lo up"),
              0);
    // Set only once both namespaces exist; TearDown deletes them on this flag alone.
    made_ = true;
    impair_ = Child::start({QUARN_IMPAIR_BIN, "--tun-a", tag_ + "ta", "--tun-b", tag_ + "tb", "--delay", "5", "--loss",
                            "1", "--reorder", "3"});
    // Waits for the child's report, because the commands below need both tun devices to exist.
    ASSERT_EQ(impair_.line(), "ready");
    // The addresses come after the move, since a device loses its addresses when it changes
    // namespace.
    ASSERT_EQ(sh("ip link set " + tag_ + "ta netns " + ns_a_ + " && ip link set " + tag_ + "tb netns " + ns_b_ +
                 " && ip -n " + ns_a_ + " addr add 10.77.0.1 peer 10.77.0.2 dev " + tag_ + "ta && ip -n " + ns_b_ +
                 " addr add 10.77.0.2 peer 10.77.0.1 dev " + tag_ + "tb && ip -n " + ns_a_ + " link set " + tag_ +
                 "ta up && ip -n " + ns_b_ + " link set " + tag_ + "tb up"),
              0);
    // The relay listens inside namespace A, so the sender reaches it locally and the receiver only
    // across the impaired link. Port 0 lets the system choose, so the URL must be read from the
    // relay's first line.
    relay_ = Child::start({"/usr/sbin/ip", "netns", "exec", ns_a_, QUARN_RELAY_BIN, "--listen", "10.77.0.1", "--port",
                           "0", "--self-signed", "-q"});
    url_ = relay_.line();
    ASSERT_EQ(url_.rfind("https://", 0), 0u) << url_;
  }
  void TearDown() override {
    if (relay_.pid > 0) relay_.stop();
    if (impair_.pid > 0) impair_.stop();
    // The semicolon makes the second deletion run even when the first fails.
    if (made_) sh("ip netns del " + ns_a_ + "; ip netns del " + ns_b_);
  }
  static int sh(const std::string& cmd) { return std::system(cmd.c_str()); }

  // Sends `bytes` from namespace A to B (each side bounded to 60 s); gives the receiver's line "recv ..." and the
  // sender's "sent ...".
  std::pair<std::string, std::string> transfer(uint64_t bytes, bool relay_only) {
    std::vector<std::string> sink{"/usr/bin/timeout", "60", "/usr/sbin/ip", "netns", "exec", ns_b_, QUARN_TRANSFER_BIN, "p2p-sink", "--relay", url_};
    if (relay_only) sink.push_back("--relay-only");
    auto s = Child::start(sink);
    // The sink must start first: its id, the text after "id ", is the sender's --peer argument.
    std::string id_line = s.line();
    EXPECT_EQ(id_line.rfind("id ", 0), 0u) << id_line;
    std::vector<std::string> send{"/usr/bin/timeout", "60", "/usr/sbin/ip", "netns", "exec", ns_a_, QUARN_TRANSFER_BIN, "p2p-send", "--relay",
                                  url_, "--peer", id_line.substr(3), "--bytes", std::to_string(bytes)};
    if (relay_only) send.push_back("--relay-only");
    if (!relay_only) {
      send.push_back("--wait-direct");
      send.push_back("5000");
    }
    auto d = Child::start(send);
    std::string sent = d.line();
    std::string recv = s.line();
    d.wait();
    s.wait();
    return {recv, sent};
  }

  std::string tag_, ns_a_, ns_b_, url_;
  bool made_ = false;
  Child impair_, relay_;
};

// The SHA-256 field of a "sent"/"recv" line.
std::string digest(const std::string& line, int field) {
  // Each round steps past one more space, so field 2 of "sent 4000000 <digest>" starts after the
  // second space. The receiver's line has its digest two fields later, hence 4 there.
  std::size_t pos = 0;
  for (int i = 0; i < field; ++i) pos = line.find(' ', pos) + 1;
  return line.substr(pos, 64);
}

TEST_F(ImpairedPathTest, TransfersArriveIntactRelayedAndDirect) {
  for (bool relay_only : {true, false}) {
    auto [recv, sent] = transfer(4'000'000, relay_only);
    // The prefix holds the full byte count and is asserted first, so digests are compared only for
    // complete transfers.
    ASSERT_EQ(recv.rfind("recv 4000000 ", 0), 0u) << recv << (relay_only ? " (relayed)" : " (direct)");
    ASSERT_EQ(sent.rfind("sent 4000000 ", 0), 0u) << sent;
    EXPECT_EQ(digest(recv, 4), digest(sent, 2));
  }
}

#endif

}  // namespace
