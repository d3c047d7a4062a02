#pragma once
// Several real daemons linked through one loopback relay: each with its own root and home,
// QUARN_OVERLAY_PORT=0, heartbeat and auto-update off and the control plane on a closed
// loopback port; keys and peers.json written before start. The client speaks frames with
// its own small reader and writer and reads bodies as generic JSON, so a fault of the
// product's codec cannot hide on both sides.

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/daemon_support.h"
#include "p2p/endpoint_id.h"

namespace nodes {

using namespace std::chrono_literals;
using Json = nlohmann::json;

struct RawFrame {
  std::uint8_t tag = 0;
  std::string body;
  Json doc() const;  // the body as JSON (discarded when it is not)
};

// A control-socket client with its own framing.
class FrameClient {
 public:
  explicit FrameClient(const std::filesystem::path& socket);
  ~FrameClient();
  FrameClient(const FrameClient&) = delete;
  FrameClient& operator=(const FrameClient&) = delete;

  // Hello / HelloOk; the HelloOk's body.
  Json hello();
  void send(std::uint8_t tag, std::string_view body);
  void send_json(std::uint8_t tag, const Json& body) { send(tag, std::string_view(body.dump())); }
  // The next frame within the limit.
  std::optional<RawFrame> recv(std::chrono::milliseconds limit = 10s);
  // Frames until one matches (the others are kept in `seen`), within the limit.
  std::optional<RawFrame> wait_for(const std::function<bool(const RawFrame&)>& match,
                                   std::chrono::milliseconds limit = 15s);
  // The first frame with this tag and, when given, this id.
  std::optional<RawFrame> wait_tag(std::uint8_t tag, std::optional<std::uint32_t> id = std::nullopt,
                                   std::chrono::milliseconds limit = 15s);

  // The connection, for bytes that are not a whole frame.
  int fd() const { return fd_; }

  std::vector<RawFrame> seen;

 private:
  int fd_ = -1;
};

struct Keys {
  SecretKey serving = SecretKey::generate();  // quarnd.key: the node id
  SecretKey dialing = SecretKey::generate();  // quarn.key: what other nodes admit
};

// One daemon of the set.
class Node {
 public:
  explicit Node(std::string name) : name_(std::move(name)) {}
  // Writes the keys and peers.json listing `peers` (dialing keys), then starts the
  // daemon and waits for "overlay online as".
  void start(const std::string& relay, const std::vector<EndpointId>& peers);
  // Starts the daemon again with the same root, keys and peers.
  void restart();
  // SIGKILL, reaped, and the socket it left removed, so that restart() waits for the new one.
  void kill_hard();
  // SIGSTOP, returning once the daemon has stopped: none of its threads answers anything after.
  void stop();
  pid_t pid() const { return pid_; }
  std::string id() const { return keys_.serving.public_key().to_hex(); }
  EndpointId dial_key() const { return keys_.dialing.public_key(); }
  const std::filesystem::path& home() const { return daemon_.dir(); }
  std::filesystem::path socket() const { return daemon_.socket(); }
  std::string log() const;
  e2e::Daemon& daemon() { return daemon_; }

 private:
  void launch();
  std::string name_;
  Keys keys_;
  e2e::Daemon daemon_;
  std::string relay_;
  pid_t pid_ = -1;
  std::size_t launches_ = 0;
};

using e2e::eventually;

// The last `bytes` of the node's log, for a failing test's message.
std::string log_tail(const Node& n, std::size_t bytes);

// The threads and descriptors a daemon holds, for comparison once what it served is gone.
struct Held {
  long threads = 0, fds = 0;
};
Held held_by(pid_t pid);
// The overlay connections the node of client `c` holds for the peer `key`, as PeersStatus
// lists them; -1 without an answer.
int connections_of(FrameClient& c, const EndpointId& key);
// Within the limit, the daemon holds no more than it did; else what it holds, and its threads.
testing::AssertionResult back_to(pid_t pid, const Held& before, std::chrono::milliseconds limit);
// Adds a read-only mapping of `kind` from `local` on the client's node onto `remote` behind
// node `node_id`: its id, or what came instead of it.
std::expected<std::string, std::string> add_mapping(FrameClient& c, const std::string& node_id, std::string_view kind,
                                                    const std::string& local, const std::string& remote);
// A NodeStateChanged push about `n` with this status.
bool is_state(const RawFrame& f, const Node& n, std::string_view status);
// Everything the client has kept of the session's live output.
std::string output_of(const FrameClient& c, const std::string& session);
// Waits until the session's output holds `text`.
bool output_has(FrameClient& c, const std::string& session, std::string_view text,
                std::chrono::milliseconds limit = 15s);
// An Input body: the session's 16 bytes, then the data.
std::string input_body(const std::string& session, std::string_view data);
// A PushFile chunk: id, offset, path, node, then the data.
std::string push_body(std::uint32_t id, std::uint64_t offset, const std::string& path, const std::string& node,
                      std::string_view data);
using e2e::noise;
std::string spawn_body(std::uint32_t id, const std::string& session, const std::optional<std::string>& node,
                       std::optional<std::string> origin = std::nullopt);
// The request id a reply carries: the leading 32 bits of a PullFileReply, the JSON "id" else.
std::optional<std::uint32_t> reply_id(const RawFrame& f);
// A version of a followed file: its number, then 600,000 bytes of its own.
std::string followed_version(std::uint64_t n);

// The tags of the protocol these tests use.
// The writer a WriterChanged names to a node's client when a client elsewhere holds the seat.
inline constexpr std::uint64_t kElsewhere = 0xFFFFFFFFFFFFFFFFull;

namespace tags {
inline constexpr std::uint8_t Hello = 1, Spawn = 2, Attach = 3, Input = 4, Resize = 5, Detach = 6, Kill = 7, KillAll = 8,
                              List = 9, TakeWrite = 17, ReleaseWrite = 18, ListDir = 21, CurrentDir = 23, PeersStatus = 24,
                              StatPath = 29, PullFile = 30, PushFile = 31, NodeStatusQuery = 35, ConnectNode = 37,
                              DisconnectNode = 38, ListAcrossNodes = 43, AuthorizePeer = 48, HelloOk = 128,
                              Spawned = 129, Attached = 130, PtyOutput = 132, Exited = 133, Ack = 134, Error = 135,
                              ListReply = 136, WriterChanged = 141, ListDirReply = 144, CurrentDirReply = 146,
                              PeersStatusReply = 147, NodeSessionsReply = 149, StatPathReply = 152,
                              PullFileReply = 153, PushFileReply = 154, NodeStateChanged = 158,
                              NodeStatesReply = 159, MapAdd = 39, MapList = 40, MapListReply = 160;
}

}  // namespace nodes
