#pragma once
// The control server's door to the pairing client: kept apart from the node pool's
// headers, whose interim dial record shares its name with the overlay client's.

#include <expected>
#include <string>
#include <string_view>

namespace pair_client {

// Pairs this node with the node of the token; that node's worker id on success, else the
// pairing client's error text.
std::expected<std::string, std::string> pair_with(std::string_view token);

}  // namespace pair_client
