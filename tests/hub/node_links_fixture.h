#pragma once
// The node links' tests' fixture: a scripted remote node on a socket pair, a pool that
// dials it, and what a client of the pool received.

#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "core/zstd_layer.h"
#include "hub/node_pool/node_pool.h"
#include "proto/io_error.h"
#include "proto/session_messages.h"

namespace {

using namespace std::chrono_literals;

// One end of a socket pair, owned.
class FdHalf final : public stream::ByteReader, public stream::ByteWriter {
 public:
  explicit FdHalf(int fd) : fd_(fd), s_(fd) {}
  ~FdHalf() override { ::close(fd_); }
  io_error::Result<std::size_t> read_some(std::span<std::uint8_t> b) override { return s_.read_some(b); }
  io_error::Result<std::size_t> write_some(std::span<const std::uint8_t> b) override { return s_.write_some(b); }

 private:
  int fd_;
  stream::FdStream s_;
};

inline std::string text(const std::vector<std::uint8_t>& v) { return {v.begin(), v.end()}; }
inline std::vector<std::uint8_t> link_bytes(std::string_view s) { return {s.begin(), s.end()}; }

// A remote node: answers Hello with `answer` (HelloOk by default), then serves frames
// compressed: List gets an empty ListReply with its id, anything else an Ack.
class FakeNode {
 public:
  explicit FakeNode(std::optional<Frame> answer = std::nullopt) : answer_(std::move(answer)) {}
  ~FakeNode() {
    for (int fd : remote_ends_) ::shutdown(fd, SHUT_RDWR);
    for (auto& t : threads_) t.join();
  }

  Dialer dialer() {
    return [this](const RemoteDial&) -> std::expected<DialedLink, std::string> {
      ++dials;
      if (before_dial) before_dial();
      if (fail_next > 0) {
        --fail_next;
        return std::unexpected("unreachable");
      }
      int sv[2];
      EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
      {
        std::lock_guard lock(mu_);
        remote_ends_.push_back(sv[1]);
      }
      threads_.emplace_back([this, fd = sv[1]] { serve(fd); });
      DialedLink link;
      link.reader = std::make_unique<FdHalf>(::dup(sv[0]));
      link.writer = std::make_unique<FdHalf>(sv[0]);
      return link;
    };
  }
  std::vector<Frame> received() {
    std::lock_guard lock(mu_);
    return received_;
  }
  // Ends every served link as a dead node would.
  void drop_links() {
    std::lock_guard lock(mu_);
    for (int fd : remote_ends_) ::shutdown(fd, SHUT_RDWR);
  }

  std::atomic<int> dials{0};
  std::atomic<int> fail_next{0};
  std::atomic<bool> silent{false};  // takes requests without answering them
  std::function<void()> before_dial;
  // Frames the node sends, in order, before it answers a frame (the events that frame
  // causes, or any the node sent just before); it may hold the node, which then reads on.
  std::function<std::vector<Frame>(const Frame&)> events_for;

 private:
  void serve(int fd) {
    stream::FdStream raw(fd);
    if (!frame::read_frame(raw)) return;
    if (answer_) {
      (void)frame::write_frame(raw, answer_->tag, answer_->payload);
      return;
    }
    HelloOk ok{1, 4, 1, 0, std::nullopt, 77, "0.8.5", SystemInfo{"linux", "x86_64"}, true, std::nullopt, "b1"};
    ASSERT_TRUE(frame::write_frame(raw, Tag::HelloOk, record::encode(ok)));
    auto zr = LayerReader::create(std::make_unique<FdHalf>(::dup(fd)));
    auto zw = LayerWriter::create(std::make_unique<FdHalf>(::dup(fd)), 3);
    ASSERT_TRUE(zr && zw);
    while (auto f = frame::read_frame(*zr)) {
      {
        std::lock_guard lock(mu_);
        received_.push_back(*f);
      }
      const std::string body = text(f->payload);
      const auto at = body.find(R"("id":)");
      const std::uint32_t id = at == std::string::npos ? 0 : static_cast<std::uint32_t>(std::stoul(body.substr(at + 5)));
      if (events_for) {
        for (const auto& e : events_for(*f)) (void)frame::write_frame(*zw, e.tag, e.payload);
      }
      if (silent) continue;
      if (f->tag == Tag::List) {
        (void)frame::write_frame(*zw, Tag::ListReply, record::encode(ListReply{id, {}}));
      } else if (f->tag != Tag::Input) {
        (void)frame::write_frame(*zw, Tag::Ack, record::encode(Ack{id, true}));
      }
    }
  }

  std::optional<Frame> answer_;
  std::mutex mu_;
  std::vector<Frame> received_;  // guarded by mu_
  std::vector<int> remote_ends_;  // guarded by mu_
  std::vector<std::thread> threads_;
};

inline LinkTiming fast_timing() {
  LinkTiming t = LinkTiming::defaults();
  t.backoff = [](std::uint32_t) { return 30ms; };
  t.jitter = [] { return 10ms; };
  t.throttled_wait = 20ms;
  t.enqueue_deadline = 50ms;
  return t;
}

inline const RemoteDial kTarget{"node-b", "https://127.0.0.1:1", true};

inline std::shared_ptr<NodePool> pool_for(FakeNode& node, LinkTiming timing = fast_timing()) {
  return std::make_shared<NodePool>(status::PushTiming{}, std::move(timing), node.dialer());
}

// The NodeStateChanged bodies a client received, in order, until `last` within the limit.
inline std::vector<std::string> states_until(outbound::Receiver& rx, std::string_view last, std::chrono::milliseconds limit) {
  std::vector<std::string> out;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (auto f = rx.recv_until(deadline)) {
    if ((*f)->tag != Tag::NodeStateChanged) continue;
    out.push_back(text((*f)->payload));
    if (out.back().find(last) != std::string::npos) break;
  }
  return out;
}

// Every frame a client has waiting now or within `limit`, NodeStateChanged left out.
inline std::vector<std::string> replies_within(outbound::Receiver& rx, std::chrono::milliseconds limit) {
  std::vector<std::string> out;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (auto f = rx.recv_until(deadline)) {
    if ((*f)->tag == Tag::NodeStateChanged) continue;
    out.push_back(std::string(tag::name((*f)->tag)) + " " + text((*f)->payload));
  }
  return out;
}

template <class P>
bool links_eventually(P pred, std::chrono::milliseconds limit = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

}  // namespace
