#pragma once
// A descriptor the daemon holds in reserve for its accept loops. Out of descriptors,
// accept fails while the connection stays queued, and its client would wait silently
// until one frees; with the reserve, the loop takes that connection under the reserve's
// number and closes it unserved, so the client hears at once.

namespace spare_fd {

// Opens the reserve, once per process (later calls do nothing). Call at start-up, while
// descriptors are there.
void reserve();

// Takes one pending connection of `listener` with the reserve's number and closes it,
// then opens the reserve again. False when there is no reserve to give (none could be
// opened again since): the caller backs off instead. Safe from any thread.
// REQUIRES: a connection is pending, or `listener` is non-blocking (accept would wait).
bool refuse_pending(int listener);

}  // namespace spare_fd
