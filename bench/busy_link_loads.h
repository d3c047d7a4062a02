#pragma once
// The loads the busy-link benchmark runs beside its round trips, each on a thread of its
// own: bulk pulls, pushes and mapped streams, floods, pastes, chatter, churn and a deaf peer.

#include "busy_link_probes.h"

namespace busy_link {

struct Bulk {
  std::uint64_t bytes = 0;
  bool whole = false;  // every byte arrived, checked, and every request was answered
  double mbps = 0;
  double rate = 0;  // requests answered per second, for the loads that count requests
};

// The thread a client load runs on, until stopped. Declared last in its load, so that it
// is joined before the members its body uses go.
class LoadThread {
 public:
  template <class Body>
  explicit LoadThread(Body body)
      : thread_([this, body = std::move(body)]() mutable {
          body(*this);
          done_.store(true);
        }) {}
  ~LoadThread() {
    if (thread_.joinable()) (void)stop();
  }
  LoadThread(const LoadThread&) = delete;
  LoadThread& operator=(const LoadThread&) = delete;

  // Blocks until the body has counted `bytes` (or ended).
  void wait_for(std::uint64_t bytes) const {
    for (auto end = Clock::now() + kNoHang; moved_.load() < bytes && !done_.load() && Clock::now() < end;) {
      std::this_thread::sleep_for(10ms);
    }
  }
  Bulk stop() {
    stop_.store(true);
    thread_.join();
    return result;
  }
  // The body's side.
  bool stopping() const { return stop_.load(); }
  void count(std::uint64_t bytes) {
    result.bytes += bytes;
    moved_.store(result.bytes);
  }
  Bulk result;  // written by the body, read after the join

 private:
  std::atomic<bool> stop_{false}, done_{false};
  std::atomic<std::uint64_t> moved_{0};
  std::thread thread_;
};

// A client of A pulling `file` from B over and over, `window` PullFile requests of
// MAX_CHUNK in flight, every chunk checked against the file's pattern.
class Puller {
 public:
  Puller(const std::filesystem::path& socket, std::string node, std::filesystem::path file, std::uint64_t size,
         std::size_t window)
      : run_([this, socket, node = std::move(node), file = std::move(file), size, window](LoadThread& t) {
          run(t, socket, node, file.string(), size, window);
        }) {}
  void wait_for(std::uint64_t bytes) const { run_.wait_for(bytes); }
  Bulk stop() { return run_.stop(); }

 private:
  void run(LoadThread& t, const std::filesystem::path& socket, const std::string& node, const std::string& path,
           std::uint64_t size, std::size_t window) {
    BufferedClient c(socket);
    bool ok = hello(c);
    std::map<std::uint32_t, std::uint64_t> asked;  // id -> offset
    std::uint32_t id = 1;
    std::uint64_t offset = 0;
    const auto t0 = Clock::now();
    while (ok) {
      while (!t.stopping() && asked.size() < window) {
        c.send(tags::PullFile,
               Json{{"id", id}, {"path", path}, {"offset", offset}, {"len", kMaxChunk}, {"nodeId", node}}.dump());
        asked[id++] = offset;
        offset = offset + kMaxChunk >= size ? 0 : offset + kMaxChunk;
      }
      if (asked.empty()) break;
      auto f = c.next(kNoHang);
      if (!f || f->first == tags::Error) ok = false;
      if (!f || f->first != tags::PullFileReply) continue;
      const auto body = f->second;
      if (body.size() < 5) {
        ok = false;
        continue;
      }
      const auto* b = reinterpret_cast<const std::uint8_t*>(body.data());
      const std::uint32_t rid = std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | b[3];
      auto it = asked.find(rid);
      if (it == asked.end()) {
        ok = false;
        continue;
      }
      const auto data = body.substr(5);
      ok = data.size() == std::min<std::uint64_t>(kMaxChunk, size - it->second) && holds_pattern(it->second, data);
      asked.erase(it);
      t.count(data.size());
    }
    t.result.mbps = mb_per_s(t.result.bytes, Clock::now() - t0);
    t.result.whole = ok && asked.empty();
  }

  LoadThread run_;
};

// A client of A pushing `size` bytes to a file on B over and over (each pass starts the
// file anew), `window` PushFile chunks of MAX_CHUNK in flight; once stopped, the file must
// hold the pattern up to where the last pass ended.
class Pusher {
 public:
  Pusher(const std::filesystem::path& socket, std::string node, std::filesystem::path file, std::uint64_t size,
         std::size_t window)
      : file_(std::move(file)), run_([this, socket, node = std::move(node), size, window](LoadThread& t) {
          run(t, socket, node, size, window);
        }) {}
  void wait_for(std::uint64_t bytes) const { run_.wait_for(bytes); }
  Bulk stop() {
    auto result = run_.stop();
    std::ifstream in(file_, std::ios::binary);
    const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    result.whole = result.whole && content.size() == end_ && holds_pattern(0, content);
    return result;
  }

 private:
  void run(LoadThread& t, const std::filesystem::path& socket, const std::string& node, std::uint64_t size,
           std::size_t window) {
    BufferedClient c(socket);
    bool ok = hello(c);
    const auto& p = pattern();
    std::map<std::uint32_t, std::size_t> asked;  // id -> bytes
    std::uint32_t id = 1;
    std::uint64_t offset = 0;
    const auto t0 = Clock::now();
    while (ok) {
      while (!t.stopping() && asked.size() < window) {
        const std::size_t at = offset % p.size();
        const std::size_t len = std::min<std::size_t>({kMaxChunk, p.size() - at, size - offset});
        c.send(tags::PushFile, nodes::push_body(id, offset, file_.string(), node,
                                                std::string_view(reinterpret_cast<const char*>(p.data() + at), len)));
        asked[id++] = len;
        end_ = offset + len;
        offset = end_ >= size ? 0 : end_;
      }
      if (asked.empty()) break;
      auto f = c.next(kNoHang);
      if (!f || f->first == tags::Error) ok = false;
      if (!f || f->first != tags::PushFileReply) continue;
      const auto reply = Json::parse(f->second, nullptr, false);
      auto it = reply.is_object() ? asked.find(reply.value("id", 0u)) : asked.end();
      if (it == asked.end()) {
        ok = false;
        continue;
      }
      t.count(it->second);
      asked.erase(it);
    }
    t.result.mbps = mb_per_s(t.result.bytes, Clock::now() - t0);
    t.result.whole = ok && asked.empty();
  }

  const std::filesystem::path file_;
  std::uint64_t end_ = 0;  // where the last chunk asked for ends; the thread's
  LoadThread run_;
};

// A TCP connection to `port` fed pattern() at full speed until stopped, read by `sink`.
class Streamer {
 public:
  Streamer(TcpSink& sink, std::uint16_t port) : sink_(sink) {
    sink_.expect_one();
    fd_ = support::connect_loopback(port);
    thread_ = std::thread([this] {
      const auto& p = pattern();
      t0_ = Clock::now();
      while (fd_ >= 0 && !stop_.load()) {
        const std::size_t at = sent_ % p.size();
        const std::size_t len = std::min<std::size_t>(256 * 1024, p.size() - at);
        if (!fd_write_all(fd_, std::span(p.data() + at, len))) {
          failed_ = true;
          break;
        }
        sent_ += len;
        moved_.store(sent_);
      }
    });
  }
  ~Streamer() {
    if (thread_.joinable()) (void)stop();
  }
  void wait_for(std::uint64_t bytes) const {
    for (auto end = Clock::now() + kNoHang; moved_.load() < bytes && Clock::now() < end;) std::this_thread::sleep_for(10ms);
  }
  Bulk stop() {
    stop_.store(true);
    thread_.join();
    if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
    const auto r = sink_.wait();
    if (fd_ >= 0) ::close(fd_);
    return {r.bytes, !failed_ && fd_ >= 0 && r.intact && r.bytes == sent_, mb_per_s(r.bytes, r.end - t0_)};
  }

 private:
  TcpSink& sink_;
  int fd_ = -1;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> moved_{0};
  std::uint64_t sent_ = 0;  // the thread's, read after the join
  bool failed_ = false;
  Clock::time_point t0_;
};

// The text the flood session prints: base64 lines of noise, which compress about as
// little as a build log's do after zstd (3:4).
inline std::filesystem::path flood_file(std::uint64_t bytes) {
  static const scratch::Dir dir;  // removed at exit
  const auto path = dir.path() / fmt::format("flood-{}.txt", bytes);
  if (std::filesystem::exists(path)) return path;
  static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const auto& p = pattern();
  std::string text;
  text.reserve(bytes + 80);
  for (std::size_t at = 0; text.size() < bytes; at = (at + 3) % (p.size() - 3)) {
    const std::uint32_t v = std::uint32_t{p[at]} << 16 | std::uint32_t{p[at + 1]} << 8 | p[at + 2];
    for (int s = 18; s >= 0; s -= 6) {
      text += kDigits[(v >> s) & 63];
      if (text.size() % 77 == 76) text += '\n';
    }
  }
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

constexpr std::string_view kFloodEnd = "FLOOD-END";

// A client of A with a session on B that prints `file` each time it is sent a line, then
// an end mark; the client asks for the next burst once the last has arrived.
class Flooder {
 public:
  Flooder(const std::filesystem::path& socket, std::string node, const std::filesystem::path& file)
      : run_([this, socket, node = std::move(node), file](LoadThread& t) { run(t, socket, node, file.string()); }) {}
  void wait_for(std::uint64_t bytes) const { run_.wait_for(bytes); }
  Bulk stop() { return run_.stop(); }

 private:
  void run(LoadThread& t, const std::filesystem::path& socket, const std::string& node, const std::string& file) {
    BufferedClient c(socket);
    const auto u = uuid::new_v4();
    const std::string prefix(u.begin(), u.end());
    const auto program = fmt::format("stty -echo; echo ready; while read x; do cat {}; echo {}; done", file, kFloodEnd);
    bool ok = hello(c) && spawn_on(c, node, u, program);
    // Until the mark: the output seen so far is searched only in its last few bytes.
    auto until = [&](std::string_view mark, std::uint64_t* counted) {
      std::string tail;
      while (auto f = c.next(kNoHang)) {
        if (f->first != tags::PtyOutput || f->second.substr(0, 16) != prefix) continue;
        const auto data = f->second.substr(16);
        if (counted) *counted += data.size();
        tail += data;
        if (tail.find(mark) != std::string::npos) return true;
        if (tail.size() > mark.size()) tail.erase(0, tail.size() - mark.size());
      }
      return false;
    };
    ok = ok && until("ready", nullptr);
    const auto t0 = Clock::now();
    while (ok && !t.stopping()) {
      std::uint64_t burst = 0;
      ok = c.send(tags::Input, prefix + "\n") && until(kFloodEnd, &burst);
      t.count(burst);
    }
    t.result.mbps = mb_per_s(t.result.bytes, Clock::now() - t0);
    t.result.whole = ok;
    kill_on(c, node, uuid::to_string(u));
  }

  LoadThread run_;
};

// A client of A pasting text into a session on B, QUARN_BENCH_PASTE bytes at a time in
// Input frames of 64 KiB, then an end line; the session's program (`grep`) prints only
// that line, and the next paste starts once it is back.
class Paster {
 public:
  Paster(const std::filesystem::path& socket, std::string node, std::string text)
      : run_([this, socket, node = std::move(node), text = std::move(text)](LoadThread& t) { run(t, socket, node, text); }) {}
  void wait_for(std::uint64_t bytes) const { run_.wait_for(bytes); }
  Bulk stop() { return run_.stop(); }

 private:
  void run(LoadThread& t, const std::filesystem::path& socket, const std::string& node, const std::string& text) {
    BufferedClient c(socket);
    const auto u = uuid::new_v4();
    const std::string prefix(u.begin(), u.end());
    const auto program = fmt::format("stty raw -echo; echo ready; exec grep --line-buffered {}", kFloodEnd);
    bool ok = hello(c) && spawn_on(c, node, u, program) && c.wait(tags::PtyOutput, "ready", 15s);
    const auto t0 = Clock::now();
    while (ok && !t.stopping()) {
      for (std::size_t at = 0; ok && at < text.size(); at += kPiece) ok = c.send(tags::Input, prefix + text.substr(at, kPiece));
      ok = ok && c.send(tags::Input, prefix + "\n" + std::string(kFloodEnd) + "\n") &&
           c.wait(tags::PtyOutput, kFloodEnd, kNoHang);
      t.count(text.size());
    }
    t.result.mbps = mb_per_s(t.result.bytes, Clock::now() - t0);
    t.result.whole = ok;
    kill_on(c, node, uuid::to_string(u));
  }

  static constexpr std::size_t kPiece = 64 * 1024;
  LoadThread run_;
};

// A client asking B cheap things in a tight loop, `window` requests in flight: `List` and
// `StatPath` by turns; counts the replies.
class Chatter {
 public:
  Chatter(const std::filesystem::path& socket, std::string node, std::size_t window)
      : run_([this, socket, node = std::move(node), window](LoadThread& t) { run(t, socket, node, window); }) {}
  void wait_for(std::uint64_t replies) const { run_.wait_for(replies); }
  Bulk stop() { return run_.stop(); }

 private:
  void run(LoadThread& t, const std::filesystem::path& socket, const std::string& node, std::size_t window) {
    BufferedClient c(socket);
    bool ok = hello(c);
    std::set<std::uint32_t> asked;
    std::uint32_t id = 100000;
    const auto t0 = Clock::now();
    while (ok) {
      while (!t.stopping() && asked.size() < window) {
        const bool list = id % 2 == 0;
        ok = list ? c.send(tags::List, Json{{"id", id}, {"op", "list"}, {"nodeId", node}}.dump())
                  : c.send(tags::StatPath,
                           Json{{"id", id}, {"op", "statPath"}, {"path", "/etc/hosts"}, {"nodeId", node}}.dump());
        asked.insert(id++);
      }
      if (asked.empty() || !ok) break;
      auto f = c.next(kNoHang);
      if (!f || f->first == tags::Error) ok = false;
      if (!f || (f->first != tags::ListReply && f->first != tags::StatPathReply)) continue;
      const auto reply = Json::parse(f->second, nullptr, false);
      if (!reply.is_object() || asked.erase(reply.value("id", 0u)) != 1) ok = false;
      t.count(1);
    }
    t.result.rate = static_cast<double>(t.result.bytes) / seconds(Clock::now() - t0);
    t.result.whole = ok && asked.empty();
  }

  LoadThread run_;
};

// A client spawning a short session on B and killing it, over and over; counts the kills
// answered.
class Churner {
 public:
  Churner(const std::filesystem::path& socket, std::string node)
      : run_([this, socket, node = std::move(node)](LoadThread& t) { run(t, socket, node); }) {}
  void wait_for(std::uint64_t rounds) const { run_.wait_for(rounds); }
  Bulk stop() { return run_.stop(); }

 private:
  void run(LoadThread& t, const std::filesystem::path& socket, const std::string& node) {
    BufferedClient c(socket);
    bool ok = hello(c);
    const auto t0 = Clock::now();
    while (ok && !t.stopping()) {
      const auto u = uuid::new_v4();
      ok = spawn_on(c, node, u, "exec sleep 60");
      if (!ok) break;
      ok = c.send(tags::Kill, Json{{"id", 11}, {"op", "kill"}, {"uuid", uuid::to_string(u)}, {"nodeId", node}}.dump()) &&
           c.wait(tags::Ack, "", kNoHang);
      t.count(1);
    }
    t.result.rate = static_cast<double>(t.result.bytes) / seconds(Clock::now() - t0);
    t.result.whole = ok;
  }

  LoadThread run_;
};

// An outside peer of B that asks and reads nothing: as many tunnels as a peer may hold,
// each to an echo server it sends 4 MiB, and as many control streams, each asking for far
// more file chunks than B's queues hold. What it opened stays open until destruction.
class DeafPeer {
 public:
  DeafPeer(LinkedNodes& nodes, bool direct, const std::filesystem::path& file, std::uint64_t size)
      : peer_(nodes.relay.url(), !direct) {
    if (!peer_.online()) return;
    nodes::FrameClient on_b(nodes.b.socket());
    on_b.hello();
    on_b.send_json(static_cast<std::uint8_t>(Tag::AuthorizePeer),
                   Json{{"id", 1}, {"op", "authorizePeer"}, {"endpointId", peer_.id().to_hex()}});
    if (!on_b.wait_tag(tags::Ack, 1u, 10s)) return;
    conn_ = peer_.dial(nodes.b.id());
    if (!conn_) return;
    auto bytes = [](const std::string& s) { return std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); };
    const auto chunk = std::make_shared<const std::vector<std::uint8_t>>(noise(4u << 20, 3));
    for (int i = 0; i < 32; ++i) {
      auto t = PeerStream::open(*conn_, 0x01, Tag::TunnelOpen,
                                fmt::format(R"({{"kind":"tcp","target":"127.0.0.1:{}","compressionLevel":1}})", echo_.port()));
      if (!t) return;
      // B writes what comes back into a stream nobody reads, and the echo server into a
      // connection B stops reading: the write may never end, so it has a thread of its own.
      auto out = std::make_shared<PeerStream>(std::move(*t));
      writers_.emplace_back([out, chunk] {
        if (out->out->write_all(*chunk)) (void)out->out->flush();
      });
      streams_.push_back(std::move(out));
    }
    const std::string hello = R"({"id":1,"op":"hello","proto":4,"appPid":1,"compressionLevel":1})";
    for (int i = 0; i < 8; ++i) {
      auto c = PeerStream::open(*conn_, 0x00, Tag::Hello, hello);
      if (!c) return;
      for (std::uint32_t r = 1; r <= 400; ++r) {
        const auto pull =
            Json{{"id", r}, {"path", file.string()}, {"offset", (r * kMaxChunk) % size}, {"len", kMaxChunk}}.dump();
        if (!frame::write_frame(*c->out, Tag::PullFile, bytes(pull))) return;
      }
      if (!c->out->flush()) return;
      streams_.push_back(std::make_shared<PeerStream>(std::move(*c)));
    }
    ok_ = true;
  }
  ~DeafPeer() {
    if (conn_) conn_->close(0, "done");
    for (auto& t : writers_) t.join();
  }
  bool ok() const { return ok_; }

 private:
  EchoServer echo_;
  OutsidePeer peer_;
  std::optional<Connection> conn_;
  std::vector<std::shared_ptr<PeerStream>> streams_;
  std::vector<std::thread> writers_;
  bool ok_ = false;
};

}  // namespace busy_link
