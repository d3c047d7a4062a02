// Streams of mappings on a node's link: one more stream on the link's connection, its
// kind byte and opening descriptor written before the caller gets the halves.

#include <fmt/format.h>

#include "hub/node_pool/node_pool.h"

namespace {

inline constexpr std::string_view kCancelled = "stream cancelled";

// A stream's receiving half whose reads another thread can cut short.
class CancellableReader final : public stream::ByteReader {
 public:
  CancellableReader(RecvStream recv, std::shared_ptr<StreamCancel> cancel)
      : recv_(std::move(recv)), cancel_(std::move(cancel)) {}
  io_error::Result<std::size_t> read_some(std::span<std::uint8_t> buf) override {
    if (cancel_->cancelled.load()) return io_error::fail(io_error::Kind::BrokenPipe, std::string(kCancelled));
    auto n = recv_.read_or(buf, cancel_->wake);
    if (!n && cancel_->cancelled.load()) return io_error::fail(io_error::Kind::BrokenPipe, std::string(kCancelled));
    return n;
  }

 private:
  RecvStream recv_;
  std::shared_ptr<StreamCancel> cancel_;
};

}  // namespace

std::expected<NodePool::TunnelHalves, std::string> NodePool::open_tunnel_stream(const std::string& node_id,
                                                                                std::uint8_t kind,
                                                                                std::span<const std::uint8_t> descriptor) {
  if (Runtime::on_runtime_thread()) {
    return std::unexpected(
        "open_tunnel_stream called from within the asynchronous runtime; it must run on a dedicated thread");
  }
  auto link = live_remote(node_id);
  if (!link || !link->connection || !link->runtime) return std::unexpected(std::string(kNotConnectedFirst));
  // The kind byte and the descriptor go out with the stream's opening: the far side has
  // them a thread wake-up or two sooner than if this thread wrote them after the open.
  const bool with_opening = 1 + descriptor.size() <= connection::kMaxFirstBytes;
  std::vector<std::uint8_t> first;
  if (with_opening) {
    first.reserve(1 + descriptor.size());
    first.push_back(kind);
    first.insert(first.end(), descriptor.begin(), descriptor.end());
  }
  auto bi = link->connection->open_bi(std::chrono::seconds(15), first);
  if (!bi) {
    if (bi.error() == "timed out") return std::unexpected("open stream timed out");
    return std::unexpected(fmt::format("open tunnel stream (node not connected?): {}", bi.error()));
  }
  auto send = std::make_unique<SendStream>(std::move(bi->send));
  auto cancel = std::make_shared<StreamCancel>();
  auto recv = std::make_unique<CancellableReader>(std::move(bi->recv), cancel);
  if (!with_opening) {
    if (auto w = send->write_all(std::span(&kind, 1)); !w) {
      return std::unexpected(fmt::format("write tunnel kind byte: {}", w.error().message));
    }
    if (auto w = send->write_all(descriptor); !w) {
      return std::unexpected(fmt::format("write tunnel descriptor: {}", w.error().message));
    }
  }
  if (auto f = send->flush(); !f) return std::unexpected(fmt::format("flush tunnel handshake: {}", f.error().message));
  return TunnelHalves{std::move(recv), std::move(send), std::move(cancel)};
}
