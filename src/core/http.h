#pragma once
// One blocking HTTP exchange through libcurl, shared by the control-plane client and the
// updater: a connect limit, a limit on the wait for the whole response head (libcurl has
// none), a speed floor for the body and a limit on the whole exchange, so no server can
// hold a thread for ever; a cap on the body kept in memory, close-on-exec sockets, and
// redirects that never leave https once a request started there. TLS peers are always
// verified.

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace http {

inline constexpr std::string_view kHeadTimeout = "timed out waiting for the response head";
inline constexpr std::string_view kBodyTooSlow = "timed out reading the response body: under {} bytes in {} s";
inline constexpr std::string_view kOutOfMemory = "cannot hold the response body: out of memory";
inline constexpr long kMaxRedirects = 10;
// libcurl caps a response head at this many bytes but keeps every trailer line after a
// chunked body: the same cap holds for the trailers.
inline constexpr std::size_t kMaxTrailerBytes = 300 * 1024;
inline constexpr std::string_view kTrailersTooLarge = "response trailers exceed 307200 bytes";

struct Limits {
  std::chrono::milliseconds connect{10'000};
  // From sending the request until the last line of the final response head.
  std::chrono::milliseconds response_head{15'000};
  // Once the head is in, the body must bring at least body_floor bytes in every
  // body_window, else the exchange fails (kBodyTooSlow).
  std::size_t body_floor = 1024;
  std::chrono::milliseconds body_window{30'000};
  // The whole exchange, from the start of the connect to the last byte; zero: none.
  std::chrono::milliseconds total{0};
};

struct Request {
  std::string url;
  std::vector<std::string> headers;       // "Name: value" lines
  const std::string* post_body = nullptr;  // a POST of these bytes when set, else a GET
  std::size_t body_cap = 0;                // the most body bytes kept; more fails with BodyTooLarge
  std::size_t body_reserve = 0;            // bytes reserved up front (the size the body is declared to have)
  Limits limits;
  // Follows up to kMaxRedirects redirects; only from a plain http URL to http URLs. A URL
  // without a scheme is https.
  bool follow_redirects = false;
  // A final status of 400 or more ends the exchange before its body (the body stays empty).
  bool skip_error_body = false;
  // Speaks HTTP/1.1 only, even where TLS would offer HTTP/2.
  bool http1_only = false;
  // PEM file of the roots to trust instead of the system's (tests); empty: the system's.
  std::string ca_file;
  // A libcurl share handle (CURLSH*) whose connections and lookups are reused, or none.
  void* share = nullptr;
};

struct Response {
  long status = 0;
  std::string body;
};

struct Error {
  enum class Kind {
    Request,      // no usable response head: lookup, connect, TLS, redirects, protocol
    HeadTimeout,  // the head did not arrive within Limits::response_head (text kHeadTimeout)
    BodyTooLarge, // the body passed body_cap
    Read,         // the body broke off after a good response head, came too slowly or
                  // was followed by trailers past kMaxTrailerBytes (text kTrailersTooLarge)
    OutOfMemory,  // the body could not be held (text kOutOfMemory)
  } kind;
  std::string text;  // libcurl's description of the fault
};

std::expected<Response, Error> perform(const Request& request);

}  // namespace http
