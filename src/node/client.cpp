/*
 * Speaks to the daemon over its local socket, one connection at a time. connect() finds the path
 * and has dial() open the socket and check who serves it, handshake() settles the protocol
 * version, a send_* function writes one request frame, and await_frame() reads until the wanted
 * tag or an error. exchange() chains these steps for requests with an OpOnly body, and
 * list_sessions() and peers_status() decode the frame it returns. map_list_reply() and await_ack()
 * serve callers that hold their own connection and keep the same order themselves.
 */
#include "node/client.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "core/host.h"
#include "core/store.h"
#include "proto/frame.h"
#include "proto/handshake.h"
#include "proto/stream.h"
#include "proto/wire.h"

namespace client {
namespace {

// A bare std::unexpected converts to std::expected<T, std::string> for whatever T the caller
// returns, so the functions here can share it.
std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

// The tag is not derived from T, so the caller must pair the two correctly; the named senders
// below fix that pairing for each request.
template <class T>
std::expected<void, std::string> send(int write_fd, Tag tag, const T& body) {
  stream::FdStream out(write_fd);
  auto bytes = record::encode(body);
  if (auto w = frame::write_frame(out, tag, bytes); !w) return fail(w.error().message);
  return {};
}

}  // namespace

// The source is left with -1 in both fields, which the destructor skips, so each descriptor is
// closed once even though the moved-from object is destroyed too.
Connection::Connection(Connection&& o) noexcept : read_fd_(o.read_fd_), write_fd_(o.write_fd_) {
  o.read_fd_ = o.write_fd_ = -1;
}

Connection::~Connection() {
  if (read_fd_ >= 0) ::close(read_fd_);
  if (write_fd_ >= 0) ::close(write_fd_);
}

std::expected<Connection, DialError> dial(const std::filesystem::path& path) {
  const std::string& p = path.native();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A length equal to the array is refused as well, so that at least one zero byte of the cleared
  // addr stays behind the copied path. With a 108-byte sun_path, 107 bytes fit and 108 do not. An
  // embedded NUL would end the path early and could name another socket.
  if (p.size() >= sizeof addr.sun_path || p.find('\0') != std::string::npos) {
    return std::unexpected(DialError{DialError::Step::Connect, "path must be shorter than SUN_LEN"});
  }
  std::memcpy(addr.sun_path, p.data(), p.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(DialError{DialError::Step::Connect, io_error::os_text(errno)});
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // errno is saved first, because close() may overwrite it.
    const int err = errno;
    ::close(fd);
    return std::unexpected(DialError{DialError::Step::Connect, io_error::os_text(err)});
  }
  // Whoever listens at the path hears every request, and a path in a shared directory
  // may be another local user's socket, planted before the daemon came or put in its place
  // since: only a daemon of this user is talked to.
  const uid_t me = ::geteuid();
  // A uid that cannot be read is refused just like a foreign one, only with the system's text as
  // the cause. This comes before the Connection exists, so no caller can write to a listener that
  // has not passed.
  if (auto peer = host::socket_peer_uid(fd); !peer || *peer != me) {
    std::string cause = peer ? fmt::format("served by uid {}, not {}", *peer, me) : io_error::os_text(peer.error());
    ::close(fd);
    return std::unexpected(DialError{DialError::Step::Owner, std::move(cause)});
  }
  // Connection closes its two descriptors separately, so it needs two distinct ones. The duplicate
  // must ask for close-on-exec itself, since a plain dup does not carry that flag over. It becomes
  // the read side, the constructor's first argument.
  const int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(DialError{DialError::Step::Clone, io_error::os_text(err)});
  }
  return Connection(dup, fd);
}

std::expected<Connection, std::string> connect() {
  auto path = store::socket_path();
  if (!path) return fail(path.error());
  auto conn = dial(*path);
  if (!conn) {
    if (conn.error().step == DialError::Step::Clone) return fail(fmt::format("clone socket: {}", conn.error().cause));
    if (conn.error().step == DialError::Step::Owner) {
      // The format is checked when it runs, not when it is compiled, so kRefusing must keep two
      // placeholders, path first and cause second.
      return fail(fmt::format(fmt::runtime(kRefusing), path->string(), conn.error().cause));
    }
    return fail(fmt::format("could not connect to the daemon at {} ({}). Start the quarnd service first.",
                            path->string(), conn.error().cause));
  }
  // Connection cannot be copied, and *conn is not a plain local that would be moved implicitly, so
  // the move is spelled out.
  return std::move(*conn);
}

// Exactly one frame is read as the answer. Unlike await_frame(), nothing is skipped: a tag other
// than HelloOk or Error fails the handshake.
std::expected<void, std::string> handshake(int read_fd, int write_fd) {
  const Hello hello = handshake::hello(static_cast<std::uint32_t>(::getpid()), wire::DEFAULT_COMPRESSION_LEVEL);
  stream::FdStream out(write_fd);
  if (auto w = frame::write_frame(out, Tag::Hello, record::encode(hello)); !w) {
    // A daemon out of descriptors takes a connection only to close it, often before the
    // Hello is out: that is its missing reply, as when it closes after the Hello.
    const auto kind = w.error().kind;
    if (kind == io_error::Kind::BrokenPipe || kind == io_error::Kind::ConnectionReset) {
      return fail(fmt::format("no handshake reply from the daemon: {}", w.error().message));
    }
    return fail(w.error().message);
  }
  stream::FdStream in(read_fd);
  auto f = frame::read_frame(in);
  if (!f) return fail(fmt::format("no handshake reply from the daemon: {}", f.error().message));
  if (f->tag == Tag::HelloOk) {
    auto ok = record::decode<HelloOk>(f->payload);
    if (!ok) return fail(fmt::format("bad HelloOk: {}", ok.error()));
    // The versions must be equal; there is no fallback to a lower one, so a newer daemon is turned
    // down just like an older one.
    if (ok->proto != wire::PROTO_VERSION) {
      return fail(fmt::format("proto mismatch: this quarnd speaks {}, daemon speaks {}", wire::PROTO_VERSION, ok->proto));
    }
    return {};
  }
  if (f->tag == Tag::Error) {
    auto e = record::decode<ErrorReply>(f->payload);
    if (!e) return fail(fmt::format("bad Error frame: {}", e.error()));
    return fail(fmt::format("handshake rejected [{}]: {}", e->code, e->msg));
  }
  return fail("unexpected reply to Hello");
}

// The tag stays a parameter here because several requests share the OpOnly body, such as List and
// PeersStatus below.
std::expected<void, std::string> send_op(int write_fd, Tag tag, const OpOnly& body) {
  return send(write_fd, tag, body);
}
std::expected<void, std::string> send_map_add(int write_fd, const MapAddReq& body) {
  return send(write_fd, Tag::MapAdd, body);
}
std::expected<void, std::string> send_map_remove(int write_fd, const MapRemoveReq& body) {
  return send(write_fd, Tag::MapRemove, body);
}
std::expected<void, std::string> send_authorize_peer(int write_fd, const AuthorizePeer& body) {
  return send(write_fd, Tag::AuthorizePeer, body);
}

// Ends in one of three ways: the wanted tag, an Error frame or a failed read. A failed read of
// whatever kind gets the same opening words, with the real cause after the colon.
std::expected<Frame, std::string> await_frame(int read_fd, Tag want, ErrorForm form) {
  stream::FdStream in(read_fd);
  for (;;) {
    auto f = frame::read_frame(in);
    if (!f) return fail(fmt::format("daemon closed the connection before replying: {}", f.error().message));
    if (f->tag == want) return std::move(*f);
    if (f->tag == Tag::Error) {
      auto e = record::decode<ErrorReply>(f->payload);
      if (!e) return fail(fmt::format("bad Error frame: {}", e.error()));
      if (form == ErrorForm::MessageOnly) return fail(std::move(e->msg));
      return fail(fmt::format("daemon error [{}]: {}", e->code, e->msg));
    }
    // Pushed events and replies to nothing are skipped.
  }
}

// MessageOnly drops the error code, so the daemon's own words reach the caller unadorned.
std::expected<std::vector<Mapping>, std::string> map_list_reply(int read_fd) {
  auto f = await_frame(read_fd, Tag::MapListReply, ErrorForm::MessageOnly);
  if (!f) return fail(f.error());
  auto reply = record::decode<MapListReply>(f->payload);
  if (!reply) return fail(fmt::format("bad MapListReply: {}", reply.error()));
  return std::move(reply->mappings);
}

std::expected<void, std::string> await_ack(int read_fd) {
  auto f = await_frame(read_fd, Tag::Ack, ErrorForm::MessageOnly);
  if (!f) return fail(f.error());
  auto ack = record::decode<Ack>(f->payload);
  if (!ack) return fail(fmt::format("bad Ack: {}", ack.error()));
  // A refusal can take two forms: an Error frame, which await_frame() has already turned into the
  // daemon's message, or an Ack with ok unset, which gets this fixed text.
  if (!ack->ok) return fail("daemon rejected the request");
  return {};
}

namespace {

// Connect, handshake, one OpOnly request, the frame of its reply.
std::expected<Frame, std::string> exchange(Tag request, std::string_view op, Tag reply) {
  // conn must live until the reply is read, as its destructor closes both descriptors. The callers
  // decode the frame after that, with the socket already closed.
  auto conn = connect();
  if (!conn) return fail(conn.error());
  if (auto h = handshake(conn->read_fd(), conn->write_fd()); !h) return fail(h.error());
  if (auto w = send_op(conn->write_fd(), request, OpOnly{1, std::string(op), std::nullopt}); !w) return fail(w.error());
  return await_frame(conn->read_fd(), reply, ErrorForm::Tagged);
}

}  // namespace

// The op text and the request tag name the same request and must be changed together, along with
// the reply tag that ends the wait.
std::expected<std::vector<SessionInfo>, std::string> list_sessions() {
  auto f = exchange(Tag::List, "list", Tag::ListReply);
  if (!f) return fail(f.error());
  auto reply = record::decode<ListReply>(f->payload);
  if (!reply) return fail(fmt::format("bad ListReply: {}", reply.error()));
  return std::move(reply->sessions);
}

std::expected<std::vector<PeerStatus>, std::string> peers_status() {
  auto f = exchange(Tag::PeersStatus, "peersStatus", Tag::PeersStatusReply);
  if (!f) return fail(f.error());
  auto reply = record::decode<PeersStatusReply>(f->payload);
  if (!reply) return fail(fmt::format("bad PeersStatusReply: {}", reply.error()));
  return std::move(reply->peers);
}

}  // namespace client
