/*
 * Decodes a request frame, makes at most one HTTP exchange with the control plane and sends one
 * reply on the connection's channel. Minting and polling share no state here: they meet only in
 * wire_form, which both apply to the code so that the two requests name the same key. A failed
 * exchange still yields an ordinary reply; only a frame that cannot be decoded gets a protocol
 * error.
 */
#include "hub/server/pair_broker.h"

#include <sodium.h>

#include <array>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/cp.h"
#include "core/identity.h"
#include "hub/server/dispatch.h"

namespace pair_broker {
namespace {

// A missing key, a null and a non-string value all read as none, so an unexpected body cannot make
// the typed get throw.
std::optional<std::string> text_at(const nlohmann::json& body, const char* key) {
  if (!body.is_object()) return std::nullopt;
  auto it = body.find(key);
  if (it == body.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

MintPairCodeReply refused(std::uint32_t id, std::string error) { return {id, false, std::nullopt, std::move(error)}; }

}  // namespace

std::string mint_pair_code() {
  std::array<std::uint8_t, 6> bytes{};
  randombytes_buf(bytes.data(), bytes.size());
  return fmt::format("{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}", bytes[0], bytes[1], bytes[2], bytes[3], bytes[4],
                     bytes[5]);
}

// "1A2B-3C4D-5E6F" becomes "1a2b3c4d5e6f": 'A' is 65, and 65 + 32 is 'a'. Other characters pass
// through unchecked.
std::string wire_form(std::string_view code) {
  std::string out;
  for (char c : code) {
    if (c == '-') continue;
    out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
  }
  return out;
}

MintPairCodeReply mint(const MintPairCode& req) {
  std::string code = mint_pair_code();
  auto key = identity::load_or_create_quarn_key();
  // Nothing has been sent yet, so the unused code is simply dropped.
  if (!key) return refused(req.id, fmt::format("could not load daemon key: {}", key.error()));
  nlohmann::json body = {{"appEndpointId", identity::endpoint_text(key->public_key())},
                         {"code", wire_form(code)},
                         {"label", req.label}};
  auto resp = cp::post_json(kPromotePath, body, std::string_view(req.token));
  if (!resp) return refused(req.id, fmt::format("can't reach the account service ({})", resp.error()));
  if (resp->status != 200) {
    // "reason" wins over "error"; a 500 with neither gives "CP promote failed (500): unknown
    // error".
    auto detail = text_at(resp->body, "reason");
    if (!detail) detail = text_at(resp->body, "error");
    return refused(req.id, fmt::format("CP promote failed ({}): {}", resp->status, detail.value_or(std::string(kUnknownError))));
  }
  // The requester gets the dashed upper-case form, not the one sent.
  return {req.id, true, std::move(code), std::nullopt};
}

PollPairCodeReply poll(const PollPairCode& req) {
  PollPairCodeReply reply{req.id, std::string(kWaiting), std::nullopt, std::nullopt, std::nullopt};
  // The client's text goes into a URL that carries the bearer token: escape it, so it
  // can add nothing to the query.
  auto resp = cp::get_json(std::string(kStatusPath) + cp::percent_encode(wire_form(req.code)), req.token);
  if (!resp || resp->status != 200) return reply;
  // A 200 without a string "state" stays "waiting"; the fields below are filled whatever the state
  // is.
  if (auto state = text_at(resp->body, "state")) reply.state = std::move(*state);
  reply.node_endpoint_id = text_at(resp->body, "nodeEndpointId");
  reply.node_relay_url = text_at(resp->body, "nodeRelayUrl");
  reply.deny_reason = text_at(resp->body, "reason");
  return reply;
}

void handle_mint_pair_code(const Frame& f, const ConnContext& ctx) {
  auto req = record::decode<MintPairCode>(f.payload);
  // The id is 0 because an undecodable payload yields none to echo.
  if (!req) return dispatch::send_error(ctx.reply, 0, dispatch::kProtocol, "bad MintPairCode");
  dispatch::send_reply(ctx.reply, Tag::MintPairCodeReply, mint(*req));
}

void handle_poll_pair_code(const Frame& f, const ConnContext& ctx) {
  auto req = record::decode<PollPairCode>(f.payload);
  if (!req) return dispatch::send_error(ctx.reply, 0, dispatch::kProtocol, "bad PollPairCode");
  dispatch::send_reply(ctx.reply, Tag::PollPairCodeReply, poll(*req));
}

}  // namespace pair_broker
