#pragma once
// Real client Initials for flood tests: the first Initial of each of `want` dials made
// through a relay to a key registered here by a bare link, so nothing reaches anyone else.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "p2p/endpoint.h"
#include "p2p/relay_client.h"
#include "p2p/relay_wire.h"

namespace initial_capture {

// Returns what came within `wait` (maybe fewer than `want`); an error only when the
// relay or the dialing endpoint could not be had.
inline std::expected<std::vector<std::vector<uint8_t>>, std::string> capture(const std::shared_ptr<Runtime>& rt,
                                                                              const RelayUrl& url, bool insecure,
                                                                              std::size_t want,
                                                                              std::chrono::seconds wait) {
  const SecretKey sink_key = SecretKey::generate();
  auto sink = relay_client::dial_and_register(url, insecure, sink_key, std::chrono::seconds(10));
  if (!sink) return std::unexpected("relay: " + sink.error());
  std::vector<std::vector<uint8_t>> out;
  std::mutex mu;
  std::condition_variable cv;
  std::set<std::vector<uint8_t>> dcids;
  std::thread reader([&, l = sink->get()] {
    for (;;) {
      auto f = l->read_frame();
      if (!f) return;
      if (f->type != relay_wire::FrameType::Recv) continue;
      auto r = relay_wire::parse_routed(f->payload);
      if (!r) continue;
      auto d = r->datagram;
      // Long header, Initial (v1): 1 type, 4 version, DCID length and DCID.
      if (d.size() < 7 || (d[0] & 0xf0) != 0xc0 || d.size() < 6u + d[5]) continue;
      std::vector<uint8_t> dcid(d.begin() + 6, d.begin() + 6 + d[5]);
      std::lock_guard lock(mu);
      if (out.size() < want && dcids.insert(std::move(dcid)).second) out.emplace_back(d.begin(), d.end());
      cv.notify_all();
    }
  });
  std::string error;
  {
    EndpointConfig cfg;
    cfg.insecure_relay = insecure;
    auto dialer = Endpoint::bind(rt, cfg);
    if (dialer) {
      for (std::size_t i = 0; i < want; ++i) dialer->async_connect(sink_key.public_key(), url, endpoint::kAlpn, [](auto) {});
      std::unique_lock lock(mu);
      cv.wait_for(lock, wait, [&] { return out.size() >= want; });
      lock.unlock();
      dialer->close();
    } else {
      error = dialer.error();
    }
  }
  (*sink)->shutdown();
  reader.join();
  if (!error.empty()) return std::unexpected(error);
  return out;
}

}  // namespace initial_capture
