#pragma once
// Pair codes brokered by the control plane: MintPairCode registers a fresh code with
// this daemon's dialing identity, PollPairCode asks whether a node has redeemed it. Both
// block the calling thread for one HTTP exchange; nothing is stored between requests.

#include <string>
#include <string_view>

#include "hub/server/shared.h"
#include "proto/frame.h"
#include "proto/pair_messages.h"

namespace pair_broker {

inline constexpr std::string_view kPromotePath = "/v1/pair/promote";
inline constexpr std::string_view kStatusPath = "/v1/pair/status?code=";
inline constexpr std::string_view kWaiting = "waiting";
inline constexpr std::string_view kUnknownError = "unknown error";

// 6 random bytes as XXXX-XXXX-XXXX in upper-case hexadecimal.
std::string mint_pair_code();

// The code without "-" and with ASCII letters lower-cased, as the control plane keys it.
std::string wire_form(std::string_view code);

// Registers a new code; failures are in the reply (ok false), never thrown or returned.
MintPairCodeReply mint(const MintPairCode& req);

// The code's state; an unreachable or refusing control plane reads as "waiting".
PollPairCodeReply poll(const PollPairCode& req);

// The dispatch arms: decode ("bad MintPairCode" / "bad PollPairCode" with id 0), then answer.
void handle_mint_pair_code(const Frame& request, const ConnContext& ctx);
void handle_poll_pair_code(const Frame& request, const ConnContext& ctx);

}  // namespace pair_broker
