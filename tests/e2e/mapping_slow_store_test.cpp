// Mappings while a save of the table cannot finish: a slow disk, or a quarnd command
// writing in the same directory, holds up the change that saves and nothing else.

#include <sys/file.h>

#include <future>
#include <sstream>

#include "core/fd.h"
#include "e2e/mappings_support.h"

namespace mappings_test {
namespace {

// Whether a process of `pid` waits for an flock (a "->" line of /proc/locks).
bool slow_store_waits_on_flock(pid_t pid) {
  std::istringstream locks(slurp("/proc/locks"));
  for (std::string line; std::getline(locks, line);) {
    std::istringstream words(line);
    std::string id, arrow, kind, advisory, mode, holder;
    words >> id >> arrow >> kind >> advisory >> mode >> holder;
    if (arrow == "->" && kind == "FLOCK" && holder == std::to_string(pid)) return true;
  }
  return false;
}

TEST_F(MappingsTest, AStalledTableSaveHoldsUpNeitherMappedTrafficNorOtherClients) {
  FrameClient& c = *c_;
  const std::string local = std::to_string(support::free_tcp_port());
  const std::string id = add(c, *b_, "tcp", local, echo_->tcp_target());
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(pushed(c, id, "bound", 0, true));

  // Every save locks the table's directory first: while the test holds that lock the next
  // save stands still, as one on a disk that takes seconds to flush does.
  const fs::path root = a_->daemon().node_root();
  // Closing the descriptor, here or when the test fails early, lets the save go on.
  owned_fd::Fd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_GE(dir.get(), 0);
  ASSERT_EQ(::flock(dir.get(), LOCK_EX), 0);

  FrameClient adder(a_->socket());
  adder.hello();
  const std::string second = std::to_string(support::free_tcp_port());
  adder.send_json(kMapAdd,
                  Json{{"kind", "tcp"}, {"local", second}, {"remote", echo_->tcp_target()}, {"nodeId", b_->id()}, {"mode", "ro"}});
  EXPECT_TRUE(eventually([&] { return slow_store_waits_on_flock(a_->pid()); }, 10s)) << "the save never started";

  // A new connection through the running mapping is carried meanwhile...
  auto carried = std::async(std::launch::async, [&] { return round_trip(local, "while saving"); });
  const bool in_time = carried.wait_for(10s) == std::future_status::ready;
  EXPECT_TRUE(in_time) << "a new mapped connection waited for the save";
  // ...and another client's listing is answered.
  FrameClient other(a_->socket());
  other.hello();
  other.send(kMapList, "");
  EXPECT_TRUE(other.wait_tag(kMapListReply, std::nullopt, 10s).has_value()) << "another client's listing waited for the save";

  dir = owned_fd::Fd();
  EXPECT_EQ(carried.get(), echoed("while saving"));
  auto ack = adder.wait_for([](const RawFrame& f) { return f.tag == tags::Ack || f.tag == tags::Error; });
  ASSERT_TRUE(ack.has_value());
  EXPECT_EQ(ack->body, kAck);
  EXPECT_EQ(listed(c).size(), 2u);
  EXPECT_EQ(round_trip(second, "added"), echoed("added"));
}

}  // namespace
}  // namespace mappings_test
