#pragma once
// An outside node for overlay tests, built straight on the p2p layer: its own runtime and
// endpoint homed on a relay (certificate unchecked), an optional allowlist enforced like a
// worker's (close 403 "not in allowlist"), and a script run for every stream a dialer
// opens, each on its own thread. Closing (or destroying) it closes the endpoint and joins
// every thread it started.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "p2p/endpoint.h"

namespace support {

class OverlayPeer {
 public:
  // Runs on the stream's own thread; conn is the stream's connection.
  using Script = std::function<void(const Connection& conn, BiStream stream)>;

  // allow: when set, only these keys are admitted.
  OverlayPeer(const std::string& relay_url, std::optional<std::set<EndpointId>> allow = std::nullopt,
              SecretKey key = SecretKey::generate()) {
    auto rt = Runtime::create("quarn-test-peer", 2);
    if (!rt) return;
    rt_ = *rt;
    EndpointConfig cfg;
    cfg.secret = key;
    cfg.home_relay = *RelayUrl::parse(relay_url);
    cfg.insecure_relay = true;
    if (allow) {
      cfg.admission = [allow = *allow](const EndpointId& peer) -> std::optional<endpoint::Refusal> {
        if (allow.contains(peer)) return std::nullopt;
        return endpoint::Refusal{403, "not in allowlist"};
      };
    }
    auto ep = Endpoint::bind(rt_, std::move(cfg));
    if (!ep || !ep->wait_online(std::chrono::seconds(10))) return;
    ep_ = *ep;
  }
  ~OverlayPeer() { close(); }
  OverlayPeer(const OverlayPeer&) = delete;
  OverlayPeer& operator=(const OverlayPeer&) = delete;

  // False when the endpoint did not bind or come online.
  bool online() const { return ep_.has_value(); }
  EndpointId id() const { return ep_->id(); }
  const Endpoint& endpoint() const { return *ep_; }

  // Starts accepting; every stream of every admitted connection runs script.
  void serve(Script script) {
    auto self = state_;
    state_->threads_spawn([self, ep = *ep_, script = std::move(script)] {
      while (auto in = ep.accept()) {
        if (!in->has_value()) continue;
        Connection conn = **in;
        self->accepted.fetch_add(1);
        self->threads_spawn([self, conn, script] {
          while (auto s = conn.accept_bi()) {
            self->threads_spawn([conn, script, st = std::make_shared<BiStream>(std::move(*s))]() mutable {
              script(conn, std::move(*st));
            });
          }
        });
      }
    });
  }

  // Connections admitted so far.
  int accepted() const { return state_->accepted.load(); }

  void close() {
    if (ep_) ep_->close(std::chrono::seconds(3));
    state_->join_all();
  }

 private:
  struct State {
    std::mutex mu;
    std::vector<std::thread> threads;  // guarded by mu
    bool closing = false;              // guarded by mu
    std::atomic<int> accepted{0};

    void threads_spawn(std::function<void()> body) {
      std::lock_guard lock(mu);
      if (closing) return;
      threads.emplace_back(std::move(body));
    }
    void join_all() {
      for (;;) {
        std::vector<std::thread> batch;
        {
          std::lock_guard lock(mu);
          closing = true;
          batch.swap(threads);
        }
        if (batch.empty()) return;
        for (auto& t : batch) t.join();
      }
    }
  };

  std::shared_ptr<Runtime> rt_;
  std::optional<Endpoint> ep_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace support
