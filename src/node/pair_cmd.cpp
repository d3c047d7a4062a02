/*
 * Pairs an app with this node in two stages. run_pair checks the code, loads the service
 * configuration and the node key, and redeems the code at the account service, whose reply names
 * the app's endpoint id. authorize_on_daemon then passes that id to the running daemon over its
 * control socket. The order is fixed, since the id is known only from the reply; the success line
 * is printed once both stages have passed.
 */
#include "node/pair_cmd.h"

#include <cctype>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/console.h"
#include "core/cp.h"
#include "core/identity.h"
#include "core/store.h"
#include "node/client.h"
#include "node/service_config.h"
#include "node/table.h"

namespace quarnd {
namespace {

constexpr std::string_view kBadCode = "invalid code format - expected XXXX-XXXX-XXXX";
constexpr std::string_view kNotSignedIn = "not signed in - run `quarnd login` before pairing";
constexpr std::string_view kNoAppId = "CP redeem did not return the app's endpoint id";
constexpr std::string_view kRejected = "daemon rejected authorizing the app";
constexpr std::string_view kRedeemPath = "/v1/pair/redeem";

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

// One AuthorizePeer on the control socket and its answer.
std::expected<void, std::string> authorize_on_daemon(const std::string& app_id) {
  auto path = store::socket_path();
  if (!path) return fail(path.error());
  auto conn = client::dial(*path);
  if (!conn) {
    // The dial error records which step failed, and two steps get their own wording. The remaining
    // failures are reported as a daemon that is not running.
    if (conn.error().step == client::DialError::Step::Clone) {
      return fail(fmt::format("clone socket: {}", conn.error().cause));
    }
    if (conn.error().step == client::DialError::Step::Owner) {
      return fail(fmt::format(fmt::runtime(client::kRefusing), path->string(), conn.error().cause));
    }
    return fail(fmt::format(
        "the node daemon must be running to complete pairing - is quarnd running? (could not connect at {} ({}))",
        path->string(), conn.error().cause));
  }
  if (auto h = client::handshake(conn->read_fd(), conn->write_fd()); !h) return h;
  if (auto w = client::send_authorize_peer(conn->write_fd(), AuthorizePeer{1, "authorizePeer", app_id}); !w) return w;
  // Three things can go wrong from here: no Ack frame arrives, its payload does not decode, or it
  // decodes with ok false. Only the last is reported as a rejection by the daemon.
  auto f = client::await_frame(conn->read_fd(), Tag::Ack, client::ErrorForm::MessageOnly);
  if (!f) return fail(f.error());
  auto ack = record::decode<Ack>(f->payload);
  if (!ack) return fail(fmt::format("bad Ack: {}", ack.error()));
  if (!ack->ok) return fail(std::string(kRejected));
  return {};
}

}  // namespace

// Dashes are dropped wherever they stand, so "ABCD-12EF-3456" and "abcd12ef3456" both give
// "abcd12ef3456". Spaces are kept and then fail the length or the digit check.
std::optional<std::string> normalize_pair_code(std::string_view code) {
  std::string out;
  for (char c : code) {
    if (c == '-') continue;
    // The cast to unsigned char is required: tolower and isxdigit are undefined for negative
    // values other than EOF, which a non-ASCII byte can produce where char is signed.
    out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  if (out.size() != 12) return std::nullopt;
  for (char c : out) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
  }
  return out;
}

std::expected<void, std::string> run_pair(std::string_view code) {
  auto normalized = normalize_pair_code(code);
  if (!normalized) return fail(std::string(kBadCode));
  auto cfg = ServiceConfig::load();
  if (!cfg) return fail(cfg.error());
  // Checked before the key is resolved, and the token is dereferenced for the request below.
  if (!cfg->token) return fail(std::string(kNotSignedIn));
  auto key = cfg->resolve_node_key();  // the record is not saved here
  if (!key) return fail(key.error());
  const std::string node_id = identity::endpoint_text(key->key.public_key());

  // nodeRelayUrl is sent as null when no relay is configured, so the key is present either way.
  nlohmann::json body = {{"code", *normalized}, {"nodeEndpointId", node_id}, {"nodeRelayUrl", nullptr}};
  if (cfg->relay) body["nodeRelayUrl"] = *cfg->relay;
  auto reply = cp::post_json(kRedeemPath, body, *cfg->token);
  if (!reply) return fail(fmt::format("can't reach the account service ({})", reply.error()));

  const nlohmann::json& b = reply->body;
  // The type tests come before the reads because get throws on a mismatched JSON type. A missing
  // ok, or one that is not a boolean, counts as failure even with status 200.
  const bool ok = b.is_object() && b.contains("ok") && b["ok"].is_boolean() && b["ok"].get<bool>();
  if (reply->status != 200 || !ok) {
    std::string reason = "unknown error";
    if (b.is_object() && b.contains("reason") && b["reason"].is_string()) reason = b["reason"].get<std::string>();
    return fail(fmt::format("pair failed: {}", table::printable(reason)));
  }
  // ok can be true only for an object, so contains needs no further type test here.
  if (!b.contains("appEndpointId") || !b["appEndpointId"].is_string()) return fail(std::string(kNoAppId));
  if (auto a = authorize_on_daemon(b["appEndpointId"].get<std::string>()); !a) return a;
  console::print(stdout, "Paired. The app will connect to this node shortly (its EndpointId: {}).\n", node_id);
  return {};
}

}  // namespace quarnd
