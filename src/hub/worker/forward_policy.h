#pragma once
// Which targets peers may open tunnels to: read-only, built once at serve start from
// forwardAllowAny / forwardAllow and shared by the worker's tunnel streams.

#include <set>
#include <string>
#include <string_view>
#include <vector>

struct ForwardPolicy {
  bool allow_any = false;
  std::set<std::string> allow;  // matched byte for byte; left empty when allow_any is set

  static ForwardPolicy build(bool allow_any, const std::vector<std::string>& allow);
  bool allows(std::string_view target) const;
};
