// quarn-impair's Wi-Fi-like options, seen by numbered UDP datagrams between two network
// namespaces: jitter and stalls keep each direction's order, Gilbert loss comes in runs,
// and the plain options behave as before. Needs root.

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "p2p/p2p_support.h"

namespace {

using p2p_support::Child;
using namespace std::chrono_literals;

#if defined(QUARN_IMPAIR_BIN)

// A UDP socket bound to addr:port inside namespace ns (a socket keeps the namespace it was
// made in, so a thread that enters ns makes it), or -1.
int impair_udp_in_ns(const std::string& ns, const char* addr, uint16_t port) {
  int made = -1;
  std::thread t([&] {
    int nsfd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (nsfd < 0 || ::setns(nsfd, CLONE_NEWNET) != 0) return;
    ::close(nsfd);
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, addr, &a.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return;
    }
    made = fd;
  });
  t.join();
  return made;
}

// What arrived of `sent` numbered datagrams.
struct ImpairArrivals {
  std::vector<uint32_t> seqs;
  std::vector<std::chrono::steady_clock::time_point> at;
  std::size_t sent = 0;
  bool in_order() const {
    for (std::size_t i = 1; i < seqs.size(); ++i) {
      if (seqs[i] <= seqs[i - 1]) return false;
    }
    return true;
  }
  double lost_pct() const { return 100.0 * static_cast<double>(sent - seqs.size()) / static_cast<double>(sent); }
  // The mean length of the runs of consecutive numbers lost.
  double mean_loss_run() const {
    std::size_t runs = 0, lost = 0;
    uint32_t next = 0;
    for (uint32_t s : seqs) {
      if (s > next) {
        ++runs;
        lost += s - next;
      }
      next = s + 1;
    }
    if (next < sent) {
      ++runs;
      lost += sent - next;
    }
    return runs ? static_cast<double>(lost) / static_cast<double>(runs) : 0;
  }
  std::chrono::milliseconds longest_gap() const {
    std::chrono::steady_clock::duration g{};
    for (std::size_t i = 1; i < at.size(); ++i) g = std::max(g, at[i] - at[i - 1]);
    return std::chrono::duration_cast<std::chrono::milliseconds>(g);
  }
};

class ImpairToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0 || access("/dev/net/tun", R_OK | W_OK) != 0 || std::system("ip netns list >/dev/null 2>&1") != 0) {
      GTEST_SKIP() << "needs root, /dev/net/tun and ip netns";
    }
    tag_ = "qt" + std::to_string(getpid() % 100000);
    ASSERT_EQ(sh("ip netns add " + tag_ + "a && ip netns add " + tag_ + "b"), 0);
    made_ = true;
  }
  void TearDown() override {
    if (impair_.pid > 0) impair_.stop();
    if (made_) sh("ip netns del " + tag_ + "a; ip netns del " + tag_ + "b");
  }
  static int sh(const std::string& cmd) { return std::system(cmd.c_str()); }

  // Starts quarn-impair with `opts` between the two namespaces (10.78.0.1 and 10.78.0.2).
  void link(const std::vector<std::string>& opts) {
    std::vector<std::string> args{QUARN_IMPAIR_BIN, "--tun-a", tag_ + "ta", "--tun-b", tag_ + "tb"};
    args.insert(args.end(), opts.begin(), opts.end());
    impair_ = Child::start(args);
    ASSERT_EQ(impair_.line(), "ready");
    const std::string a = tag_ + "a", b = tag_ + "b";
    ASSERT_EQ(sh("ip link set " + tag_ + "ta netns " + a + " && ip link set " + tag_ + "tb netns " + b +
                 " && ip -n " + a + " addr add 10.78.0.1 peer 10.78.0.2 dev " + tag_ + "ta && ip -n " + b +
                 " addr add 10.78.0.2 peer 10.78.0.1 dev " + tag_ + "tb && ip -n " + a + " link set " + tag_ +
                 "ta up && ip -n " + b + " link set " + tag_ + "tb up"),
              0);
  }

  // Sends `count` numbered datagrams from A to B, `gap` apart, and collects what arrives
  // until nothing came for a second.
  ImpairArrivals send_numbered(uint32_t count, std::chrono::microseconds gap) {
    ImpairArrivals got;
    int tx = impair_udp_in_ns(tag_ + "a", "10.78.0.1", 0);
    int rx = impair_udp_in_ns(tag_ + "b", "10.78.0.2", 9100);
    EXPECT_GE(tx, 0);
    EXPECT_GE(rx, 0);
    if (tx < 0 || rx < 0) return got;
    // A stall's datagrams arrive at once when it ends: room for all of them even when the
    // reader is slow to run.
    int room = 16 << 20;
    EXPECT_EQ(::setsockopt(rx, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room), 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9100);
    ::inet_pton(AF_INET, "10.78.0.2", &to.sin_addr);
    std::thread reader([&] {
      for (;;) {
        pollfd p{rx, POLLIN, 0};
        if (::poll(&p, 1, 1000) <= 0) break;
        uint32_t seq = 0;
        if (::recv(rx, &seq, sizeof seq, 0) == sizeof seq) {
          got.seqs.push_back(seq);
          got.at.push_back(std::chrono::steady_clock::now());
        }
      }
    });
    auto next = std::chrono::steady_clock::now();
    for (uint32_t i = 0; i < count; ++i) {
      ::sendto(tx, &i, sizeof i, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      next += gap;
      std::this_thread::sleep_until(next);
    }
    reader.join();
    got.sent = count;
    ::close(tx);
    ::close(rx);
    return got;
  }

  std::string tag_;
  bool made_ = false;
  Child impair_;
};

TEST_F(ImpairToolTest, JitterAndStallsKeepOrder) {
  // Jitter twenty times the spacing of the datagrams, and 300 ms stalls every 500 ms on
  // average over the 3 s of sending.
  link({"--delay", "2", "--jitter", "20", "--spike", "300", "--spike-every", "500", "--seed", "3"});
  const auto got = send_numbered(3000, 1ms);
  EXPECT_EQ(got.seqs.size(), 3000u) << "nothing is lost without a loss option";
  EXPECT_TRUE(got.in_order()) << "a datagram overtook the one before it";
  EXPECT_GE(got.longest_gap(), 250ms) << "no stall was seen";
}

TEST_F(ImpairToolTest, LossComesInRunsOnlyUnderTheGilbertModel) {
  struct Row {
    std::vector<std::string> opts;
    double min_pct, max_pct;  // loss
    double min_run, max_run;  // mean run of consecutive losses
  };
  // Gilbert: bad 2 / (2 + 25) of the time, about 7.4% lost, in runs of 4 on average.
  // Uniform 5%: runs of about 1.05.
  const Row rows[] = {
      {{"--burst-enter", "2", "--burst-leave", "25", "--seed", "5"}, 4, 12, 2.5, 6},
      {{"--loss", "5", "--seed", "5"}, 3, 7, 1, 1.4},
  };
  for (const auto& row : rows) {
    std::string shown;
    for (const auto& o : row.opts) shown += o + " ";
    link(row.opts);
    const auto got = send_numbered(5000, 200us);
    EXPECT_TRUE(got.in_order()) << shown;
    EXPECT_GE(got.lost_pct(), row.min_pct) << shown;
    EXPECT_LE(got.lost_pct(), row.max_pct) << shown;
    EXPECT_GE(got.mean_loss_run(), row.min_run) << shown;
    EXPECT_LE(got.mean_loss_run(), row.max_run) << shown;
    impair_.stop();
  }
}

#endif

}  // namespace
