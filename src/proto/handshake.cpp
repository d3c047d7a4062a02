/*
 * Builds the opening Hello and judges the frames of the exchange on both sides. Each check goes
 * from tag to body to protocol version, so a version is compared only once the body has decoded.
 */
#include "proto/handshake.h"

#include <fmt/format.h>

namespace handshake {

Hello hello(std::uint32_t app_pid, std::uint32_t compression_level) {
  return Hello{1, "hello", wire::PROTO_VERSION, app_pid, compression_level};
}

std::expected<Hello, ErrorReply> check_first_frame(const Frame& f) {
  // Until a Hello decodes there is no request id to echo, so these two refusals carry id 0; a
  // version mismatch carries the sender's own id.
  if (f.tag != Tag::Hello) return std::unexpected(ErrorReply{0, "protocol", kExpectedHello});
  auto h = record::decode<Hello>(f.payload);
  if (!h) return std::unexpected(ErrorReply{0, "protocol", kBadHello});
  if (h->proto != wire::PROTO_VERSION) return std::unexpected(ErrorReply{h->id, "proto", kProtoMismatch});
  return *h;
}

std::expected<HelloOk, std::string> check_answer(const Frame& f) {
  // Error is tested before the HelloOk check so that the peer's code and message reach the caller.
  if (f.tag == Tag::Error) {
    auto e = record::decode<ErrorReply>(f.payload);
    if (!e) return std::unexpected(fmt::format("handshake refused: {}", e.error()));
    return std::unexpected(fmt::format("handshake refused: {}: {}", e->code, e->msg));
  }
  if (f.tag != Tag::HelloOk) return std::unexpected(fmt::format("expected HelloOk, got {}", tag::name(f.tag)));
  auto ok = record::decode<HelloOk>(f.payload);
  if (!ok) return std::unexpected(fmt::format("bad HelloOk: {}", ok.error()));
  if (ok->proto != wire::PROTO_VERSION) {
    return std::unexpected(
        fmt::format("protocol mismatch: daemon speaks {}, this side speaks {}", ok->proto, wire::PROTO_VERSION));
  }
  return *ok;
}

}  // namespace handshake
