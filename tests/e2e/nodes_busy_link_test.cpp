// A linked node killed and started again while eight clients of the linking node work on
// it at once: a terminal session streaming its output, a pipelined push and a pipelined
// pull of large files, small requests one after another, two mapped TCP connections
// pumping data, a file mapping following a file that keeps changing, and clients that hang
// up in the middle of their requests. Each client hears how its work ended before the
// link's idle timeout, sees no wrong byte and no success for work that was not done, and
// carries on once the node is back; the linking node then holds no more threads or
// descriptors than before. Real relay, real daemons.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "e2e/nodes_support.h"
#include "proto/uuid.h"
#include "support/echo_servers.h"
#include "support/ports.h"
#include "support/proc_counts.h"
#include "support/relay_process.h"

namespace {

using namespace nodes;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr std::uint8_t kMapAdd = 39, kMapList = 40, kMapListReply = 160, kMappingStateChanged = 161;
constexpr std::size_t kChunk = 256 << 10;  // the largest chunk a push or pull carries
constexpr std::size_t kFileChunks = 32;    // 8 MiB files
constexpr std::size_t kWindow = 4;         // chunks in flight per transfer
// A request still open when the node dies is answered once the link is known dead: within
// the direct path's 15 s silence limit and the relay's answer, with room for a loaded
// machine, and always before the link's 45 s idle timeout.
constexpr auto kAnswerLimit = 40s;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// What one client saw.
struct Report {
  std::string name;
  std::mutex mu;
  std::size_t done = 0;                        // guarded by mu; requests, chunks or round trips that succeeded
  std::vector<std::string> errors;             // guarded by mu; how failed work was answered
  std::vector<std::string> faults;             // guarded by mu; hangs, wrong bytes, false successes
  std::optional<Clock::time_point> first_error;  // guarded by mu

  void ok() {
    std::lock_guard lock(mu);
    ++done;
  }
  void error(std::string what) {
    std::lock_guard lock(mu);
    if (!first_error) first_error = Clock::now();
    errors.push_back(std::move(what));
  }
  void fault(std::string what) {
    std::lock_guard lock(mu);
    faults.push_back(std::move(what));
  }
  std::size_t done_now() {
    std::lock_guard lock(mu);
    return done;
  }
};

// The clients, each on a thread of its own, working until told to stop: after a failure
// each starts its work again, so they keep at it while the node is away and comes back.
// No client waits longer than kAnswerLimit for any answer.
class Workload {
 public:
  Workload(const Node& a, const Node& b, std::string port, fs::path source, fs::path followed, fs::path copy)
      : a_(a), b_(b), port_(std::move(port)), source_(std::move(source)), followed_(std::move(followed)),
        copy_(std::move(copy)) {}
  ~Workload() { stop(); }

  void start() {
    run("session", [this](Report& r) { session(r); });
    run("push", [this](Report& r) { push(r); });
    run("pull", [this](Report& r) { pull(r); });
    run("small", [this](Report& r) { small(r); });
    run("tcp1", [this](Report& r) { tcp(r, 1); });
    run("tcp2", [this](Report& r) { tcp(r, 2); });
    run("follow", [this](Report& r) { follow(r); });
    run("hangup", [this](Report& r) { hangup(r); });
  }
  void stop() {
    stop_ = true;
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }
  // Until every client has done `n` more than in `before` (all zero when empty).
  testing::AssertionResult progress(std::size_t n, const std::vector<std::size_t>& before = {}) {
    const auto behind = [&]() -> std::optional<std::string> {
      for (std::size_t i = 0; i < reports_.size(); ++i) {
        const std::size_t base = before.empty() ? 0 : before[i];
        if (reports_[i]->done_now() < base + n) return reports_[i]->name;
      }
      return std::nullopt;
    };
    if (eventually([&] { return !behind(); }, 30s)) return testing::AssertionSuccess();
    auto r = testing::AssertionFailure() << *behind() << " made no progress";
    for (auto& rep : reports_) {
      std::lock_guard lock(rep->mu);
      r << "\n  " << rep->name << ": done " << rep->done << ", errors " << rep->errors.size()
        << (rep->errors.empty() ? "" : " (last " + rep->errors.back() + ")");
    }
    return r;
  }
  std::vector<std::size_t> done_counts() {
    std::vector<std::size_t> out;
    for (auto& r : reports_) out.push_back(r->done_now());
    return out;
  }
  std::vector<std::unique_ptr<Report>>& reports() { return reports_; }
  // The push's file and the chunks the node acknowledged in it, with the bytes sent, as
  // they stood when the push first failed.
  std::pair<std::string, std::map<std::size_t, std::string>> cut_push() {
    std::lock_guard lock(push_mu_);
    return {cut_path_, cut_acked_};
  }

 private:
  void run(std::string name, std::function<void(Report&)> body) {
    reports_.push_back(std::make_unique<Report>());
    Report& r = *reports_.back();
    r.name = std::move(name);
    threads_.emplace_back([&r, body = std::move(body)] { body(r); });
  }
  void pause() { std::this_thread::sleep_for(200ms); }

  // Spawns a session on the node that prints without pause and counts its output. Any
  // change of the node's state ends the session's run; once the node is online again a
  // new session is spawned.
  void session(Report& r) {
    FrameClient c(a_.socket());
    c.hello();
    std::uint32_t id = 10;
    while (!stop_) {
      const std::string s = uuid::to_string(uuid::new_v4());
      c.send(tags::Spawn, spawn_body(++id, s, b_.id()));
      auto spawned = c.wait_for([&](const RawFrame& f) {
        return (f.tag == tags::Spawned || f.tag == tags::Error) && reply_id(f) == id;
      }, kAnswerLimit);
      if (!spawned) return r.fault("Spawn never answered");
      if (spawned->tag == tags::Error) {
        r.error(spawned->body);
        pause();
        continue;
      }
      c.send(tags::Input, input_body(s, "while :; do seq 1 200; sleep 0.01; done\r"));
      const auto u = *uuid::parse(s);
      const std::string sid(u.begin(), u.end());
      std::size_t bytes = 0;
      bool changed = false;
      while (!stop_ && !changed) {
        auto f = c.recv(500ms);
        if (!f) continue;
        if (f->tag == tags::PtyOutput && f->body.compare(0, 16, sid) == 0 && (bytes += f->body.size() - 16) > 4096) {
          bytes = 0;
          r.ok();
        } else if (f->tag == tags::NodeStateChanged && f->doc()["nodeId"] == b_.id()) {
          // Also "online" alone: a link dialed anew by a request reports only that.
          r.error(f->body);
          changed = !is_state(*f, b_, "online");
          if (!changed) break;
        }
      }
      // Until the node is online again.
      while (!stop_ && changed) {
        auto f = c.recv(500ms);
        changed = !(f && is_state(*f, b_, "online"));
      }
      c.seen.clear();
    }
  }

  // Pushes an 8 MiB file over and over with kWindow chunks in flight; after a failed chunk
  // it waits for the answers of the others and starts a new file.
  void push(Report& r) {
    FrameClient c(a_.socket());
    c.hello();
    std::uint32_t next_id = 1000;
    for (int round = 0; !stop_; ++round) {
      const std::string path = (b_.home() / fmt::format("pushed-{}.bin", round)).string();
      std::map<std::size_t, std::string> acked;
      std::map<std::uint32_t, std::size_t> in_flight;  // id -> chunk
      std::size_t sent = 0;
      bool failed = false;
      while (sent < kFileChunks || !in_flight.empty()) {
        // The first chunk goes alone: it creates the file the others write into.
        const std::size_t room = acked.empty() ? 1 : kWindow;
        while (!failed && !stop_ && sent < kFileChunks && in_flight.size() < room) {
          c.send(tags::PushFile, push_body(next_id, sent * kChunk, path, b_.id(), noise(kChunk, sent + 100)));
          in_flight.emplace(next_id++, sent++);
        }
        if (in_flight.empty()) break;
        auto f = c.wait_for([&](const RawFrame& fr) {
          auto id = reply_id(fr);
          return id && in_flight.contains(*id) && (fr.tag == tags::PushFileReply || fr.tag == tags::Error);
        }, kAnswerLimit);
        if (!f) return r.fault(fmt::format("{} chunks of the push never answered", in_flight.size()));
        const auto it = in_flight.find(*reply_id(*f));
        const std::size_t chunk = it->second;
        in_flight.erase(it);
        if (f->tag == tags::PushFileReply) {
          acked.emplace(chunk, noise(kChunk, chunk + 100));
          r.ok();
        } else {
          if (!failed) {
            std::lock_guard lock(push_mu_);
            if (cut_path_.empty()) cut_path_ = path;
          }
          failed = true;
          r.error(f->body);
        }
      }
      {
        std::lock_guard lock(push_mu_);
        if (cut_path_ == path) cut_acked_ = acked;
      }
      c.seen.clear();
      if (failed) pause();
    }
  }

  // Pulls an 8 MiB file over and over with kWindow chunks in flight, checking every byte.
  void pull(Report& r) {
    FrameClient c(a_.socket());
    c.hello();
    const std::string want = e2e::slurp(source_);
    std::uint32_t next_id = 2000;
    while (!stop_) {
      std::map<std::uint32_t, std::size_t> in_flight;
      std::size_t sent = 0;
      bool failed = false;
      while (sent < kFileChunks || !in_flight.empty()) {
        while (!failed && !stop_ && sent < kFileChunks && in_flight.size() < kWindow) {
          c.send_json(tags::PullFile, Json{{"id", next_id}, {"op", "pullFile"}, {"path", source_.string()},
                                           {"offset", sent * kChunk}, {"len", kChunk}, {"nodeId", b_.id()}});
          in_flight.emplace(next_id++, sent++);
        }
        if (in_flight.empty()) break;
        auto f = c.wait_for([&](const RawFrame& fr) {
          auto id = reply_id(fr);
          return id && in_flight.contains(*id) && (fr.tag == tags::PullFileReply || fr.tag == tags::Error);
        }, kAnswerLimit);
        if (!f) return r.fault(fmt::format("{} chunks of the pull never answered", in_flight.size()));
        const auto it = in_flight.find(*reply_id(*f));
        const std::size_t chunk = it->second;
        in_flight.erase(it);
        if (f->tag == tags::PullFileReply) {
          if (std::string_view(f->body).substr(5) != std::string_view(want).substr(chunk * kChunk, kChunk)) {
            r.fault(fmt::format("chunk {} of the pull came with other bytes", chunk));
          }
          r.ok();
        } else {
          failed = true;
          r.error(f->body);
        }
      }
      c.seen.clear();
      if (failed) pause();
    }
  }

  // One StatPath after another.
  void small(Report& r) {
    FrameClient c(a_.socket());
    c.hello();
    for (std::uint32_t id = 3000; !stop_; ++id) {
      c.send_json(tags::StatPath, Json{{"id", id}, {"path", b_.home().string()}, {"nodeId", b_.id()}});
      auto f = c.wait_for([&](const RawFrame& fr) {
        return (fr.tag == tags::StatPathReply || fr.tag == tags::Error) && reply_id(fr) == id;
      }, kAnswerLimit);
      if (!f) return r.fault(fmt::format("StatPath {} never answered", id));
      if (f->tag == tags::StatPathReply) {
        r.ok();
      } else {
        r.error(f->body);
        pause();
      }
      c.seen.clear();
    }
  }

  // Round trips of 64 KiB through the mapping. A connection that was carried and then cut
  // ends with a reset, never a clean end; one that could not be carried at all may close
  // before any echo.
  void tcp(Report& r, std::uint64_t seed) {
    const std::string chunk = noise(64 << 10, seed);
    std::string buf(chunk.size(), '\0');
    while (!stop_) {
      const int fd = support::connect_loopback(static_cast<std::uint16_t>(std::stoi(port_)));
      if (fd < 0) return r.fault("the mapping refused a connection");
      timeval tv{std::chrono::duration_cast<std::chrono::seconds>(kAnswerLimit).count(), 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      bool carried = false;
      while (!stop_) {
        if (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(chunk.size())) {
          r.error(fmt::format("send: {}", std::strerror(errno)));
          break;
        }
        std::size_t got = 0;
        ssize_t n = 1;
        while (got < chunk.size() && (n = ::recv(fd, buf.data() + got, chunk.size() - got, 0)) > 0) {
          got += static_cast<std::size_t>(n);
        }
        if (n == 0) {
          if (carried || got > 0) r.fault("a mapped connection ended cleanly in the middle of an echo");
          else r.error("closed before any echo");
          break;
        }
        if (n < 0) {
          if (errno == EAGAIN || errno == EWOULDBLOCK) r.fault("a mapped connection hung");
          else r.error(fmt::format("recv: {}", std::strerror(errno)));
          break;
        }
        if (buf != chunk) r.fault("the echo came back with other bytes");
        carried = true;
        r.ok();
      }
      ::close(fd);
      if (!stop_) pause();
    }
  }

  // Writes new versions of the followed file (each renamed into place, slower than the
  // node's 200 ms quiet time) and checks that the copy only ever holds a whole version.
  void follow(Report& r) {
    std::uint64_t n = 0, seen = 0;
    auto last = Clock::now() - 1s;
    while (!stop_) {
      if (Clock::now() - last > 400ms) {
        const fs::path tmp = followed_.string() + ".new";
        std::ofstream(tmp, std::ios::binary) << followed_version(++n);
        fs::rename(tmp, followed_);
        last = Clock::now();
      }
      const std::string got = e2e::slurp(copy_);
      const std::uint64_t v = got.size() > 8 ? std::strtoull(got.substr(1, 6).c_str(), nullptr, 10) : 0;
      if (got.size() <= 8 || got != followed_version(v)) {
        r.fault(fmt::format("the copy holds a cut version ({} bytes)", got.size()));
      } else if (v != seen) {
        seen = v;
        r.ok();
      }
      std::this_thread::sleep_for(50ms);
    }
  }

  // Clients that ask for pulls and a push on the node and hang up without reading.
  void hangup(Report& r) {
    for (int round = 0; !stop_; ++round) {
      {
        FrameClient c(a_.socket());
        c.hello();
        for (std::uint32_t i = 0; i < 6; ++i) {
          c.send_json(tags::PullFile, Json{{"id", i}, {"op", "pullFile"}, {"path", source_.string()},
                                           {"offset", i * kChunk}, {"len", kChunk}, {"nodeId", b_.id()}});
        }
        c.send(tags::PushFile,
               push_body(9, 0, (b_.home() / fmt::format("hangup-{}.bin", round % 4)).string(), b_.id(), noise(kChunk, 9)));
      }
      r.ok();
      std::this_thread::sleep_for(50ms);
    }
  }

  const Node& a_;
  const Node& b_;
  const std::string port_;
  const fs::path source_, followed_, copy_;
  std::atomic<bool> stop_{false};
  std::vector<std::unique_ptr<Report>> reports_;
  std::vector<std::thread> threads_;
  std::mutex push_mu_;
  std::string cut_path_;                          // guarded by push_mu_
  std::map<std::size_t, std::string> cut_acked_;  // guarded by push_mu_
};

// B admits A, lets it map an echo server and follow one file; A links B, maps both.
class NodesBusyLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    relay_ = std::make_unique<support::RelayProcess>(QUARN_RELAY_BIN);
    ASSERT_FALSE(relay_->url().empty());
    char tmpl[] = "/tmp/quarn-busy-XXXXXX";
    ASSERT_TRUE(::mkdtemp(tmpl));
    dir_ = tmpl;
    echo_ = std::make_unique<support::EchoServers>(dir_ / "echo.sock");
    source_ = dir_ / "source.bin";
    std::ofstream(source_, std::ios::binary) << noise(kFileChunks * kChunk, 7);
    followed_ = dir_ / "followed.bin";
    std::ofstream(followed_, std::ios::binary) << followed_version(0);
    a_ = std::make_unique<Node>("A");
    b_ = std::make_unique<Node>("B");
    fs::create_directories(b_->daemon().node_root());
    std::ofstream(b_->daemon().node_root() / "quarnd.json")
        << Json{{"forwardAllow", {echo_->tcp_target()}}, {"fileMapAllow", {followed_.string()}}}.dump();
    a_->start(relay_->url(), {});
    b_->start(relay_->url(), {a_->dial_key()});
    c_.emplace(a_->socket());
    c_->hello();
    c_->send_json(tags::ConnectNode,
                  Json{{"id", 2}, {"nodeId", b_->id()}, {"relayUrl", relay_->url()}, {"insecureRelay", true}});
    ASSERT_TRUE(c_->wait_tag(tags::Ack, 2));
    ASSERT_TRUE(c_->wait_for([&](const RawFrame& f) { return is_state(f, *b_, "online"); }, 30s)) << "never online";
    port_ = std::to_string(support::free_tcp_port());
    copy_ = a_->home() / "copies" / "copy.bin";
    fs::create_directories(copy_.parent_path());
    map(Json{{"kind", "tcp"}, {"local", port_}, {"remote", echo_->tcp_target()}, {"nodeId", b_->id()}, {"mode", "ro"}});
    map(Json{{"kind", "file"}, {"local", copy_.string()}, {"remote", followed_.string()}, {"nodeId", b_->id()}, {"mode", "ro"}});
    c_->send(kMapList, "");
    auto list = c_->wait_tag(kMapListReply);
    ASSERT_TRUE(list);
    // Held: a loop over a member of the temporary doc() would read freed nodes.
    const Json mappings = list->doc()["mappings"];
    ASSERT_EQ(mappings.size(), 2u);
    for (const auto& m : mappings) {
      ASSERT_TRUE(c_->wait_for([&](const RawFrame& f) {
        return f.tag == kMappingStateChanged && f.doc()["id"] == m["id"] && f.doc()["status"] == "bound";
      })) << "never bound: " << m.dump();
    }
    ASSERT_TRUE(eventually([&] { return e2e::slurp(copy_) == followed_version(0); }, 15s)) << "the copy never came";
  }
  void TearDown() override {
    if (HasFailure() && a_) {
      ADD_FAILURE() << "A:\n" << log_tail(*a_, 5000) << "\nB:\n" << log_tail(*b_, 3000);
    }
    c_.reset();
    a_.reset();
    b_.reset();
    echo_.reset();
    relay_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  void map(const Json& body) {
    c_->send_json(kMapAdd, body);
    auto ack = c_->wait_for([](const RawFrame& f) { return f.tag == tags::Ack || f.tag == tags::Error; });
    ASSERT_TRUE(ack && ack->tag == tags::Ack) << (ack ? ack->body : "no answer");
  }

  long threads() const { return support::status_field(a_->pid(), "Threads"); }
  long fds() const { return support::open_fds(a_->pid()); }

  std::unique_ptr<support::RelayProcess> relay_;
  fs::path dir_, source_, followed_, copy_;
  std::unique_ptr<support::EchoServers> echo_;
  std::unique_ptr<Node> a_, b_;
  std::optional<FrameClient> c_;
  std::string port_;
};

TEST_F(NodesBusyLinkTest, NodeKilledAndRestartedUnderEightClientsAnswersEachAndKeepsNothing) {
  // Each kind of work once, so that what the daemon keeps for good (parked threads, the
  // link's streams) is there before the counts are taken.
  {
    Workload warm(*a_, *b_, port_, source_, followed_, copy_);
    warm.start();
    ASSERT_TRUE(warm.progress(1));
  }
  std::this_thread::sleep_for(1s);
  const long threads_before = threads(), fds_before = fds();
  c_->seen.clear();

  Workload w(*a_, *b_, port_, source_, followed_, copy_);
  w.start();
  ASSERT_TRUE(w.progress(2));
  // Killed in the middle of everything and started again while the clients go on.
  b_->kill_hard();
  const auto killed = Clock::now();
  b_->restart();
  auto back = c_->wait_for([&](const RawFrame& f) { return is_state(f, *b_, "online"); }, 60s);
  ASSERT_TRUE(back) << "the link never came back";
  const auto relinked = Clock::now();
  const auto at_relink = w.done_counts();
  EXPECT_TRUE(w.progress(2, at_relink)) << "the clients did not carry on over the new link";
  w.stop();

  std::printf("link back %.1f s after the kill\n", seconds(relinked - killed));
  for (auto& r : w.reports()) {
    std::lock_guard lock(r->mu);
    std::printf("%-8s done %zu, errors %zu, first %.1f s after the kill%s\n", r->name.c_str(), r->done,
                r->errors.size(), r->first_error ? seconds(*r->first_error - killed) : -1.0,
                r->errors.empty() ? "" : (": " + r->errors.front()).c_str());
    EXPECT_TRUE(r->faults.empty()) << r->name << ": " << ::testing::PrintToString(r->faults);
    if (r->name == "hangup" || r->name == "follow") continue;  // they wait for no answer
    // Work under way when the node died failed, and said so before the idle timeout.
    EXPECT_TRUE(r->first_error) << r->name << " heard nothing of the fault";
    if (r->first_error) {
      EXPECT_LT(*r->first_error - killed, kAnswerLimit) << r->name;
    }
  }
  // The push cut by the kill: every chunk the node acknowledged is in its file as sent.
  const auto [path, acked] = w.cut_push();
  ASSERT_FALSE(path.empty());
  const std::string on_b = e2e::slurp(path);
  for (const auto& [i, bytes] : acked) {
    EXPECT_EQ(on_b.substr(std::min(on_b.size(), i * kChunk), kChunk), bytes) << "acknowledged chunk " << i;
  }

  // What A took for the clients, the old link and the hung-up connections is given back.
  const bool settled = eventually([&] { return threads() <= threads_before + 1 && fds() <= fds_before + 1; }, 15s);
  std::printf("A: threads %ld -> %ld, descriptors %ld -> %ld\n", threads_before, threads(), fds_before, fds());
  EXPECT_TRUE(settled) << "threads " << threads() << " (before " << threads_before << "), descriptors " << fds()
                       << " (before " << fds_before << ")";
}

}  // namespace
