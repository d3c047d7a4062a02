/*
 * Converts NodeState to and from its JSON name through one shared table, and renders mapping lists
 * as pretty JSON.
 */
#include "proto/node_messages.h"

#include <array>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace node_messages {
namespace {

// Order must follow the NodeState values, since reading and writing both use the index:
// "relayOnly" at 4 is RelayOnly.
constexpr std::array<std::string_view, 8> kStateNames = {
    "online", "connecting", "reconnecting", "offline", "relayOnly", "versionSkewed", "versionMismatch", "unauthorized",
};

}  // namespace

// A value of 8 or more makes at() throw std::out_of_range.
std::string_view state_name(NodeState s) { return kStateNames.at(static_cast<std::size_t>(s)); }

std::string mappings_pretty(const std::vector<Mapping>& mappings) { return record::to_json(mappings, true); }

}  // namespace node_messages

namespace record {

bool Codec<NodeState>::read(json::Reader& r, NodeState& out) {
  const auto& names = node_messages::kStateNames;
  int c = r.peek_ws();
  if (c < 0) return r.fail_peek(json::kEofValue);
  // An enumeration is read from its name only; any other value is not one at all.
  if (c != '"') return r.fail_peek(json::kExpectedValue);
  std::string name;
  // The opening quote was only peeked at, so the string codec still finds the whole token.
  if (!Codec<std::string>::read(r, name)) return false;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) {
      out = static_cast<NodeState>(i);
      return true;
    }
  }
  r.fail_custom(fmt::format("unknown variant `{}`, expected one of `{}`", name, fmt::join(names, "`, `")));
  // Settles the pending position now, with the name already consumed, rather than wherever a
  // caller would later fix it.
  r.fix_position();
  return false;
}

void Codec<NodeState>::write(json::Writer& w, NodeState v) { w.string(node_messages::state_name(v)); }

}  // namespace record
