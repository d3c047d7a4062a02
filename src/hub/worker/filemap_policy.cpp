/*
 * Decides by exact text whether a path may be mapped; an empty list without allow_any admits
 * nothing.
 */
#include "hub/worker/filemap_policy.h"

FileMapPolicy FileMapPolicy::build(bool allow_any, const std::vector<std::string>& allow) {
  FileMapPolicy p;
  p.allow_any = allow_any;
  if (!allow_any) p.allow.insert(allow.begin(), allow.end());
  return p;
}

bool FileMapPolicy::allows(std::string_view path) const {
  return allow_any || allow.contains(std::string(path));
}
