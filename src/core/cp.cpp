#include "core/cp.h"

#include <curl/curl.h>
#include <sys/socket.h>

#include <array>
#include <cstdlib>
#include <mutex>

#include "proto/utf8.h"

namespace cp {

struct Agent::Shared {
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
};

namespace {

std::once_flag curl_ready;

void lock_cb(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<Agent::Shared*>(user)->locks[data].lock();
}
void unlock_cb(CURL*, curl_lock_data data, void* user) { static_cast<Agent::Shared*>(user)->locks[data].unlock(); }

// One exchange's state, seen by libcurl's callbacks.
struct Exchange {
  std::string body;
  bool too_large = false;
  bool head_seen = false;
  bool head_timed_out = false;
  CURL* easy = nullptr;
  std::chrono::milliseconds head_limit{};
};

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const std::size_t len = size * n;
  if (ex->body.size() + len > kMaxBody) {
    ex->too_large = true;
    return 0;
  }
  ex->body.append(data, len);
  return len;
}

std::size_t on_header(char*, std::size_t size, std::size_t n, void* user) {
  static_cast<Exchange*>(user)->head_seen = true;
  return size * n;
}

// libcurl has no limit for the wait between request and response head; this checks it
// whenever libcurl reports progress (at least once a second while idle).
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* ex = static_cast<Exchange*>(user);
  if (ex->head_seen) return 0;
  curl_off_t sent_at = 0;  // microseconds from start until the request went out
  curl_off_t now = 0;
  curl_easy_getinfo(ex->easy, CURLINFO_PRETRANSFER_TIME_T, &sent_at);
  curl_easy_getinfo(ex->easy, CURLINFO_TOTAL_TIME_T, &now);
  if (sent_at <= 0) return 0;
  if (now - sent_at > std::chrono::duration_cast<std::chrono::microseconds>(ex->head_limit).count()) {
    ex->head_timed_out = true;
    return 1;
  }
  return 0;
}

// The daemon re-executes itself after an update: its sockets must not leak into the new image.
curl_socket_t open_socket(void*, curlsocktype, curl_sockaddr* addr) {
  return ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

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

Agent::~Agent() { curl_share_cleanup(shared_->share); }

namespace {

std::expected<CpResponse, std::string> perform(CURLSH* share, const Limits& limits, const std::string& url,
                                               curl_slist* headers, const std::string* post_body) {
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return std::unexpected(std::string(curl_easy_strerror(CURLE_FAILED_INIT)));
  CURL* c = easy.get();
  Exchange ex;
  ex.easy = c;
  ex.head_limit = limits.response_head;
  char errbuf[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_SHARE, share);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, open_socket);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &ex);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  if (post_body) {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, post_body->c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(post_body->size()));
  }

  const CURLcode rc = curl_easy_perform(c);
  if (ex.head_timed_out) return std::unexpected(std::string(kHeadTimeout));
  if (ex.too_large) return std::unexpected(std::string(kBodyTooLarge));
  if (rc != CURLE_OK) return std::unexpected(std::string(errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc)));

  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (!utf8::valid(ex.body)) return std::unexpected(std::string(kBodyNotUtf8));
  CpResponse out;
  out.status = static_cast<std::uint16_t>(status);
  if (!ex.body.empty()) {
    out.body = nlohmann::json::parse(ex.body, nullptr, false);
    if (out.body.is_discarded()) out.body = nullptr;
  }
  return out;
}

}  // namespace

std::expected<CpResponse, std::string> Agent::get(const std::string& url, std::string_view token) {
  curl_slist* raw = curl_slist_append(nullptr, ("Authorization: Bearer " + std::string(token)).c_str());
  std::unique_ptr<curl_slist, ListDeleter> headers(raw);
  return perform(shared_->share, limits_, url, headers.get(), nullptr);
}

std::expected<CpResponse, std::string> Agent::post(const std::string& url, const nlohmann::json& body,
                                                   std::optional<std::string_view> token) {
  // nlohmann's default object keeps its keys sorted, so dump() is the key-ordered compact form.
  const std::string text = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  curl_slist* raw = curl_slist_append(nullptr, "Content-Type: application/json");
  raw = curl_slist_append(raw, "Expect:");  // no 100-continue round trip
  if (token) raw = curl_slist_append(raw, ("Authorization: Bearer " + std::string(*token)).c_str());
  std::unique_ptr<curl_slist, ListDeleter> headers(raw);
  return perform(shared_->share, limits_, url, headers.get(), &text);
}

namespace {

Agent& process_agent() {
  static Agent agent;
  return agent;
}

}  // namespace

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

std::string percent_encode(std::string_view value) {
  std::call_once(curl_ready, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  char* escaped = curl_easy_escape(nullptr, value.data(), static_cast<int>(value.size()));
  if (escaped == nullptr) return {};
  std::string out(escaped);
  curl_free(escaped);
  return out;
}

}  // namespace cp
