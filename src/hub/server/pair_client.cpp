/*
 * Runs the overlay's pairing for a token and reduces its result to the node id or error.
 */
#include "hub/server/pair_client.h"

#include "core/overlay/pairing.h"

namespace pair_client {

std::expected<std::string, std::string> pair_with(std::string_view token) {
  auto paired = pairing::pair_node(token);
  if (!paired) return std::unexpected(paired.error());
  return paired->node_id;
}

}  // namespace pair_client
