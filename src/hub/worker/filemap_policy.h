#pragma once
// Which files peers may map: read-only, built once at serve start from allowAnyFileMap /
// fileMapAllow and shared by the worker's file-map streams.

#include <set>
#include <string>
#include <string_view>
#include <vector>

struct FileMapPolicy {
  bool allow_any = false;
  std::set<std::string> allow;  // matched byte for byte; left empty when allow_any is set

  static FileMapPolicy build(bool allow_any, const std::vector<std::string>& allow);
  bool allows(std::string_view path) const;
};
