#pragma once
// The arguments and executable path the process started with, kept for a later re-exec
// of the daemon after an update. Written once by main before any thread starts.

#include <filesystem>
#include <string>
#include <vector>

namespace process_args {

// Keeps argv (program path first) and resolves the running executable's path.
void keep(int argc, char** argv);

// The arguments exactly as given, program path first.
const std::vector<std::string>& original();

// The running executable's resolved path as it was at start; empty when unknown.
const std::filesystem::path& exe_path();

// The platform's answer for the running executable's path (process_args_linux.cpp).
std::filesystem::path current_exe();

}  // namespace process_args
