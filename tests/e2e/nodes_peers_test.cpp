// Two peers of one node, each a daemon linked to it over a connection of its own through a
// real loopback relay: what one peer asks of the node does not hold up the other.

#include <fcntl.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include <gtest/gtest.h>

#include "e2e/nodes_support.h"
#include "proto/uuid.h"
#include "support/relay_process.h"

namespace nodes_peers_test {
namespace {

using namespace nodes;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Holds every exec of one program until let go (fanotify permission events; needs root).
// Letting go, or destruction, allows the held exec and every later one.
class ExecGate {
 public:
  explicit ExecGate(const fs::path& program) {
    fd_ = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_CLOEXEC);
    if (fd_ >= 0 && ::fanotify_mark(fd_, FAN_MARK_ADD, FAN_OPEN_EXEC_PERM, AT_FDCWD, program.c_str()) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~ExecGate() {
    let_go();
    if (fd_ >= 0) ::close(fd_);  // answers whatever else waits
  }
  ExecGate(const ExecGate&) = delete;
  ExecGate& operator=(const ExecGate&) = delete;

  bool ok() const { return fd_ >= 0; }
  // Waits until an exec of the program is held.
  bool held(std::chrono::milliseconds limit) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return false;
    fanotify_event_metadata ev{};
    if (::read(fd_, &ev, sizeof ev) < static_cast<ssize_t>(sizeof ev) || ev.fd < 0) return false;
    held_ = ev.fd;
    return true;
  }
  void let_go() {
    if (held_ < 0) return;
    fanotify_response r{held_, FAN_ALLOW};
    (void)!::write(fd_, &r, sizeof r);
    ::close(held_);
    held_ = -1;
    // Later execs pass unasked.
    (void)::fanotify_mark(fd_, FAN_MARK_FLUSH, 0, AT_FDCWD, nullptr);
  }

 private:
  int fd_ = -1;
  int held_ = -1;
};

class NodesPeersTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { relay_ = std::make_unique<support::RelayProcess>(QUARN_RELAY_BIN); }
  static void TearDownTestSuite() { relay_.reset(); }

  // X and Y linked to B; a client of each.
  void SetUp() override {
    x_.start(relay_->url(), {});
    y_.start(relay_->url(), {});
    b_.start(relay_->url(), {x_.dial_key(), y_.dial_key()});
    x_client_ = linked(x_);
    y_client_ = linked(y_);
  }

  std::unique_ptr<FrameClient> linked(Node& n) {
    auto c = std::make_unique<FrameClient>(n.socket());
    c->hello();
    c->send_json(tags::ConnectNode,
                 Json{{"id", 2}, {"nodeId", b_.id()}, {"relayUrl", relay_->url()}, {"insecureRelay", true}});
    EXPECT_TRUE(c->wait_tag(tags::Ack, 2));
    EXPECT_TRUE(c->wait_for([&](const RawFrame& f) { return is_state(f, b_, "online"); }, 30s)) << "never online";
    return c;
  }

  Json spawn_on_b(std::uint32_t id, const std::string& session, const std::string& shell) const {
    return Json{{"id", id}, {"op", "spawn"}, {"uuid", session}, {"kind", "shell"}, {"cols", 80}, {"rows", 24},
                {"shell", shell}, {"nodeId", b_.id()}};
  }

  static inline std::unique_ptr<support::RelayProcess> relay_;
  Node x_{"X"}, y_{"Y"}, b_{"B"};
  std::unique_ptr<FrameClient> x_client_, y_client_;
};

// X's session starts a program whose exec hangs (a slow disk, a network mount): until it
// runs, Y's keys still reach Y's own session on B and Y's List is answered.
TEST_F(NodesPeersTest, AnotherPeersKeysAndListPassASpawnWhoseChildIsStillStarting) {
  if (::geteuid() != 0) GTEST_SKIP() << "holding an exec (fanotify) needs root";
  const std::string mine = uuid::to_string(uuid::new_v4());
  y_client_->send_json(tags::Spawn, spawn_on_b(3, mine, "/bin/sh"));
  ASSERT_TRUE(y_client_->wait_tag(tags::Spawned, 3));

  const fs::path slow = b_.home() / "slow-sh";
  fs::copy_file("/bin/sh", slow, fs::copy_options::overwrite_existing);
  ExecGate gate(slow);
  if (!gate.ok()) GTEST_SKIP() << "fanotify permission events are not available here";
  const std::string theirs = uuid::to_string(uuid::new_v4());
  x_client_->send_json(tags::Spawn, spawn_on_b(3, theirs, slow.string()));
  ASSERT_TRUE(gate.held(15s)) << "X's session never reached its exec";

  y_client_->send(tags::Input, input_body(mine, "echo fair-$((6*7))\n"));
  EXPECT_TRUE(output_has(*y_client_, mine, "fair-42", 10s)) << "Y's keys waited for X's start";
  y_client_->send_json(tags::List, Json{{"id", 4}, {"op", "list"}, {"nodeId", b_.id()}});
  EXPECT_TRUE(y_client_->wait_tag(tags::ListReply, 4, 10s)) << "Y's List waited for X's start";
  EXPECT_FALSE(x_client_->wait_tag(tags::Spawned, 3, 0ms)) << "X's session reported started while its exec was held";

  gate.let_go();
  ASSERT_TRUE(x_client_->wait_tag(tags::Spawned, 3));
  y_client_->send_json(tags::List, Json{{"id", 5}, {"op", "list"}, {"nodeId", b_.id()}});
  auto listed = y_client_->wait_tag(tags::ListReply, 5);
  ASSERT_TRUE(listed);
  std::size_t both = 0;
  const Json doc = listed->doc();
  for (const auto& s : doc["sessions"]) both += s["uuid"] == mine || s["uuid"] == theirs;
  EXPECT_EQ(both, 2u) << listed->body;
  for (auto [c, session] : {std::pair{x_client_.get(), theirs}, std::pair{y_client_.get(), mine}}) {
    c->send_json(tags::Kill, Json{{"id", 9}, {"op", "kill"}, {"uuid", session}, {"nodeId", b_.id()}});
    EXPECT_TRUE(c->wait_tag(tags::Ack, 9));
  }
}

}  // namespace
}  // namespace nodes_peers_test
