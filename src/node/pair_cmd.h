#pragma once
// `quarnd pair <code>`: redeems an app's pair code with the control plane in this node's
// name, then has the running daemon add the app's endpoint id to its allowlist.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace quarnd {

// The code without "-" and in lower case, when that leaves exactly 12 hex digits.
std::optional<std::string> normalize_pair_code(std::string_view code);

// Nothing on success (the confirmation is printed), else the failure text.
std::expected<void, std::string> run_pair(std::string_view code);

}  // namespace quarnd
