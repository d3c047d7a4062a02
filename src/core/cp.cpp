/*
 * Sends JSON requests over HTTP and returns the status with the parsed body, or an error text.
 * get_json and post_json put gate_url() before the path and use one process-wide Agent; its get
 * and post check the token, build the headers and end in perform(), which runs the transfer
 * through http::perform and vets the reply. Requests of one Agent share a curl share handle, so
 * DNS results and connections carry over from one to the next. heartbeat is a post_json with a
 * fixed path and a report built separately.
 */
#include "core/cp.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "core/http.h"
#include "proto/json.h"
#include "proto/utf8.h"

namespace cp {

struct Agent::Shared {
  CURLSH* share = nullptr;
  // One mutex for each kind of data curl can share, indexed by curl's own enumerator, so a DNS
  // lookup does not wait for the connection cache.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
};

namespace {

// Used by both the Agent constructor and percent_encode, so whichever runs first initializes curl,
// once per process.
std::once_flag curl_ready;

// The access mode is ignored: a request for shared access also takes the mutex exclusively.
void lock_cb(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<Agent::Shared*>(user)->locks[data].lock();
}
void unlock_cb(CURL*, curl_lock_data data, void* user) { static_cast<Agent::Shared*>(user)->locks[data].unlock(); }

}  // namespace

Agent::Agent(Limits limits) : limits_(limits), shared_(std::make_unique<Shared>()) {
  std::call_once(curl_ready, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  shared_->share = curl_share_init();
  curl_share_setopt(shared_->share, CURLSHOPT_LOCKFUNC, lock_cb);
  curl_share_setopt(shared_->share, CURLSHOPT_UNLOCKFUNC, unlock_cb);
  curl_share_setopt(shared_->share, CURLSHOPT_USERDATA, shared_.get());
  curl_share_setopt(shared_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(shared_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
}

// Runs before shared_ is destroyed, so the mutexes still exist if curl locks during cleanup. curl
// refuses to free a share still in use, so no request may be running.
Agent::~Agent() { curl_share_cleanup(shared_->share); }

namespace {

// Does not judge the HTTP status: an error status that arrives with a reply is returned as a
// value. post_body is only pointed to and must live until this returns; null means there is no
// body to post.
std::expected<CpResponse, std::string> perform(CURLSH* share, const Limits& limits, const std::string& url,
                                               std::vector<std::string> headers, const std::string* post_body) {
  http::Request request;
  request.url = url;
  request.headers = std::move(headers);
  request.post_body = post_body;
  request.body_cap = kMaxBody;
  request.limits = http::Limits{limits.connect, limits.response_head, limits.body_floor, limits.body_window,
                                limits.total};
  request.share = share;
  auto reply = http::perform(request);
  if (!reply) {
    if (reply.error().kind == http::Error::Kind::BodyTooLarge) return std::unexpected(std::string(kBodyTooLarge));
    return std::unexpected(std::move(reply.error().text));
  }
  if (!utf8::valid(reply->body)) return std::unexpected(std::string(kBodyNotUtf8));
  CpResponse out;
  out.status = static_cast<std::uint16_t>(reply->status);
  if (!reply->body.empty()) {
    // nlohmann reads any depth, but its writer and comparisons recurse: a reply nested a
    // million deep would overflow the stack of whoever prints it. Past the record reader's
    // depth the reply counts as not JSON, and nothing below that depth is kept.
    bool too_deep = false;
    const nlohmann::json::parser_callback_t within_depth = [&too_deep](int depth, nlohmann::json::parse_event_t,
                                                                       nlohmann::json&) {
      if (depth <= json::kMaxDepth) return true;
      too_deep = true;
      return false;
    };
    out.body = nlohmann::json::parse(reply->body, within_depth, false);
    // The flag is needed because the callback drops only the deep values: the rest would still
    // parse and pass for a complete reply.
    if (too_deep || out.body.is_discarded()) out.body = nullptr;
  }
  return out;
}

// The token becomes part of a header line, where a CR or LF would end the line early. The cast
// matters where char is signed: byte 0xC3 would be -61 and count as below 0x20.
bool has_control(std::string_view token) {
  return std::any_of(token.begin(), token.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7f;
  });
}

}  // namespace

std::expected<CpResponse, std::string> Agent::get(const std::string& url, std::string_view token) {
  if (has_control(token)) return std::unexpected(std::string(kBadToken));
  return perform(shared_->share, limits_, url, {"Authorization: Bearer " + std::string(token)}, nullptr);
}

std::expected<CpResponse, std::string> Agent::post(const std::string& url, const nlohmann::json& body,
                                                   std::optional<std::string_view> token) {
  if (token && has_control(*token)) return std::unexpected(std::string(kBadToken));
  // nlohmann's default object keeps its keys sorted, so dump() is the key-ordered compact form.
  const std::string text = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::vector<std::string> headers{"Content-Type: application/json", "Expect:"};  // no 100-continue round trip
  if (token) headers.push_back("Authorization: Bearer " + std::string(*token));
  return perform(shared_->share, limits_, url, std::move(headers), &text);
}

namespace {

Agent& process_agent() {
  static Agent agent;
  return agent;
}

}  // namespace

// Read anew for each request. An unset, empty or non-UTF-8 variable leaves the default. Trailing
// slashes go because paths bring their own: "gate//" and "/v1/heartbeat" join as
// "gate/v1/heartbeat".
std::string gate_url() {
  std::string url(kDefaultGateUrl);
  if (const char* v = std::getenv("QUARN_GATE_URL"); v != nullptr && *v != '\0' && utf8::valid(v)) url = v;
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

std::expected<CpResponse, std::string> get_json(std::string_view path, std::string_view token) {
  return process_agent().get(gate_url() + std::string(path), token);
}

std::expected<CpResponse, std::string> post_json(std::string_view path, const nlohmann::json& body,
                                                 std::optional<std::string_view> token) {
  return process_agent().post(gate_url() + std::string(path), body, token);
}

// Unknown values are sent as null, not left out, so a count of 0 stays distinct from no count.
nlohmann::json heartbeat_report(std::string_view endpoint_id, std::string_view version, std::string_view os,
                                std::string_view arch, std::optional<LiveCounts> counts,
                                std::optional<std::uint32_t> uptime_secs) {
  nlohmann::json report = nlohmann::json::object();
  report["endpointId"] = endpoint_id;
  report["version"] = version;
  report["os"] = os;
  report["arch"] = arch;
  report["sessions"] = counts ? nlohmann::json(counts->sessions) : nlohmann::json(nullptr);
  report["wings"] = counts ? nlohmann::json(counts->wings) : nlohmann::json(nullptr);
  report["daemonUptimeSecs"] = uptime_secs ? nlohmann::json(*uptime_secs) : nlohmann::json(nullptr);
  return report;
}

std::expected<CpResponse, std::string> heartbeat(std::string_view endpoint_id, std::string_view version,
                                                 std::string_view os, std::string_view arch,
                                                 std::optional<LiveCounts> counts,
                                                 std::optional<std::uint32_t> uptime_secs,
                                                 std::optional<std::string_view> token) {
  return post_json("/v1/heartbeat", heartbeat_report(endpoint_id, version, os, arch, counts, uptime_secs), token);
}

// "a/b c" becomes "a%2Fb%20c". Returns an empty string when curl fails.
std::string percent_encode(std::string_view value) {
  std::call_once(curl_ready, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  char* escaped = curl_easy_escape(nullptr, value.data(), static_cast<int>(value.size()));
  if (escaped == nullptr) return {};
  std::string out(escaped);
  curl_free(escaped);
  return out;
}

}  // namespace cp
