#include "p2p/connection.h"

#include <asio/post.hpp>

#include "core/logging.h"
#include "p2p/endpoint_internal.h"

namespace connection {

std::string CloseReason::text() const {
  // The peer chose these reasons; the text goes into logs and errors shown to users.
  const std::string peer = logging::shown(reason, kShownReason);
  switch (kind) {
    case Kind::LocallyClosed:
      return "locally closed: " + reason + " (code " + std::to_string(code) + ")";
    case Kind::ClosedByPeer:
      return "closed by peer: " + peer + " (code " + std::to_string(code) + ")";
    case Kind::TransportError:
      return "transport error: " + peer + " (code " + std::to_string(code) + ")";
    case Kind::TimedOut:
      return reason.empty() ? "timed out" : "timed out (" + reason + ")";
    case Kind::EndpointClosed:
      return "endpoint closed";
    case Kind::Unreachable:
      return reason;
  }
  return reason;
}

EndpointId Connection::remote_id() const {
  std::lock_guard lock(h_->conn->mu);
  return h_->conn->remote.value_or(EndpointId{});
}

uint64_t Connection::stable_id() const { return h_->conn->stable_id; }

void Connection::close(uint64_t code, std::string_view reason) const {
  auto c = h_->conn;
  asio::post(c->core->strand, [c, code, r = std::string(reason)] {
    c->close_app(code, r, CloseReason{CloseReason::Kind::LocallyClosed, code, r});
  });
}

std::optional<CloseReason> Connection::close_reason() const {
  std::lock_guard lock(h_->conn->mu);
  return h_->conn->close_reason;
}

CloseReason Connection::closed() const {
  auto& c = *h_->conn;
  std::unique_lock lock(c.mu);
  c.cv.wait(lock, [&] { return c.close_reason.has_value(); });
  return *c.close_reason;
}

void Connection::on_closed(std::function<void(const CloseReason&)> handler) const {
  auto c = h_->conn;
  std::unique_lock lock(c->mu);
  if (c->close_reason) {
    auto why = *c->close_reason;
    lock.unlock();
    asio::post(c->core->rt->io(), [handler = std::move(handler), why] { handler(why); });
    return;
  }
  c->close_waiters.push_back(std::move(handler));
}

std::expected<BiStream, std::string> Connection::accept_bi() const {
  auto& c = *h_->conn;
  std::unique_lock lock(c.mu);
  c.cv.wait(lock, [&] { return !c.incoming.empty() || c.close_reason.has_value(); });
  if (!c.incoming.empty()) {
    auto s = c.incoming.front();
    c.incoming.pop_front();
    lock.unlock();
    return BiStream{SendStream(s, h_), RecvStream(s, h_)};
  }
  return std::unexpected(c.close_reason->text());
}

void Connection::async_accept_bi(std::function<void(std::expected<BiStream, std::string>)> handler) const {
  auto c = h_->conn;
  std::unique_lock lock(c->mu);
  if (!c->incoming.empty()) {
    auto s = c->incoming.front();
    c->incoming.pop_front();
    lock.unlock();
    asio::post(c->core->rt->io(), [handler = std::move(handler), s, h = h_] { handler(BiStream{SendStream(s, h), RecvStream(s, h)}); });
    return;
  }
  if (c->close_reason) {
    auto text = c->close_reason->text();
    lock.unlock();
    asio::post(c->core->rt->io(), [handler = std::move(handler), text] { handler(std::unexpected(text)); });
    return;
  }
  c->accept_waiters.push_back(std::move(handler));
}

void Connection::async_open_bi(std::function<void(std::expected<BiStream, std::string>)> handler) const {
  auto c = h_->conn;
  // The handle rides along so the connection stays up until the stream exists.
  asio::post(c->core->strand, [c, h = h_, handler = std::move(handler)]() mutable {
    c->open_bi({[h, handler = std::move(handler)](std::expected<BiStream, std::string> r) { handler(std::move(r)); },
                {},
                false});
  });
}

std::expected<BiStream, std::string> Connection::open_bi(std::chrono::milliseconds limit) const {
  return open_bi(limit, {});
}

std::expected<BiStream, std::string> Connection::open_bi(std::chrono::milliseconds limit,
                                                         std::span<const uint8_t> first) const {
  static_assert(kMaxFirstBytes <= p2p_internal::kSendBufferLimit);
  if (first.size() > kMaxFirstBytes) return std::unexpected(std::string("first bytes exceed the send buffer"));
  struct Wait {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<std::expected<BiStream, std::string>> result;
  };
  auto w = std::make_shared<Wait>();
  // The waiter is woken from the strand itself: it only hands the stream over, and a post
  // to the runtime would cost the opening one more thread wake-up.
  p2p_internal::Conn::PendingOpen open{[w, h = h_](std::expected<BiStream, std::string> r) {
                                         std::lock_guard lock(w->mu);
                                         w->result.emplace(std::move(r));
                                         w->cv.notify_all();
                                       },
                                       std::vector<uint8_t>(first.begin(), first.end()), true};
  auto c = h_->conn;
  // Opened here when the strand is free: the first packet leaves without a hand-off.
  if (inline_exec::run_here_if_free(c->core->strand, [c, open = std::move(open)]() mutable { c->open_bi(std::move(open)); })) {
    c->core->inline_passes.fetch_add(1, std::memory_order_relaxed);
  }
  std::unique_lock lock(w->mu);
  if (!w->cv.wait_for(lock, limit, [&] { return w->result.has_value(); })) return std::unexpected(std::string("timed out"));
  return std::move(*w->result);
}

PathSnapshot Connection::paths() const {
  std::lock_guard lock(h_->conn->mu);
  return h_->conn->snap;
}

uint64_t Connection::receive_window() const {
  const auto& c = *h_->conn;
  return c.core->cfg.transport.connection_receive_window - c.rx_window_used.load(std::memory_order_relaxed);
}

}  // namespace connection
