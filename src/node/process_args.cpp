#include "node/process_args.h"

namespace process_args {
namespace {
// Written once by keep() before any thread starts; read-only afterwards.
std::vector<std::string> args;
std::filesystem::path exe;
}  // namespace

void keep(int argc, char** argv) {
  args.assign(argv, argv + argc);
  exe = current_exe();
}

const std::vector<std::string>& original() { return args; }

const std::filesystem::path& exe_path() { return exe; }

}  // namespace process_args
