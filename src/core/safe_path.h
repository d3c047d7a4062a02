#pragma once
// Opening a path another local user may have planted links in. A path a peer names is
// checked as text against the owner's list, but the object it reaches is what gets served:
// a symbolic link dropped into a directory someone else can write would hand out any file
// of ours. These walks follow only links owned by this user or by root, and give the
// object reached itself, so nothing can be swapped in between the check and the use.
// One implementation per platform (safe_path_linux.cpp: O_PATH and /proc/self/fd).

#include <expected>
#include <string>

namespace safe_path {

// Opens path as ::open(path, flags) would (flags may hold O_PATH), following only
// symbolic links owned by this process's user or by root; a link owned by anyone else
// fails with EACCES. The descriptor, or the errno of the failure.
std::expected<int, int> open(const std::string& path, int flags);

// A name for the object behind fd that the kernel resolves without walking any path
// ("/proc/self/fd/N"): what a Unix socket connect needs, as it takes no descriptor.
std::string fd_path(int fd);

}  // namespace safe_path
