#pragma once
// Whether a Unix socket's path may be taken over: only a socket nobody listens on is.

#include <string>
#include <string_view>

namespace stale_socket {

// What is at a socket path before a bind.
enum class State {
  Missing,  // nothing (or a path that cannot hold one)
  Live,     // a socket a program accepts on, or one that answers anything but a refusal
  Stale,    // a socket whose connect is refused: its listener is gone
  Other,    // a file that is not a socket, left alone
};

// The error of a bind that found a live socket.
inline constexpr std::string_view kListening = "a program is listening on {}";

// Looks at path without following a link, and connects to a socket found there without
// waiting (a full backlog counts as live). Only a stale socket is removed; the state
// found is returned.
State clear_if_stale(const std::string& path);

}  // namespace stale_socket
