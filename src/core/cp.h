#pragma once
// The blocking HTTPS client of the control plane: account sign-in, presence heartbeats and
// the pair-code broker. Every HTTP status comes back as a CpResponse; only transport and
// read failures are errors. Nothing here retries or logs (tokens must never reach a log).

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace cp {

inline constexpr std::string_view kDefaultGateUrl = "https://gate.quarn.example";
inline constexpr std::size_t kMaxBody = 10 * 1024 * 1024;

inline constexpr std::string_view kHeadTimeout = "timed out waiting for the response head";
inline constexpr std::string_view kBodyTooLarge = "response body exceeds 10485760 bytes";
inline constexpr std::string_view kBodyNotUtf8 = "response body is not valid UTF-8";
inline constexpr std::string_view kBadToken = "the token holds a control character; not sent";

struct CpResponse {
  std::uint16_t status = 0;
  nlohmann::json body;  // null when the body is empty, not JSON or nested past json::kMaxDepth
};

struct Limits {
  std::chrono::milliseconds connect{10'000};
  // From sending the request to the end of the response head.
  std::chrono::milliseconds response_head{15'000};
  // A body that brings fewer than body_floor bytes in a body_window fails.
  std::size_t body_floor = 1024;
  std::chrono::milliseconds body_window{30'000};
  // The whole exchange: replies are small JSON documents.
  std::chrono::milliseconds total{120'000};
};

// An HTTP agent whose connections and name lookups are shared by every call; safe to use
// from several threads at once. Each call blocks only its own thread.
class Agent {
 public:
  explicit Agent(Limits limits = {});
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // GET with "Authorization: Bearer <token>", sent even for an empty token. A token with a
  // control character (CR and LF would end the header and start others) fails with
  // kBadToken before anything is sent, here and in post.
  std::expected<CpResponse, std::string> get(const std::string& url, std::string_view token);
  // POST of the compact body (object keys in ascending byte order) as application/json;
  // Authorization only when a token is given.
  std::expected<CpResponse, std::string> post(const std::string& url, const nlohmann::json& body,
                                              std::optional<std::string_view> token);

  struct Shared;

 private:
  const Limits limits_;
  const std::unique_ptr<Shared> shared_;
};

// QUARN_GATE_URL when set, valid UTF-8 and not empty, else the default; trailing "/" removed.
// Read at every request.
std::string gate_url();

// gate_url() followed directly by path, through the process's one agent.
std::expected<CpResponse, std::string> get_json(std::string_view path, std::string_view token);
std::expected<CpResponse, std::string> post_json(std::string_view path, const nlohmann::json& body,
                                                 std::optional<std::string_view> token);

struct LiveCounts {
  std::uint32_t sessions = 0;
  std::uint32_t wings = 0;
};

// The presence report; absent counts make sessions and wings null, absent uptime makes
// daemonUptimeSecs null.
nlohmann::json heartbeat_report(std::string_view endpoint_id, std::string_view version, std::string_view os,
                                std::string_view arch, std::optional<LiveCounts> counts,
                                std::optional<std::uint32_t> uptime_secs);

// POST /v1/heartbeat with heartbeat_report.
std::expected<CpResponse, std::string> heartbeat(std::string_view endpoint_id, std::string_view version,
                                                 std::string_view os, std::string_view arch,
                                                 std::optional<LiveCounts> counts,
                                                 std::optional<std::uint32_t> uptime_secs,
                                                 std::optional<std::string_view> token);

// Percent-encodes everything but the RFC 3986 unreserved characters, for values a client
// supplies that go into a URL ("/v1/pair/status?code=" + percent_encode(code)).
std::string percent_encode(std::string_view value);

}  // namespace cp
