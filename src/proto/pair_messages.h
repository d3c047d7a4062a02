#pragma once
// Records of pairing (window, handshake, pair codes, AuthorizePeer) and of the peer
// listing, with the listing's display helpers. PairHello's body is wire::PAIR_HELLO_BODY.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "proto/record.h"

// Tag BeginPair: open a pairing window on the node.
struct BeginPair {
  std::uint32_t id = 0;
  std::string op;
  std::optional<std::uint32_t> window_secs;  // none means 60, 0 counts as 1
};

// Tag PairToken: the token of the window just opened.
struct PairToken {
  std::uint32_t id = 0;
  std::string token;
};

// Tag PairStatus: an event of a pairing window, to the connection that opened it.
struct PairStatus {
  std::uint32_t id = 0;
  std::string state;                // one of the pair_messages::kState* words
  std::optional<std::string> peer;  // identity::fingerprint of the peer; "paired" only
  std::optional<std::string> msg;   // "error" only
};

// Tag PairChallenge: the node's nonce, 64 lower-case hex digits.
struct PairChallenge {
  std::string nonce;
};

// Tag PairProof: the pairing side's HMAC over the challenge.
struct PairProof {
  std::string mac;
  std::optional<std::string> account;  // key left out when none
  std::optional<std::string> team;     // key left out when none
};

// Tag PairResult: the end of a pairing attempt.
struct PairResult {
  bool ok = false;
  std::optional<std::string> worker_pubkey;  // on success
  std::optional<std::string> reason;         // on refusal
};

// Tag PairNode: pair this node with the node of the token.
struct PairNode {
  std::uint32_t id = 0;
  std::string token;
};

// Tag PairNodeReply.
struct PairNodeReply {
  std::uint32_t id = 0;
  bool ok = false;
  std::optional<std::string> node_id;  // on success
  std::optional<std::string> error;    // on failure
};

// Tag MintPairCode.
struct MintPairCode {
  std::uint32_t id = 0;
  std::string op;
  std::string label;
  std::string token;  // bearer token toward the control plane
};

// Tag MintPairCodeReply.
struct MintPairCodeReply {
  std::uint32_t id = 0;
  bool ok = false;
  std::optional<std::string> code;  // XXXX-XXXX-XXXX on success
  std::optional<std::string> error;
};

// Tag PollPairCode.
struct PollPairCode {
  std::uint32_t id = 0;
  std::string op;
  std::string code;
  std::string token;
};

// Tag PollPairCodeReply.
struct PollPairCodeReply {
  std::uint32_t id = 0;
  std::string state;  // as the control plane reports it, "waiting" when it reports none
  std::optional<std::string> node_endpoint_id;
  std::optional<std::string> node_relay_url;
  std::optional<std::string> deny_reason;
};

// Tag AuthorizePeer: add an endpoint id to the allowlist (white space around it ignored).
struct AuthorizePeer {
  std::uint32_t id = 0;
  std::string op;
  std::string endpoint_id;
};

// One live overlay connection of a peer.
struct PeerStatus {
  std::string id;
  std::string id_short;   // pair_messages::id_short(id)
  std::string conn_type;  // pair_messages::conn_type
  std::optional<std::uint64_t> rtt_ms;
  std::optional<std::string> ip;
  std::optional<std::uint16_t> port;
  std::optional<std::string> relay_url;
};

// Tag PeersStatusReply.
struct PeersStatusReply {
  std::uint32_t id = 0;
  std::vector<PeerStatus> peers;  // sorted by pair_messages::sort_peers
};

namespace pair_messages {

// PairStatus states.
inline constexpr std::string_view kStateWaiting = "waiting";
inline constexpr std::string_view kStatePaired = "paired";
inline constexpr std::string_view kStateTimeout = "timeout";
inline constexpr std::string_view kStateError = "error";

// PairResult refusals of the handshake itself.
inline constexpr std::string_view kNoWindow = "no window";
inline constexpr std::string_view kBadOtp = "bad otp";

// connType words.
inline constexpr std::string_view kConnDirect = "direct";
inline constexpr std::string_view kConnRelay = "relay";
inline constexpr std::string_view kConnMixed = "mixed";
inline constexpr std::string_view kConnNone = "none";

// The listing's short form of an endpoint id: from 20 characters on, the first 8, "..."
// and the last 8; a shorter text whole. Not identity::fingerprint, which shortens
// differently for log fields and PairStatus.
std::string id_short(std::string_view id);

enum class PathKind : std::uint8_t { Direct, Relay };

// How a connection reaches its peer, from the kind of its selected path (none when no
// path is selected) and the kinds among all its paths.
std::string_view conn_type(std::optional<PathKind> selected, bool has_direct, bool has_relay);

// Orders the listing by the bytes of `id`; rows of one peer keep their order.
void sort_peers(std::vector<PeerStatus>& peers);

}  // namespace pair_messages

// ---------------------------------------------------------------- tables

template <>
struct record::Def<BeginPair> {
  static constexpr std::string_view name = "BeginPair";
  static constexpr std::size_t array_required = 2;
  static constexpr auto fields = std::tuple{
      req("id", &BeginPair::id),
      req("op", &BeginPair::op),
      opt("windowSecs", &BeginPair::window_secs),
  };
};

template <>
struct record::Def<PairToken> {
  static constexpr std::string_view name = "PairToken";
  static constexpr std::size_t array_required = 2;
  static constexpr auto fields = std::tuple{
      req("id", &PairToken::id),
      req("token", &PairToken::token),
  };
};

template <>
struct record::Def<PairStatus> {
  static constexpr std::string_view name = "PairStatus";
  static constexpr std::size_t array_required = 4;
  static constexpr auto fields = std::tuple{
      req("id", &PairStatus::id),
      req("state", &PairStatus::state),
      opt("peer", &PairStatus::peer),
      opt("msg", &PairStatus::msg),
  };
};

template <>
struct record::Def<PairChallenge> {
  static constexpr std::string_view name = "PairChallenge";
  static constexpr std::size_t array_required = 1;
  static constexpr auto fields = std::tuple{req("nonce", &PairChallenge::nonce)};
};

template <>
struct record::Def<PairProof> {
  static constexpr std::string_view name = "PairProof";
  static constexpr std::size_t array_required = 1;
  static constexpr auto fields = std::tuple{
      req("mac", &PairProof::mac),
      opt("account", &PairProof::account).omit(),
      opt("team", &PairProof::team).omit(),
  };
};

template <>
struct record::Def<PairResult> {
  static constexpr std::string_view name = "PairResult";
  static constexpr std::size_t array_required = 3;
  static constexpr auto fields = std::tuple{
      req("ok", &PairResult::ok),
      opt("workerPubkey", &PairResult::worker_pubkey),
      opt("reason", &PairResult::reason),
  };
};

template <>
struct record::Def<PairNode> {
  static constexpr std::string_view name = "PairNode";
  static constexpr std::size_t array_required = 2;
  static constexpr auto fields = std::tuple{
      req("id", &PairNode::id),
      req("token", &PairNode::token),
  };
};

template <>
struct record::Def<PairNodeReply> {
  static constexpr std::string_view name = "PairNodeReply";
  static constexpr std::size_t array_required = 4;
  static constexpr auto fields = std::tuple{
      req("id", &PairNodeReply::id),
      req("ok", &PairNodeReply::ok),
      opt("nodeId", &PairNodeReply::node_id),
      opt("error", &PairNodeReply::error),
  };
};

template <>
struct record::Def<MintPairCode> {
  static constexpr std::string_view name = "MintPairCode";
  static constexpr std::size_t array_required = 4;
  static constexpr auto fields = std::tuple{
      req("id", &MintPairCode::id),
      req("op", &MintPairCode::op),
      req("label", &MintPairCode::label),
      req("token", &MintPairCode::token),
  };
};

template <>
struct record::Def<MintPairCodeReply> {
  static constexpr std::string_view name = "MintPairCodeReply";
  static constexpr std::size_t array_required = 4;
  static constexpr auto fields = std::tuple{
      req("id", &MintPairCodeReply::id),
      req("ok", &MintPairCodeReply::ok),
      opt("code", &MintPairCodeReply::code),
      opt("error", &MintPairCodeReply::error),
  };
};

template <>
struct record::Def<PollPairCode> {
  static constexpr std::string_view name = "PollPairCode";
  static constexpr std::size_t array_required = 4;
  static constexpr auto fields = std::tuple{
      req("id", &PollPairCode::id),
      req("op", &PollPairCode::op),
      req("code", &PollPairCode::code),
      req("token", &PollPairCode::token),
  };
};

template <>
struct record::Def<PollPairCodeReply> {
  static constexpr std::string_view name = "PollPairCodeReply";
  static constexpr std::size_t array_required = 5;
  static constexpr auto fields = std::tuple{
      req("id", &PollPairCodeReply::id),
      req("state", &PollPairCodeReply::state),
      opt("nodeEndpointId", &PollPairCodeReply::node_endpoint_id),
      opt("nodeRelayUrl", &PollPairCodeReply::node_relay_url),
      opt("denyReason", &PollPairCodeReply::deny_reason),
  };
};

template <>
struct record::Def<AuthorizePeer> {
  static constexpr std::string_view name = "AuthorizePeer";
  static constexpr std::size_t array_required = 3;
  static constexpr auto fields = std::tuple{
      req("id", &AuthorizePeer::id),
      req("op", &AuthorizePeer::op),
      req("endpointId", &AuthorizePeer::endpoint_id),
  };
};

template <>
struct record::Def<PeerStatus> {
  static constexpr std::string_view name = "PeerStatus";
  static constexpr std::size_t array_required = 7;
  static constexpr auto fields = std::tuple{
      req("id", &PeerStatus::id),
      req("idShort", &PeerStatus::id_short),
      req("connType", &PeerStatus::conn_type),
      opt("rttMs", &PeerStatus::rtt_ms),
      opt("ip", &PeerStatus::ip),
      opt("port", &PeerStatus::port),
      opt("relayUrl", &PeerStatus::relay_url),
  };
};

template <>
struct record::Def<PeersStatusReply> {
  static constexpr std::string_view name = "PeersStatusReply";
  static constexpr std::size_t array_required = 2;
  static constexpr auto fields = std::tuple{
      req("id", &PeersStatusReply::id),
      req("peers", &PeersStatusReply::peers),
  };
};
