#pragma once
// The arguments and executable path the process started with, kept for a later re-exec
// of the daemon after an update and for the service installer. Written once at the start
// of main, before any thread starts.

#include <filesystem>
#include <string>
#include <vector>

namespace process_args {

// Keeps argv (program path first) and the running executable's path.
void keep(int argc, char** argv);

// The arguments exactly as given, program path first.
const std::vector<std::string>& original();

// The running executable's absolute path as it was started; empty when unknown. Taken
// at start because a later look-up is wrong once an update renamed a file over it.
const std::filesystem::path& exe_path();

// The platform's answer for the executable's path, made absolute against the current
// directory (process_args_linux.cpp); empty when unknown.
std::filesystem::path current_exe();

}  // namespace process_args
