#include "core/http.h"

#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <new>

#include <fmt/format.h>

namespace http {
namespace {

std::once_flag curl_ready;

// One exchange's state, seen by libcurl's callbacks.
struct Exchange {
  CURL* easy = nullptr;
  const Request* request = nullptr;
  std::string body;
  bool too_large = false;
  bool head_seen = false;       // some response line arrived
  bool final_head = false;      // the head of the response whose body is kept is complete
  bool error_status = false;    // that head carried 400 or more and its body is skipped
  bool head_timed_out = false;
  bool too_slow = false;
  bool out_of_memory = false;
  std::size_t trailer_bytes = 0;  // header lines after the final head: trailers
  bool trailers_too_large = false;
  // The body's current floor window: when it began (libcurl's clock) and the bytes by then.
  curl_off_t window_start = -1;
  curl_off_t window_bytes = 0;
};

bool is_redirect(long status) { return status >= 300 && status < 400; }

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const std::size_t len = size * n;
  if (len > ex->request->body_cap - ex->body.size()) {
    ex->too_large = true;
    return 0;
  }
  // No exception may cross libcurl's C frames.
  try {
    ex->body.append(data, len);
  } catch (const std::bad_alloc&) {
    ex->out_of_memory = true;
    return 0;
  }
  return len;
}

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const std::size_t len = size * n;
  ex->head_seen = true;
  if (ex->final_head) {
    if (len > kMaxTrailerBytes - ex->trailer_bytes) {
      ex->trailers_too_large = true;
      return 0;
    }
    ex->trailer_bytes += len;
    return len;
  }
  const std::string_view line(data, len);
  if (line != "\r\n" && line != "\n") return len;
  // The blank line closes one response's head; interim and followed redirect heads are not final.
  long status = 0;
  curl_easy_getinfo(ex->easy, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || (ex->request->follow_redirects && is_redirect(status))) return len;
  ex->final_head = true;
  if (ex->request->skip_error_body && status >= 400) {
    ex->error_status = true;
    return 0;
  }
  return len;
}

// libcurl has no limit for the wait between request and the end of the response head,
// and its own speed limit would also run while the head is awaited; both are checked here
// whenever libcurl reports progress (at least once a second while idle).
int on_progress(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t) {
  auto* ex = static_cast<Exchange*>(user);
  const Limits& limits = ex->request->limits;
  curl_off_t now = 0;  // microseconds since the exchange started
  curl_easy_getinfo(ex->easy, CURLINFO_TOTAL_TIME_T, &now);
  if (!ex->final_head) {
    // A head trickled line by line counts as much as a silent one.
    curl_off_t sent_at = 0;  // when the request went out
    curl_easy_getinfo(ex->easy, CURLINFO_PRETRANSFER_TIME_T, &sent_at);
    if (sent_at <= 0) return 0;
    const auto limit = std::chrono::duration_cast<std::chrono::microseconds>(limits.response_head);
    if (now - sent_at > limit.count()) {
      ex->head_timed_out = true;
      return 1;
    }
    return 0;
  }
  if (ex->window_start < 0) {
    ex->window_start = now;
    ex->window_bytes = received;
    return 0;
  }
  const auto window = std::chrono::duration_cast<std::chrono::microseconds>(limits.body_window).count();
  if (now - ex->window_start < window) return 0;
  if (received - ex->window_bytes < static_cast<curl_off_t>(limits.body_floor)) {
    ex->too_slow = true;
    return 1;
  }
  ex->window_start = now;
  ex->window_bytes = received;
  return 0;
}

// The daemon re-executes itself after an update: its sockets must not leak into the new image.
curl_socket_t open_socket(void*, curlsocktype, curl_sockaddr* addr) {
  return ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
}

// Whether the URL names plain http. One without a scheme is fetched over https (below), so
// only an explicit "http:" may go out, or be redirected, in clear.
bool starts_http(std::string_view url) {
  constexpr std::string_view kScheme = "http:";
  if (url.size() < kScheme.size()) return false;
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    char c = url[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kScheme[i]) return false;
  }
  return true;
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

std::expected<Response, Error> perform(const Request& request) {
  std::call_once(curl_ready, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return std::unexpected(Error{Error::Kind::Request, curl_easy_strerror(CURLE_FAILED_INIT)});
  CURL* c = easy.get();
  Exchange ex;
  ex.easy = c;
  ex.request = &request;
  char errbuf[CURL_ERROR_SIZE] = {};

  std::unique_ptr<curl_slist, ListDeleter> headers;
  for (const auto& h : request.headers) {
    curl_slist* more = curl_slist_append(headers.get(), h.c_str());
    if (more == nullptr) return std::unexpected(Error{Error::Kind::Request, curl_easy_strerror(CURLE_OUT_OF_MEMORY)});
    (void)headers.release();
    headers.reset(more);
  }

  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // libcurl would guess plain http for a URL without a scheme.
  curl_easy_setopt(c, CURLOPT_DEFAULT_PROTOCOL, "https");
  if (request.share != nullptr) curl_easy_setopt(c, CURLOPT_SHARE, static_cast<CURLSH*>(request.share));
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, open_socket);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.limits.connect.count()));
  // Past the connect limit libcurl would still wait for its resolver thread until the system
  // lookup gives up (a minute and more with a dead name server); it leaves the thread to end
  // on its own instead.
  curl_easy_setopt(c, CURLOPT_QUICK_EXIT, 1L);
  if (request.limits.total.count() > 0) {
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.limits.total.count()));
  }
  if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &ex);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  if (request.follow_redirects) {
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, kMaxRedirects);
    // A downgraded redirect would let anyone on the path choose what is downloaded.
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, starts_http(request.url) ? "http,https" : "https");
  }
  if (request.http1_only) curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  if (!request.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, request.ca_file.c_str());
  if (request.post_body != nullptr) {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.post_body->c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.post_body->size()));
  }

  try {
    ex.body.reserve(std::min(request.body_reserve, request.body_cap));
  } catch (const std::exception&) {
    return std::unexpected(Error{Error::Kind::OutOfMemory, std::string(kOutOfMemory)});
  }

  const CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (ex.error_status) return Response{status, {}};
  if (ex.head_timed_out) return std::unexpected(Error{Error::Kind::HeadTimeout, std::string(kHeadTimeout)});
  if (ex.too_large) return std::unexpected(Error{Error::Kind::BodyTooLarge, {}});
  if (ex.out_of_memory) return std::unexpected(Error{Error::Kind::OutOfMemory, std::string(kOutOfMemory)});
  if (ex.trailers_too_large) return std::unexpected(Error{Error::Kind::Read, std::string(kTrailersTooLarge)});
  if (ex.too_slow) {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(request.limits.body_window).count();
    return std::unexpected(
        Error{Error::Kind::Read, fmt::format(fmt::runtime(kBodyTooSlow), request.limits.body_floor, secs)});
  }
  if (rc != CURLE_OK) {
    std::string text = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
    return std::unexpected(Error{ex.final_head ? Error::Kind::Read : Error::Kind::Request, std::move(text)});
  }
  return Response{status, std::move(ex.body)};
}

}  // namespace http
