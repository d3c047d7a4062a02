// The relay protocol as a link reads it: the first byte picks the part. 0: a stream of
// frames, each payload read the way the endpoint and the relay read its type; 1: an HTTP
// head of the upgrade; 2: a reflection answer; 3: a relay URL, whose text form must parse
// back to the same URL.

#include <arpa/inet.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "p2p/relay_url.h"
#include "p2p/relay_wire.h"

namespace {

using relay_wire::FrameType;

void frames(std::span<const std::uint8_t> have) {
  for (;;) {
    relay_wire::Head head;
    if (relay_wire::next_head(have, head) != relay_wire::HeadStatus::Ready) return;
    if (have.size() < relay_wire::kHeaderLen + head.len) return;
    auto payload = have.subspan(relay_wire::kHeaderLen, head.len);
    switch (head.type) {
      case FrameType::Hello:
      case FrameType::PeerGone:
        (void)relay_wire::parse_key32(payload);
        break;
      case FrameType::Auth:
        if (auto a = relay_wire::parse_auth(payload)) {
          (void)relay_wire::auth_message(*relay_wire::parse_key32(payload.first(32)), a->key);
        }
        break;
      case FrameType::Send:
      case FrameType::Recv:
        if (auto r = relay_wire::parse_routed(payload)) {
          auto out = relay_wire::frame(FrameType::Recv, {r->key, r->datagram});
          if (out.size() != relay_wire::kHeaderLen + payload.size()) std::abort();
        }
        break;
      case FrameType::Ping:
        (void)relay_wire::frame(FrameType::Pong, {payload});
        break;
      default:
        break;
    }
    have = have.subspan(relay_wire::kHeaderLen + head.len);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::span<const std::uint8_t> rest(data + 1, size - 1);
  std::string_view text(reinterpret_cast<const char*>(rest.data()), rest.size());
  switch (data[0] % 4) {
    case 0:
      frames(rest);
      break;
    case 1:
      (void)relay_wire::is_upgrade_request(text);
      (void)relay_wire::first_line(text);
      break;
    case 2:
      if (auto r = relay_wire::parse_reflect_answer(text)) {
        in_addr a;
        (void)inet_pton(AF_INET, std::string(r->ip).c_str(), &a);
      }
      break;
    default:
      if (auto u = relay_url::RelayUrl::parse(text)) {
        auto again = relay_url::RelayUrl::parse(u->to_string());
        if (!again || *again != *u) std::abort();
      }
      break;
  }
  return 0;
}
