// Streams of mappings on a node's link: one more stream on the link's connection, its
// kind byte and opening descriptor written before the caller gets the halves.

#include <fmt/format.h>

#include "hub/node_pool/node_pool.h"

std::expected<NodePool::TunnelHalves, std::string> NodePool::open_tunnel_stream(const std::string& node_id,
                                                                                std::uint8_t kind,
                                                                                std::span<const std::uint8_t> descriptor) {
  if (Runtime::on_runtime_thread()) {
    return std::unexpected(
        "open_tunnel_stream called from within the asynchronous runtime; it must run on a dedicated thread");
  }
  auto link = live_remote(node_id);
  if (!link || !link->connection || !link->runtime) return std::unexpected(std::string(kNotConnectedFirst));
  auto bi = link->connection->open_bi(std::chrono::seconds(15));
  if (!bi) {
    if (bi.error() == "timed out") return std::unexpected("open stream timed out");
    return std::unexpected(fmt::format("open tunnel stream (node not connected?): {}", bi.error()));
  }
  auto send = std::make_unique<SendStream>(std::move(bi->send));
  auto recv = std::make_unique<RecvStream>(std::move(bi->recv));
  if (auto w = send->write_all(std::span(&kind, 1)); !w) {
    return std::unexpected(fmt::format("write tunnel kind byte: {}", w.error().message));
  }
  if (auto w = send->write_all(descriptor); !w) {
    return std::unexpected(fmt::format("write tunnel descriptor: {}", w.error().message));
  }
  if (auto f = send->flush(); !f) return std::unexpected(fmt::format("flush tunnel handshake: {}", f.error().message));
  return TunnelHalves{std::move(recv), std::move(send)};
}
