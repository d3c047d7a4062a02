// What arrives on the p2p layer's UDP socket and inside its connections: the first byte
// picks the part. 0: a UDP datagram as the receive loop sorts it (reflection answer,
// direct-path probe, or a QUIC packet's version and connection ids, as dispatch reads them
// before any connection sees it); 1: a DATAGRAM frame of candidates; 2: an endpoint id text.

#include <cstdlib>
#include <string_view>

#include "p2p/endpoint_id.h"
#include "p2p/endpoint_internal.h"
#include "p2p/relay_wire.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace p2p_internal;
  if (size == 0) return 0;
  std::span<const std::uint8_t> d(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      switch (classify_udp(d)) {
        case UdpKind::Reflection: {
          std::string_view text(reinterpret_cast<const char*>(d.data()), d.size());
          (void)relay_wire::parse_reflect_answer(text.substr(relay_wire::kReflectAnswerPrefix.size()));
          break;
        }
        case UdpKind::Probe:
          (void)probe_conn_id(d.first<kProbeLen>());
          break;
        case UdpKind::Quic: {
          ngtcp2_version_cid vc;
          if (d.empty() || ngtcp2_pkt_decode_version_cid(&vc, d.data(), d.size(), kCidLen) != 0) break;
          ngtcp2_pkt_hd hd;
          if (d[0] & 0x80) (void)ngtcp2_accept(&hd, d.data(), d.size());
          break;
        }
      }
      break;
    case 1:
      if (auto c = parse_candidates(d)) {
        if (c->size() != d[1]) std::abort();
      }
      break;
    default: {
      std::string_view text(reinterpret_cast<const char*>(d.data()), d.size());
      if (auto id = endpoint_id::EndpointId::parse(text)) {
        auto again = endpoint_id::EndpointId::parse(id->to_hex());
        if (!again || *again != *id) std::abort();
      }
    }
  }
  return 0;
}
