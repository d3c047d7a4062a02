#pragma once
// The output readers of every session: one thread, "quarn-pty-read", waits on all the
// terminals at once and serves each that has output, so an idle session costs no thread
// and no read buffer of its own. Per session the order is the terminal's: each chunk is
// kept in the ring, given to the poll store and offered to the attached clients before
// the next is read. At the end of a session's output the exit step runs, on a thread of
// its own when the child has not ended yet.

#include <memory>

#include "hub/server/registry.h"
#include "hub/server/session.h"
#include "proto/uuid.h"

namespace output_reader {

// Hands the terminal reader `fd` of session `id` to the shared reader thread, started on
// first use. False when no reader can take it (the thread or its poller could not start).
bool watch(const uuid::Uuid& id, std::shared_ptr<Registry> registry, std::shared_ptr<Session> s, pty::Fd fd);

}  // namespace output_reader
