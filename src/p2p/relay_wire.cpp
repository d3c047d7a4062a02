/*
 * Cuts received bytes into frames and payload fields, and builds the frames and texts that go out.
 * Nothing here keeps state or touches a socket: a reader gets the type and length from next_head,
 * gathers the payload, then picks the parser by type. Parsed results are views into the caller's
 * bytes, valid only while that buffer stays in place.
 */
#include "p2p/relay_wire.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include <fmt/format.h>

#include "core/logging.h"

namespace relay_wire {

HeadStatus next_head(std::span<const uint8_t> have, Head& head) {
  if (have.size() < kHeaderLen) return HeadStatus::NeedMore;
  head.type = static_cast<FrameType>(have[0]);
  head.len = header_len(have.data());
  // head is filled in even when the length is refused, so read_frame_into can name it in its
  // error.
  return head.len > kMaxPayload ? HeadStatus::TooLong : HeadStatus::Ready;
}

std::optional<Routed> parse_routed(std::span<const uint8_t> payload) {
  if (payload.size() <= 32) return std::nullopt;
  return Routed{payload.first<32>(), payload.subspan(32)};
}

std::optional<Auth> parse_auth(std::span<const uint8_t> payload) {
  if (payload.size() != 96) return std::nullopt;
  return Auth{payload.first<32>(), payload.subspan<32, 64>()};
}

std::optional<std::span<const uint8_t, 32>> parse_key32(std::span<const uint8_t> payload) {
  if (payload.size() != 32) return std::nullopt;
  return payload.first<32>();
}

// Without a line end, find gives npos and substr returns the whole text.
std::string_view first_line(std::string_view head) { return head.substr(0, head.find("\r\n")); }

bool is_upgrade_request(std::string_view head) {
  constexpr std::string_view kNeedle = "upgrade: quarn-relay";
  auto lower_eq = [](char a, char b) {
    // std::tolower is undefined for negative values, which a plain char above 0x7f may have.
    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
  };
  return first_line(head).starts_with("GET /relay ") &&
         std::search(head.begin(), head.end(), kNeedle.begin(), kNeedle.end(), lower_eq) != head.end();
}

std::optional<Reflected> parse_reflect_answer(std::string_view text) {
  // The last colon, since an IPv6 address has its own: "[::1]:443" splits into "[::1]" and 443.
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto ptext = text.substr(colon + 1);
  unsigned port = 0;
  auto [p, ec] = std::from_chars(ptext.data(), ptext.data() + ptext.size(), port);
  if (ec != std::errc() || port == 0 || port > 65535) return std::nullopt;
  return Reflected{text.substr(0, colon), static_cast<uint16_t>(port)};
}

std::string shown_text(std::string_view text) { return logging::shown(text, kShownText); }

std::vector<uint8_t> frame(FrameType type, std::initializer_list<std::span<const uint8_t>> parts) {
  std::size_t len = 0;
  // Parts of 32 and 100 bytes give a 136-byte frame whose length field says 132.
  for (auto p : parts) len += p.size();
  std::vector<uint8_t> out(kHeaderLen + len);
  put_header(out.data(), type, len);
  std::size_t at = kHeaderLen;
  for (auto p : parts) {
    std::copy(p.begin(), p.end(), out.begin() + at);
    at += p.size();
  }
  return out;
}

std::string auth_message(std::span<const uint8_t, 32> challenge, std::span<const uint8_t, 32> exporter) {
  std::string msg(kAuthContext);
  // Explicit sizes, as these raw bytes may contain zeros.
  msg.append(reinterpret_cast<const char*>(challenge.data()), challenge.size());
  msg.append(reinterpret_cast<const char*>(exporter.data()), exporter.size());
  return msg;
}

std::string upgrade_request(std::string_view host) {
  std::string req = "GET /relay HTTP/1.1\r\nHost: ";
  req += host;
  req += "\r\nConnection: Upgrade\r\nUpgrade: ";
  req += kUpgradeToken;
  req += "\r\n\r\n";
  return req;
}

}  // namespace relay_wire
