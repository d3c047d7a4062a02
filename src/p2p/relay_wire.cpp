#include "p2p/relay_wire.h"

namespace relay_wire {

std::vector<uint8_t> frame(FrameType type, std::initializer_list<std::span<const uint8_t>> parts) {
  std::size_t len = 0;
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
