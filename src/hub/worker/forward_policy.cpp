/*
 * Decides whether a tunnel target is allowed by looking up its exact text; duplicates in the list
 * collapse.
 */
#include "hub/worker/forward_policy.h"

ForwardPolicy ForwardPolicy::build(bool allow_any, const std::vector<std::string>& allow) {
  ForwardPolicy p;
  p.allow_any = allow_any;
  if (!allow_any) p.allow.insert(allow.begin(), allow.end());
  return p;
}

bool ForwardPolicy::allows(std::string_view target) const {
  return allow_any || allow.contains(std::string(target));
}
