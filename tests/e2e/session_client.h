#pragma once
// A control-socket client that keeps every frame it receives, in order, for tests that
// compare what several clients of one session saw.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "e2e/nodes_support.h"

namespace nodes {

// One client and everything it received, in order.
struct SessionClient {
  explicit SessionClient(const std::filesystem::path& socket) : c(socket) { sink = c.hello()["sinkId"].get<std::uint64_t>(); }
  FrameClient c;
  std::uint64_t sink = 0;
  std::vector<RawFrame> got;

  // Receives until `match` holds for a frame (kept too), within the limit.
  bool until(const std::function<bool(const RawFrame&)>& match, std::chrono::milliseconds limit = 15s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      auto f = c.recv(left);
      if (!f) return false;
      got.push_back(std::move(*f));
      if (match(got.back())) return true;
    }
  }
  bool reply(std::uint8_t tag, std::uint32_t id) {
    return until([&](const RawFrame& f) { return f.tag == tag && f.doc().value("id", Json()) == Json(id); });
  }
  // Whatever comes until the connection has been quiet a while.
  void drain(std::chrono::milliseconds quiet = 400ms) {
    while (auto f = c.recv(quiet)) got.push_back(std::move(*f));
  }
  std::string output() const {
    std::string out;
    for (const auto& f : got) {
      if ((f.tag == tags::PtyOutput || f.tag == 131) && f.body.size() >= 16) out += f.body.substr(16);
    }
    return out;
  }
  bool shows(std::string_view text) {
    if (output().find(text) != std::string::npos) return true;
    return until([&](const RawFrame&) { return output().find(text) != std::string::npos; });
  }
};

}  // namespace nodes
