#pragma once
// The relay protocol, shared by the endpoint's relay client and the quarn-relay server.
//
//   link      = TLS 1.3 to the relay's TCP port, then
//               "GET /relay HTTP/1.1" request with "Upgrade: quarn-relay"
//               answered by "HTTP/1.1 101 Switching Protocols", then frames both ways.
//   frame     = type:u8 length:u24(big endian) payload[length]
//   HELLO     (0x01) relay -> endpoint  challenge[32]
//   AUTH      (0x02) endpoint -> relay  key[32] sig[64]
//               sig = Ed25519(secret, "quarn-relay-auth-v0" ‖ challenge ‖ exporter[32]),
//               exporter = TLS exporter "EXPORTER-quarn-relay" (no context, 32 bytes),
//               which binds the answer to this TLS link.
//   AUTH_OK   (0x03) relay -> endpoint  (empty)
//   AUTH_FAIL (0x04) relay -> endpoint  reason text
//   SEND      (0x05) endpoint -> relay  dst[32] datagram
//   RECV      (0x06) relay -> endpoint  src[32] datagram
//   PEER_GONE (0x07) relay -> endpoint  dst[32]: dst has no link to this relay
//   PING      (0x08) either way         data[8]
//   PONG      (0x09) answer to PING     data[8]
//
// UDP address reflection on the relay's port (same number as TCP):
//   request  = "quarn-reflect?"         answer = "quarn-reflect " ip ":" port
//   (IPv6 addresses in brackets).

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace relay_wire {

enum class FrameType : uint8_t {
  Hello = 0x01,
  Auth = 0x02,
  AuthOk = 0x03,
  AuthFail = 0x04,
  Send = 0x05,
  Recv = 0x06,
  PeerGone = 0x07,
  Ping = 0x08,
  Pong = 0x09,
};

constexpr std::size_t kHeaderLen = 4;
constexpr std::size_t kMaxPayload = 65535 + 32;  // a datagram plus its key
constexpr std::size_t kChallengeLen = 32;
constexpr std::string_view kAuthContext = "quarn-relay-auth-v0";
constexpr std::string_view kExporterLabel = "EXPORTER-quarn-relay";
constexpr std::string_view kUpgradeToken = "quarn-relay";
constexpr std::string_view kReflectRequest = "quarn-reflect?";
constexpr std::string_view kReflectAnswerPrefix = "quarn-reflect ";

// Writes a frame header for a payload of len bytes at out[0..4).
inline void put_header(uint8_t* out, FrameType type, std::size_t len) {
  out[0] = static_cast<uint8_t>(type);
  out[1] = static_cast<uint8_t>(len >> 16);
  out[2] = static_cast<uint8_t>(len >> 8);
  out[3] = static_cast<uint8_t>(len);
}

// Payload length of the header at in[0..4).
inline std::size_t header_len(const uint8_t* in) {
  return (std::size_t{in[1]} << 16) | (std::size_t{in[2]} << 8) | in[3];
}

// The frame at the head of received bytes: its type and payload length, once the header
// is there. The length is checked against kMaxPayload before anything waits for the payload.
struct Head {
  FrameType type;
  std::size_t len;
};
enum class HeadStatus { NeedMore, TooLong, Ready };
HeadStatus next_head(std::span<const uint8_t> have, Head& head);

// Payloads of the frames whose layout is fixed; no value when the size is wrong.
// SEND and RECV: key[32] then a datagram of at least one byte.
struct Routed {
  std::span<const uint8_t, 32> key;
  std::span<const uint8_t> datagram;
};
std::optional<Routed> parse_routed(std::span<const uint8_t> payload);
// AUTH: key[32] sig[64].
struct Auth {
  std::span<const uint8_t, 32> key;
  std::span<const uint8_t, 64> sig;
};
std::optional<Auth> parse_auth(std::span<const uint8_t> payload);
// HELLO's challenge and PEER_GONE's key: exactly 32 bytes.
std::optional<std::span<const uint8_t, 32>> parse_key32(std::span<const uint8_t> payload);

// An HTTP head (through its blank line) that asks for the relay upgrade: its first line
// starts "GET /relay " and some header reads "upgrade: quarn-relay" in any case.
bool is_upgrade_request(std::string_view head);
// The first line of an HTTP head, without its line end.
std::string_view first_line(std::string_view head);

// The text after kReflectAnswerPrefix: "ip:port" with a port in 1..=65535. The address
// part is returned unchecked (the caller parses it for its own family).
struct Reflected {
  std::string_view ip;
  uint16_t port;
};
std::optional<Reflected> parse_reflect_answer(std::string_view text);

// A text the relay sent (an AUTH_FAIL reason, the status line of a refused upgrade) as the
// endpoint shows it in its errors, which it logs at every redial: the first kShownText
// bytes, ill-formed UTF-8 replaced, control characters escaped ("\x0a", "\u{85}"), and
// "…" when there was more. A relay then writes neither kilobytes nor lines of its own
// into the node's log.
constexpr std::size_t kShownText = 128;
std::string shown_text(std::string_view text);

// A whole frame: header then the parts of the payload in order.
std::vector<uint8_t> frame(FrameType type, std::initializer_list<std::span<const uint8_t>> parts);

// The message that AUTH signs.
std::string auth_message(std::span<const uint8_t, 32> challenge, std::span<const uint8_t, 32> exporter);

// The client's upgrade request and the server's answers.
std::string upgrade_request(std::string_view host);
constexpr std::string_view kUpgradeAnswer =
    "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: quarn-relay\r\n\r\n";
constexpr std::string_view kNotFoundAnswer = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

}  // namespace relay_wire
