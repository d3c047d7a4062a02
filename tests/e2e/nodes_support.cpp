/*
 * Gives tests a framed socket client, a daemon they can start, kill, pause and restart, and
 * helpers that build request bodies or interpret replies. FrameClient writes and reads
 * length-prefixed frames; its waiting calls set aside frames that do not match in `seen`, and
 * later waits search that store before the socket. Node writes its keys and peer list to disk
 * before launching, then watches the daemon's log to learn that it is online. The output helpers
 * read the same `seen` store, so what one wait takes out is gone for the next. The last helpers
 * compare connection, thread and descriptor counts over time.
 */
#include "e2e/nodes_support.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "proto/uuid.h"
#include "support/proc_counts.h"

namespace nodes {
namespace {

// send() may take part of the buffer, so the loop advances by what was accepted. MSG_NOSIGNAL
// turns a closed peer into a false result instead of a SIGPIPE that would end the test process.
bool write_all(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// Reads exactly n bytes before the deadline.
bool read_exact(int fd, std::uint8_t* p, std::size_t n, std::chrono::steady_clock::time_point deadline) {
  while (n > 0) {
    // The time left is worked out again on each pass, so a slow trickle of bytes cannot stretch
    // the deadline. The cast drops fractions: with 0.6 ms left it gives 0 and the read fails.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd pf{fd, POLLIN, 0};
    if (::poll(&pf, 1, static_cast<int>(left.count())) != 1) return false;
    ssize_t r = ::recv(fd, p, n, 0);
    // Zero means the peer closed the connection. Bytes read before a failure are already consumed,
    // so the stream cannot be resumed at a frame boundary.
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

// Writes the raw seed bytes, not text. The stream closes on return, so the file is complete before
// the daemon is launched.
void write_seed(const std::filesystem::path& p, const SecretKey& k) {
  std::ofstream out(p, std::ios::binary);
  out.write(reinterpret_cast<const char*>(k.seed.data()), static_cast<std::streamsize>(k.seed.size()));
}

}  // namespace

// The last argument turns parse exceptions off: a binary body gives a discarded value, which
// is_object() reports as false.
Json RawFrame::doc() const { return Json::parse(body, nullptr, false); }

FrameClient::FrameClient(const std::filesystem::path& socket) {
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Copying one byte less than the array holds leaves the final zero of the cleared struct in
  // place, so the path stays terminated.
  std::strncpy(addr.sun_path, socket.c_str(), sizeof(addr.sun_path) - 1);
  EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0) << socket;
}

FrameClient::~FrameClient() {
  if (fd_ >= 0) ::close(fd_);
}

void FrameClient::send(std::uint8_t tag, std::string_view body) {
  // The length counts the tag as well as the body and goes out high byte first. A 300-byte body
  // gives n = 301, sent as 0, 0, 1, 45, then the tag.
  const std::uint32_t n = static_cast<std::uint32_t>(body.size() + 1);
  std::vector<std::uint8_t> out{static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                                static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n), tag};
  out.insert(out.end(), body.begin(), body.end());
  EXPECT_TRUE(write_all(fd_, out.data(), out.size()));
}

std::optional<RawFrame> FrameClient::recv(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::uint8_t head[5];
  // The caller's limit covers the wait for this first byte. A timeout, a closed connection and a
  // broken frame all come back as nullopt.
  if (!read_exact(fd_, head, 1, deadline)) return std::nullopt;
  // A frame that has begun is read whole whatever the limit: one given up midway (its
  // first bytes came just before the limit) would leave every later read out of step.
  const auto rest = std::chrono::steady_clock::now() + 30s;
  if (!read_exact(fd_, head + 1, 4, rest)) return std::nullopt;
  const std::uint32_t n = std::uint32_t{head[0]} << 24 | std::uint32_t{head[1]} << 16 | std::uint32_t{head[2]} << 8 | head[3];
  if (n == 0) return std::nullopt;
  // n includes the tag already read into head[4], so n = 301 leaves 300 body bytes and n = 1
  // leaves none to read.
  RawFrame f{head[4], std::string(n - 1, '\0')};
  if (n > 1 && !read_exact(fd_, reinterpret_cast<std::uint8_t*>(f.body.data()), n - 1, rest)) return std::nullopt;
  return f;
}

std::optional<RawFrame> FrameClient::wait_for(const std::function<bool(const RawFrame&)>& match,
                                              std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Kept frames are tried oldest first, and a match is removed, so one frame answers one wait. The
  // rest stay in order for later calls.
  for (auto it = seen.begin(); it != seen.end(); ++it) {
    if (match(*it)) {
      RawFrame f = std::move(*it);
      seen.erase(it);
      return f;
    }
  }
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto f = recv(left);
    if (!f) return std::nullopt;
    if (match(*f)) return f;
    seen.push_back(std::move(*f));
  }
}

std::optional<RawFrame> FrameClient::wait_tag(std::uint8_t tag, std::optional<std::uint32_t> id,
                                              std::chrono::milliseconds limit) {
  return wait_for(
      [&](const RawFrame& f) {
        // The tag is checked before parsing, so frames of other kinds, including binary ones, are
        // passed over without being read as JSON.
        if (f.tag != tag) return false;
        if (!id) return true;
        auto d = f.doc();
        return d.is_object() && d.contains("id") && d["id"] == *id;
      },
      limit);
}

// Reads with recv() directly and expects HelloOk as the very next frame, so it belongs first on a
// new connection. Without an answer the test is marked failed and a null JSON is returned.
Json FrameClient::hello() {
  send(tags::Hello, std::string_view(R"({"id":1,"op":"hello","proto":4,"appPid":1,"compressionLevel":3})"));
  auto f = recv();
  EXPECT_TRUE(f && f->tag == tags::HelloOk);
  return f ? f->doc() : Json();
}

void Node::start(const std::string& relay, const std::vector<EndpointId>& peers) {
  relay_ = relay;
  const auto root = daemon_.node_root();
  std::filesystem::create_directories(root);
  write_seed(root / "quarnd.key", keys_.serving);
  write_seed(root / "quarn.key", keys_.dialing);
  Json list = Json::array();
  for (const auto& p : peers) list.push_back(p.to_hex());
  std::ofstream(root / "peers.json") << list.dump();
  daemon_.set_env("QUARN_OVERLAY_PORT", "0");
  daemon_.set_env("QUARN_HEARTBEAT", "0");
  daemon_.set_env("QUARN_AUTO_UPDATE", "0");
  daemon_.set_env("QUARN_GATE_URL", "http://127.0.0.1:1");
  daemon_.set_serve_args({"--relay", relay, "--insecure-relay", "-v"});
  launch();
}

void Node::restart() { launch(); }

void Node::kill_hard() {
  ASSERT_EQ(::kill(pid_, SIGKILL), 0);
  // The process must be gone before its socket path is removed; if it does not exit in time, the
  // assertion returns early and the path stays.
  ASSERT_TRUE(daemon_.wait_exit(pid_, 5s));
  std::filesystem::remove(daemon_.socket());
}

void Node::stop() {
  ASSERT_EQ(::kill(pid_, SIGSTOP), 0);
  ASSERT_TRUE(daemon_.wait_stopped(pid_, 10s)) << name_ << " did not stop";
}

void Node::launch() {
  // The length is taken before the start so that the search skips online lines earlier launches
  // left on standard error.
  const std::size_t before = log().size();
  pid_ = daemon_.start_serving();
  // Counted before the wait, because log() reads standard error for launches_ runs and would
  // otherwise leave out the new one.
  ++launches_;
  ASSERT_TRUE(eventually([&] { return log().find("overlay online as", before) != std::string::npos; }, 20s))
      << name_ << " never came online";
}

std::string Node::log() const {
  std::string all;
  // With -v the daemon logs to standard error.
  for (std::size_t i = 0; i < launches_; ++i) all += daemon_.stderr_text(i);
  all += daemon_.log_files();
  return all;
}

std::string log_tail(const Node& n, std::size_t bytes) {
  const std::string all = n.log();
  // The comparison keeps the unsigned subtraction from wrapping. With bytes = 3000, a 5000-byte
  // log is cut from offset 2000 and a 1000-byte log is returned whole.
  return all.substr(all.size() > bytes ? all.size() - bytes : 0);
}

std::expected<std::string, std::string> add_mapping(FrameClient& c, const std::string& node_id, std::string_view kind,
                                                    const std::string& local, const std::string& remote) {
  c.send_json(tags::MapAdd, Json{{"kind", kind}, {"local", local}, {"remote", remote}, {"nodeId", node_id}, {"mode", "ro"}});
  // Matches by tag without an id, so an Ack or Error left in `seen` by an earlier request would be
  // taken as this answer.
  auto ack = c.wait_for([](const RawFrame& f) { return f.tag == tags::Ack || f.tag == tags::Error; });
  if (!ack || ack->tag != tags::Ack) return std::unexpected(ack ? ack->body : std::string("no answer"));
  c.send(tags::MapList, "");
  auto list = c.wait_tag(tags::MapListReply);
  if (!list) return std::unexpected(std::string("no mapping list"));
  const Json listed = list->doc();  // kept: the loop walks a part of it
  for (const auto& m : listed["mappings"]) {
    // The id comes from the list, by local address; if several entries share it, the first listed
    // is returned.
    if (m["local"] == local) return m["id"].get<std::string>();
  }
  return std::unexpected(std::string("not listed"));
}

bool is_state(const RawFrame& f, const Node& n, std::string_view status) {
  if (f.tag != tags::NodeStateChanged) return false;
  auto d = f.doc();
  return d["nodeId"] == n.id() && d["status"] == status;
}

namespace {

// The session's output in one frame, if the frame is that session's PtyOutput.
std::optional<std::string_view> output_in(const RawFrame& f, const uuid::Uuid& u) {
  // A frame holding just the 16 session bytes counts as no output. The returned view points into
  // the frame's body and is valid while that frame lives.
  if (f.tag != tags::PtyOutput || f.body.size() <= 16 || f.body.compare(0, 16, std::string(u.begin(), u.end())) != 0) {
    return std::nullopt;
  }
  return std::string_view(f.body).substr(16);
}

}  // namespace

// Joins the session's kept frames in arrival order. A frame that output_has() matched has left
// `seen`, so its bytes are missing here.
std::string output_of(const FrameClient& c, const std::string& session) {
  auto u = uuid::parse(session);
  std::string out;
  for (const auto& f : c.seen) {
    if (auto o = output_in(f, *u)) out += *o;
  }
  return out;
}

bool output_has(FrameClient& c, const std::string& session, std::string_view text, std::chrono::milliseconds limit) {
  // wait_for offers the kept frames first, in order, so `out` sees the whole stream.
  std::string out;
  auto u = uuid::parse(session);
  auto f = c.wait_for(
      [&](const RawFrame& fr) {
        auto o = output_in(fr, *u);
        if (!o) return false;
        // Output is gathered across frames, so text split between two of them is still found.
        out += *o;
        return out.find(text) != std::string::npos;
      },
      limit);
  return f.has_value();
}

std::string input_body(const std::string& session, std::string_view data) {
  auto u = uuid::parse(session);
  return std::string(u->begin(), u->end()) + std::string(data);
}

std::string spawn_body(std::uint32_t id, const std::string& session, const std::optional<std::string>& node,
                       std::optional<std::string> origin) {
  Json j{{"id", id}, {"op", "spawn"}, {"uuid", session}, {"kind", "shell"}, {"cols", 80}, {"rows", 24}};
  if (node) j["nodeId"] = *node;
  if (origin) j["origin"] = *origin;
  return j.dump();
}

std::string push_body(std::uint32_t id, std::uint64_t offset, const std::string& path, const std::string& node,
                      std::string_view data) {
  // Writes the low `bytes` bytes of v, high byte first: v = 258 with 4 bytes gives 0, 0, 1, 2.
  auto be = [](std::uint64_t v, int bytes) {
    std::string out;
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>(v >> (8 * i)));
    return out;
  };
  // Path and node each follow their own 4-byte length, while the data has none and runs to the end
  // of the body.
  return be(id, 4) + be(offset, 8) + be(path.size(), 4) + path + be(node.size(), 4) + node + std::string(data);
}

std::optional<std::uint32_t> reply_id(const RawFrame& f) {
  if (f.tag == tags::PullFileReply) {
    if (f.body.size() < 5) return std::nullopt;
    std::uint32_t v = 0;
    // The cast to unsigned stops a byte of 0x80 or more from being sign-extended over the higher
    // bits. Bytes 0, 0, 1, 2 give 258.
    for (std::size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<std::uint8_t>(f.body[i]);
    return v;
  }
  auto d = f.doc();
  if (!d.is_object() || !d.contains("id") || !d["id"].is_number_unsigned()) return std::nullopt;
  return d["id"].get<std::uint32_t>();
}

// The number is padded to six digits: n = 7 starts with "v000007:".
std::string followed_version(std::uint64_t n) { return fmt::format("v{:06}:", n) + noise(600000, n); }

}  // namespace nodes

namespace nodes {

int connections_of(FrameClient& c, const EndpointId& key) {
  static std::atomic<std::uint32_t> id{5000};
  // A fresh id per query keeps a late reply to an earlier one from being counted as this answer.
  const std::uint32_t asked = ++id;
  c.send_json(tags::PeersStatus, Json{{"id", asked}, {"op", "peersStatus"}});
  auto r = c.wait_tag(tags::PeersStatusReply, asked);
  if (!r) return -1;
  const Json listed = r->doc();
  int n = 0;
  for (const auto& p : listed["peers"]) n += p["id"] == key.to_hex() ? 1 : 0;
  return n;
}

Held held_by(pid_t pid) { return Held{support::proc_entries(pid, "task"), support::proc_entries(pid, "fd")}; }

testing::AssertionResult back_to(pid_t pid, const Held& before, std::chrono::milliseconds limit) {
  if (e2e::eventually([&] {
        const Held now = held_by(pid);
        // Falling below the earlier counts passes too; both must hold in the same sample.
        return now.threads <= before.threads && now.fds <= before.fds;
      }, limit)) {
    return testing::AssertionSuccess();
  }
  // Measured again after the wait, so the numbers reported may differ from the last sample that
  // failed.
  const Held now = held_by(pid);
  return testing::AssertionFailure() << "threads " << now.threads << " (before " << before.threads << "), descriptors "
                                     << now.fds << " (before " << before.fds << "); threads now: "
                                     << support::thread_names(pid);
}

}  // namespace nodes
