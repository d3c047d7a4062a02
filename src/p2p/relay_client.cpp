#include "p2p/relay_client.h"

#include <algorithm>
#include <cstring>

#include "core/thread.h"
#include "core/logging.h"
#include "p2p/relay_wire.h"

namespace relay_client {

using relay_wire::FrameType;

namespace {

constexpr std::string_view kTarget = "quarn_p2p::relay_client";
constexpr auto kDialTimeout = std::chrono::seconds(10);
constexpr auto kBackoffStart = std::chrono::milliseconds(100);
constexpr auto kBackoffMax = std::chrono::milliseconds(5000);
// A session that lasted this long restarts the back-off: a relay that drops each link soon
// after registering it is then redialed no more often than one that refuses.
constexpr auto kSessionProven = kBackoffMax;
constexpr std::size_t kWriteBatch = 256 * 1024;
constexpr std::size_t kRecvBatch = 256 * 1024;

uint64_t now_ns() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

uint64_t to_ns(std::chrono::milliseconds d) { return static_cast<uint64_t>(d.count()) * 1'000'000; }
}  // namespace

std::expected<std::unique_ptr<TlsLink>, std::string> dial_and_register(const RelayUrl& url, bool insecure,
                                                                       const SecretKey& key,
                                                                       std::chrono::milliseconds timeout) {
  auto link = TlsLink::dial(url, insecure, timeout);
  if (!link) return std::unexpected(link.error());
  (*link)->set_deadline((*link)->dial_deadline());  // a relay that never says HELLO or answers AUTH
  auto hello = (*link)->read_frame();
  if (!hello) return std::unexpected("relay hello: " + hello.error());
  auto challenge = relay_wire::parse_key32(hello->payload);
  if (hello->type != FrameType::Hello || !challenge) {
    return std::unexpected(std::string("relay hello: unexpected frame"));
  }
  auto exporter = (*link)->exporter();
  auto msg = relay_wire::auth_message(*challenge, exporter);
  auto sig = endpoint_id::sign(key, msg);
  auto pub = key.public_key();
  auto auth = relay_wire::frame(FrameType::Auth, {pub.bytes, sig});
  if (auto w = (*link)->write_all(auth); !w) return std::unexpected("relay auth: " + w.error());
  auto answer = (*link)->read_frame();
  if (!answer) return std::unexpected("relay auth: " + answer.error());
  if (answer->type == FrameType::AuthFail) {
    const std::string_view reason(reinterpret_cast<const char*>(answer->payload.data()), answer->payload.size());
    return std::unexpected("relay auth failed: " + relay_wire::shown_text(reason));
  }
  if (answer->type != FrameType::AuthOk) return std::unexpected(std::string("relay auth: unexpected frame"));
  (*link)->set_deadline(std::chrono::steady_clock::time_point::max());
  return std::move(*link);
}

RelayLink::RelayLink(RelayUrl url, bool insecure, SecretKey key, Callbacks cb, Liveness live)
    : url_(std::move(url)), insecure_(insecure), key_(key), cb_(std::move(cb)), live_(live) {}

bool RelayLink::start() {
  {
    std::lock_guard lock(mu_);
    if (closing_) return true;
    ended_ = false;
  }
  auto t = thread::spawn("quarn-p2p-relay", [self = shared_from_this()] {
    self->run();
    std::lock_guard lock(self->mu_);
    self->ended_ = true;
    self->cv_.notify_all();
  });
  if (t) {
    thread_ = std::move(*t);
    return true;
  }
  std::lock_guard lock(mu_);
  ended_ = true;
  return false;
}

RelayLink::~RelayLink() {
  // The last holder may be the link's own thread (after a close that stopped waiting).
  if (thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }
}

void RelayLink::fill_send_header(std::vector<uint8_t>& frame, const EndpointId& dst) {
  relay_wire::put_header(frame.data(), FrameType::Send, frame.size() - relay_wire::kHeaderLen);
  std::memcpy(frame.data() + relay_wire::kHeaderLen, dst.bytes.data(), 32);
}

bool RelayLink::send(std::vector<uint8_t> frame) {
  {
    std::lock_guard lock(mu_);
    if (closing_ || queue_.size() >= kQueueCapacity) {
      dropped_.fetch_add(1);
      return false;
    }
    queue_.push_back(std::move(frame));
  }
  cv_.notify_all();
  return true;
}

void RelayLink::send_all(std::vector<std::vector<uint8_t>>& frames) {
  std::size_t dropped = 0;
  {
    std::lock_guard lock(mu_);
    for (auto& f : frames) {
      if (closing_ || queue_.size() >= kQueueCapacity) {
        ++dropped;
      } else {
        queue_.push_back(std::move(f));
      }
    }
  }
  frames.clear();
  if (dropped > 0) dropped_.fetch_add(dropped);
  cv_.notify_all();
}

void RelayLink::recycle(std::vector<uint8_t>&& buf) {
  std::lock_guard lock(spare_mu_);
  if (spare_.size() < kSpareBuffers) spare_.push_back(std::move(buf));
}

void RelayLink::close() {
  std::unique_lock lock(mu_);
  closing_ = true;
  cv_.notify_all();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) {
    if (cv_.wait_for(lock, std::chrono::seconds(2), [&] { return ended_; })) {
      lock.unlock();
      thread_.join();
    } else {
      thread_.detach();
    }
  }
}

void RelayLink::run() {
  auto backoff = kBackoffStart;
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (closing_) return;
    }
    auto link = dial_and_register(url_, insecure_, key_, kDialTimeout);
    if (link) {
      logging::info(kTarget, "relay registered", {{"relay", url_.to_string()}});
      const auto began = std::chrono::steady_clock::now();
      run_session(**link);
      logging::info(kTarget, "relay link down", {{"relay", url_.to_string()}});
      if (std::chrono::steady_clock::now() - began >= kSessionProven) backoff = kBackoffStart;
    } else {
      logging::warn(kTarget, "relay link failed", {{"relay", url_.to_string()}, {"error", link.error()}});
    }
    std::unique_lock lock(mu_);
    if (closing_) return;
    cv_.wait_for(lock, backoff, [&] { return closing_; });
    backoff = std::min(backoff * 2, std::chrono::duration_cast<std::chrono::milliseconds>(kBackoffMax));
  }
}

void RelayLink::run_session(TlsLink& link) {
  {
    std::lock_guard lock(mu_);
    session_up_ = true;
    current_ = &link;
  }
  registered_ = true;
  last_rx_ns_ = now_ns();
  link.set_user_timeout(live_.dead_after);
  auto relay_addr = link.reflection_addr();
  if (cb_.on_state) cb_.on_state(true, relay_addr);
  std::thread w;
  if (auto t = thread::spawn("quarn-p2p-rwr", [this, &link] { writer(link); })) w = std::move(*t);

  std::vector<Datagram> batch;
  std::size_t batch_bytes = 0;
  std::vector<uint8_t> payload;
  for (;;) {
    // A RECV frame's buffer becomes the datagram itself (no copy); other frames reuse payload.
    auto type = link.read_frame_into(payload);
    if (!type) break;
    last_rx_ns_.store(now_ns(), std::memory_order_relaxed);
    switch (*type) {
      case FrameType::Recv:
        if (relay_wire::parse_routed(payload)) {
          Datagram d;
          std::memcpy(d.peer.bytes.data(), payload.data(), 32);
          d.bytes = std::move(payload);
          d.skip = 32;
          batch_bytes += d.bytes.size();
          batch.push_back(std::move(d));
          payload = {};
          std::lock_guard lock(spare_mu_);
          if (!spare_.empty()) {
            payload = std::move(spare_.back());
            spare_.pop_back();
          }
        }
        break;
      case FrameType::PeerGone:
        if (auto key = relay_wire::parse_key32(payload); key && cb_.on_peer_gone) {
          EndpointId id;
          std::memcpy(id.bytes.data(), key->data(), 32);
          cb_.on_peer_gone(id);
        }
        break;
      case FrameType::Ping:
        // Only a PING of its 8 bytes: echoing larger ones would let a relay that does not
        // read fill the queue with answers of 64 KiB each.
        if (payload.size() == 8) send(relay_wire::frame(FrameType::Pong, {payload}));
        break;
      default:
        break;
    }
    // A batch holds what has arrived, up to kRecvBatch bytes.
    if (!batch.empty() && (batch_bytes >= kRecvBatch || !link.frame_ready())) {
      batch_bytes = 0;
      if (cb_.on_recv) cb_.on_recv(std::move(batch));
      batch = {};
    }
  }
  registered_ = false;
  {
    std::lock_guard lock(mu_);
    session_up_ = false;
  }
  cv_.notify_all();
  link.shutdown();
  if (w.joinable()) w.join();
  {
    std::lock_guard lock(mu_);
    current_ = nullptr;
  }
  if (cb_.on_state) cb_.on_state(false, relay_addr);
}

// Also keeps the session alive: pings when the link is idle and shuts the session down
// when the relay has gone silent.
void RelayLink::writer(TlsLink& link) {
  std::vector<uint8_t> buf;
  auto flush_deadline = std::chrono::steady_clock::time_point::max();
  const uint64_t ping_idle = to_ns(live_.ping_idle);
  const uint64_t dead_after = to_ns(live_.dead_after);
  const auto tick = std::min(live_.ping_idle, live_.dead_after) / 4;
  const uint64_t stall = dead_after / 2;
  uint64_t last_tx = now_ns();
  uint64_t last_ping = 0;
  uint64_t pings = 0;
  // This thread's last turn; at first the session's start, which a thread that began late
  // (the process stopped meanwhile) must count as one.
  uint64_t looked = last_rx_ns_.load(std::memory_order_relaxed);
  uint64_t heard_from = 0;     // silence counts from no earlier than this
  bool ping_due = false;
  for (;;) {
    buf.clear();
    {
      std::unique_lock lock(mu_);
      for (;;) {
        uint64_t rx = last_rx_ns_.load(std::memory_order_relaxed);  // before now: never later than it
        const uint64_t now = now_ns();
        // A turn this late means the thread did not run meanwhile (the process was stopped
        // or a write held it; a suspended machine shows no gap, as its monotonic clock
        // stood still too), and the reader may not have run yet either: what the relay sent
        // may still wait unread in the socket. Its silence is counted again from here, with a
        // ping that asks it to answer.
        if (now - looked >= stall) {
          heard_from = now;
          ping_due = true;
        }
        looked = now;
        if (!queue_.empty() || closing_ || !session_up_) break;
        rx = std::max(rx, heard_from);
        if (now - rx >= dead_after) {
          lock.unlock();
          silent_drops_.fetch_add(1);
          logging::warn(kTarget, "relay link silent; redialing", {{"relay", url_.to_string()}});
          link.shutdown();
          return;
        }
        if (ping_due || ((now - rx >= ping_idle || now - last_tx >= ping_idle) && now - last_ping >= ping_idle)) {
          ping_due = false;
          last_ping = now;
          ++pings;
          std::array<uint8_t, 8> data{};
          for (int i = 0; i < 8; ++i) data[i] = static_cast<uint8_t>(pings >> (8 * (7 - i)));
          buf = relay_wire::frame(FrameType::Ping, {data});
          break;
        }
        cv_.wait_for(lock, tick);
      }
      if (!session_up_) return;
      if (queue_.empty() && closing_) break;
      if (closing_ && flush_deadline == std::chrono::steady_clock::time_point::max()) {
        flush_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
      }
      if (buf.empty() && queue_.size() == 1) {
        buf.swap(queue_.front());
        queue_.pop_front();
      }
      while (!queue_.empty() && buf.size() < kWriteBatch) {
        auto& f = queue_.front();
        buf.insert(buf.end(), f.begin(), f.end());
        queue_.pop_front();
      }
    }
    if (!link.write_all(buf)) break;
    last_tx = now_ns();
    if (std::chrono::steady_clock::now() > flush_deadline) break;
  }
  // Closing (or the write failed): end the session so the reader returns.
  link.shutdown();
}

}  // namespace relay_client
