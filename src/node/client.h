#pragma once
// The command line's client of the local control socket: one connection per command,
// the Hello exchange, exactly one request, then frames until its reply. Blocking, no
// time-outs; every failure is one text for the calling command to print.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "proto/messages.h"
#include "proto/node_messages.h"
#include "proto/pair_messages.h"
#include "proto/session_messages.h"
#include "proto/tag.h"

namespace client {

// One stream socket: the connected descriptor writes, a close-on-exec duplicate reads.
// Both are closed when the connection is dropped.
class Connection {
 public:
  Connection(int read_fd, int write_fd) : read_fd_(read_fd), write_fd_(write_fd) {}
  Connection(Connection&& o) noexcept;
  Connection& operator=(Connection&&) = delete;
  Connection(const Connection&) = delete;
  ~Connection();
  int read_fd() const { return read_fd_; }
  int write_fd() const { return write_fd_; }

 private:
  int read_fd_;
  int write_fd_;
};

// Why dialing a socket path failed.
struct DialError {
  enum class Step { Connect, Owner, Clone } step;
  std::string cause;  // the system's text, or for Owner what is wrong with the listener
};

// A socket whose listener is not this user's, with the path and the cause.
inline constexpr std::string_view kRefusing = "refusing the daemon at {}: {}";

// Connects to path and duplicates the descriptor for reading. The listener must run as
// this process's effective user (Owner otherwise): nothing is sent to anyone else.
std::expected<Connection, DialError> dial(const std::filesystem::path& path);

// dial() at store::socket_path, with the texts every command but pair shows.
std::expected<Connection, std::string> connect();

// Sends Hello and checks the one answer.
std::expected<void, std::string> handshake(int read_fd, int write_fd);

// Request writers: one frame each; a write failure is the system's text.
std::expected<void, std::string> send_op(int write_fd, Tag tag, const OpOnly& body);
std::expected<void, std::string> send_map_add(int write_fd, const MapAddReq& body);
std::expected<void, std::string> send_map_remove(int write_fd, const MapRemoveReq& body);
std::expected<void, std::string> send_authorize_peer(int write_fd, const AuthorizePeer& body);

// How an ErrorReply ends a wait: "daemon error [code]: msg", or the msg alone.
enum class ErrorForm { Tagged, MessageOnly };

// Reads frames, skipping other known tags, until `want` (returned) or an ErrorReply.
std::expected<Frame, std::string> await_frame(int read_fd, Tag want, ErrorForm form);

// Waiters on a connection the caller opened and wrote on.
std::expected<std::vector<Mapping>, std::string> map_list_reply(int read_fd);
std::expected<void, std::string> await_ack(int read_fd);

// Connect, handshake, one request, its reply.
std::expected<std::vector<SessionInfo>, std::string> list_sessions();
std::expected<std::vector<PeerStatus>, std::string> peers_status();

}  // namespace client
