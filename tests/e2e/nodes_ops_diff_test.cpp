// File requests, listings and refused requests by two clients of one node, once for that
// node itself and once naming a linked node whose home holds the same tree: each client
// receives the same answers in the same order (homes, node ids, times and the names of
// temporary files aside).

#include <sys/socket.h>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <fstream>

#include "e2e/linked_nodes.h"
#include "e2e/nodes_support.h"
#include "support/proc_counts.h"
#include "support/relay_process.h"

namespace {

using namespace nodes;
using namespace std::chrono_literals;

constexpr std::uint8_t kWriteTempFile = 20, kPreviewFile = 22, kWriteFile = 25, kMovePath = 27, kRemovePath = 28,
                       kMkdirPath = 32, kCopyPath = 33, kStats = 11, kForeground = 12,
                       kWriteTempFileReply = 143;

// A request: its tag and its body, where "@R" stands for the tree's root and "@N" for
// `,"nodeId":"<node>"` (nothing when the request is for the node itself).
struct Step {
  std::uint8_t tag;
  std::string body;
};

// A PushFile chunk to the tree's path `rel`, data as given.
Step push(std::uint32_t id, std::uint64_t offset, const std::string& rel, std::string data) {
  return Step{tags::PushFile, fmt::format("\x01{}\x01{}\x01{}", id, offset, rel) + "\x02" + data};
}

std::string hex(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) out += (c >= 0x20 && c < 0x7f && c != '\\') ? std::string(1, char(c)) : fmt::format("\\x{:02x}", c);
  return out;
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (std::size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) s.replace(at, from.size(), to);
}

// Whether the daemon closed the connection (a frame it does not take ends it).
bool hung_up(int fd) {
  char c;
  return ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

// The same tree under each home.
void make_tree(const std::filesystem::path& root) {
  std::filesystem::create_directories(root / "sub" / "deep");
  std::filesystem::create_directories(root / "empty");
  std::ofstream(root / "a.txt") << "hello world\n";
  std::ofstream(root / "sub" / "b.bin") << std::string("\x00\x01\x02\xff binary", 11);
  std::ofstream(root / "sub" / "deep" / "c.txt") << "deep";
  std::ofstream(root / "big.txt") << std::string(5000, 'x');
}

class NodesOpsDiffTest : public LinkedNodesTest {
 protected:
  std::filesystem::path root(bool remote) const { return (remote ? b_.home() : a_.home()) / "twin"; }

  // The request's bytes, for the node itself or for B.
  std::string body(const Step& s, bool remote) const {
    const std::string r = root(remote).string();
    if (s.tag == tags::PushFile) {
      // "\x01id\x01offset\x01path\x02data", built here once the root and node are known.
      const auto first = s.body.find('\x01', 1), second = s.body.find('\x01', first + 1),
                 end = s.body.find('\x02', second + 1);
      const auto id = static_cast<std::uint32_t>(std::stoul(s.body.substr(1, first - 1)));
      const auto offset = std::stoull(s.body.substr(first + 1, second - first - 1));
      const std::string path = (root(remote) / s.body.substr(second + 1, end - second - 1)).string();
      return push_body(id, offset, path, remote ? b_.id() : "", s.body.substr(end + 1));
    }
    std::string out = s.body;
    replace_all(out, "@R", r);
    replace_all(out, "@N", remote ? fmt::format(R"(,"nodeId":"{}")", b_.id()) : std::string());
    return out;
  }

  // A frame as comparable text: the homes, the node ids, times and temporary names left out.
  std::string text(const RawFrame& f, bool remote) const {
    std::string body;
    Json d = f.doc();
    if (f.tag == tags::PullFileReply || d.is_discarded()) {
      body = hex(f.body);
    } else {
      std::function<void(Json&)> scrub = [&](Json& j) {
        if (j.is_object()) {
          j.erase("mtime");
          if (f.tag == kWriteTempFileReply && j.contains("path") && j["path"].is_string()) {
            const auto p = j["path"].get<std::string>();
            j["path"] = "<temp>" + std::filesystem::path(p).extension().string();
          }
          if (j.contains("sessions") && j["sessions"].is_array()) j["sessions"] = j["sessions"].size();
        }
        if (j.is_structured()) {
          for (auto& v : j) scrub(v);
        }
      };
      scrub(d);
      body = d.dump();
    }
    replace_all(body, root(remote).string(), "$ROOT");
    replace_all(body, (remote ? b_.home() : a_.home()).string(), "$HOME");
    replace_all(body, b_.id(), "$B");
    if (body.size() > 4096) body = fmt::format("<{} bytes, hash {:016x}>", body.size(), std::hash<std::string>{}(body));
    return fmt::format("{} {}", f.tag, body);
  }

  // Sends each client's requests at once, in order, then keeps what each receives until it
  // has one answer a request and has been quiet a while; each client's transcript.
  std::vector<std::vector<std::string>> run(const std::vector<std::vector<Step>>& per_client, bool remote) {
    std::vector<std::unique_ptr<FrameClient>> clients;
    for (std::size_t i = 0; i < per_client.size(); ++i) {
      clients.push_back(std::make_unique<FrameClient>(a_.socket()));
      clients.back()->hello();
    }
    // Interleaved, so that the clients' requests are in flight together.
    for (std::size_t k = 0;; ++k) {
      bool any = false;
      for (std::size_t i = 0; i < per_client.size(); ++i) {
        if (k >= per_client[i].size()) continue;
        clients[i]->send(per_client[i][k].tag, body(per_client[i][k], remote));
        any = true;
      }
      if (!any) break;
    }
    std::vector<std::vector<std::string>> out(per_client.size());
    for (std::size_t i = 0; i < per_client.size(); ++i) {
      std::size_t answers = 0;
      const auto deadline = std::chrono::steady_clock::now() + 20s;
      while (std::chrono::steady_clock::now() < deadline) {
        auto f = clients[i]->recv(answers >= per_client[i].size() ? 500ms : 2000ms);
        if (!f) {
          if (answers >= per_client[i].size() || hung_up(clients[i]->fd())) break;
          continue;
        }
        if (f->tag == tags::NodeStateChanged) continue;
        ++answers;
        out[i].push_back(text(*f, remote));
      }
    }
    return out;
  }

  void expect_same(const std::vector<std::vector<Step>>& per_client) {
    std::filesystem::remove_all(root(false));
    std::filesystem::remove_all(root(true));
    make_tree(root(false));
    make_tree(root(true));
    auto local = run(per_client, false);
    auto remote = run(per_client, true);
    expect_each_client_same(local, remote);
  }
};

TEST_F(NodesOpsDiffTest, FileReadsAnswerAsTheNodeItselfWould) {
  expect_same({{
      {tags::CurrentDir, R"({"id":1@N})"},
      {tags::ListDir, R"({"id":2,"path":"@R"@N})"},
      {tags::ListDir, R"({"id":3,"path":"@R/sub"@N})"},
      {tags::ListDir, R"({"id":4,"path":"@R/nope"@N})"},
      {tags::ListDir, R"({"id":5,"path":"@R/a.txt"@N})"},
      {tags::StatPath, R"({"id":6,"path":"@R/a.txt"@N})"},
      {tags::StatPath, R"({"id":7,"path":"@R/sub"@N})"},
      {tags::StatPath, R"({"id":8,"path":"@R/nope"@N})"},
      {kPreviewFile, R"({"id":9,"path":"@R/a.txt","maxBytes":0@N})"},
      {kPreviewFile, R"({"id":10,"path":"@R/sub/b.bin","maxBytes":0@N})"},
      {kPreviewFile, R"({"id":11,"path":"@R/big.txt","maxBytes":100@N})"},
      {kPreviewFile, R"({"id":12,"path":"@R/sub","maxBytes":0@N})"},
      {kPreviewFile, R"({"id":13,"path":"@R/nope","maxBytes":0@N})"},
      {tags::PullFile, R"({"id":14,"path":"@R/a.txt","offset":0,"len":5@N})"},
      {tags::PullFile, R"({"id":15,"path":"@R/a.txt","offset":6,"len":100@N})"},
      {tags::PullFile, R"({"id":16,"path":"@R/a.txt","offset":500,"len":10@N})"},
      {tags::PullFile, R"({"id":17,"path":"@R/a.txt","offset":0,"len":0@N})"},
      {tags::PullFile, R"({"id":18,"path":"@R/nope","offset":0,"len":10@N})"},
      {tags::PullFile, R"({"id":19,"path":"@R/sub","offset":0,"len":10@N})"},
  }});
}

TEST_F(NodesOpsDiffTest, FileWritesAnswerAsTheNodeItselfWould) {
  expect_same({{
      {kWriteFile, R"({"id":1,"path":"@R/new.txt","contents":"fresh"@N})"},
      {kWriteFile, R"({"id":5000000000,"path":"@R/wide.txt","contents":"w"@N})"},
      {kWriteFile, R"({"id":5000000001,"path":"@R/nope/x.txt","contents":"w"@N})"},
      {kWriteFile, R"({"id":2,"path":"@R/sub","contents":"w"@N})"},
      {kWriteTempFile, R"({"id":3,"dataB64":"aGVsbG8=","ext":"txt"@N})"},
      {kWriteTempFile, R"({"id":4,"dataB64":"!!!","ext":"txt"@N})"},
      {kMkdirPath, R"({"id":6,"path":"@R/made"@N})"},
      {kMkdirPath, R"({"id":7,"path":"@R/made"@N})"},
      {kMkdirPath, R"({"id":8,"path":"@R/nope/made"@N})"},
      {kCopyPath, R"({"id":9,"src":"@R/a.txt","dst":"@R/copy.txt"@N})"},
      {kCopyPath, R"({"id":10,"src":"@R/nope","dst":"@R/copy2.txt"@N})"},
      {kCopyPath, R"({"id":11,"src":"@R/sub","dst":"@R/subcopy"@N})"},
      {kMovePath, R"({"id":12,"src":"@R/copy.txt","dst":"@R/moved.txt"@N})"},
      {kMovePath, R"({"id":13,"src":"@R/nope","dst":"@R/moved2.txt"@N})"},
      {kRemovePath, R"({"id":14,"path":"@R/moved.txt"@N})"},
      {kRemovePath, R"({"id":15,"path":"@R/nope"@N})"},
      {kRemovePath, R"({"id":16,"path":"@R/sub"@N})"},
      push(17, 0, "pushed.bin", "01234"),
      push(18, 5, "pushed.bin", "56789"),
      push(19, 100, "pushed.bin", "gap"),
      push(20, 0, "nope/pushed.bin", "x"),
      {tags::PullFile, R"({"id":21,"path":"@R/pushed.bin","offset":0,"len":1000@N})"},
      {tags::ListDir, R"({"id":22,"path":"@R"@N})"},
      {tags::ListDir, R"({"id":23,"path":"@R/subcopy"@N})"},
  }});
}

TEST_F(NodesOpsDiffTest, LargeBodiesAnswerAsTheNodeItselfWould) {
  const std::string chunk = noise(262144, 9);
  std::string b64;  // three MiB of "q"
  for (int i = 0; i < (1 << 20); ++i) b64 += "cXFx";
  std::string quotes;  // a million quotes, each escaped in the request and in the preview
  for (int i = 0; i < 1000000; ++i) quotes += "\\\"";
  expect_same({{
      {kWriteFile, R"({"id":1,"path":"@R/large.txt","contents":")" + std::string(12 << 20, 'y') + R"("@N})"},
      {kWriteFile, R"({"id":2,"path":"@R/two.txt","contents":")" + quotes + R"("@N})"},
      {tags::StatPath, R"({"id":3,"path":"@R/large.txt"@N})"},
      {kPreviewFile, R"({"id":4,"path":"@R/large.txt","maxBytes":0@N})"},
      {kPreviewFile, R"({"id":5,"path":"@R/two.txt","maxBytes":0@N})"},
      {tags::PullFile, R"({"id":6,"path":"@R/large.txt","offset":0,"len":1048576@N})"},
      push(7, 0, "pushed.bin", chunk),
      push(8, 262144, "pushed.bin", chunk + "!"),
      {tags::PullFile, R"({"id":9,"path":"@R/pushed.bin","offset":0,"len":1048576@N})"},
      {kWriteTempFile, R"({"id":10,"dataB64":")" + b64 + R"(","ext":"bin"@N})"},
  }});
}

// A request the node it names would refuse as malformed is refused in its turn: after the
// answers to the requests before it, as the node itself answers them.
TEST_F(NodesOpsDiffTest, MalformedFileRequestsAreRefusedInTheirTurn) {
  expect_same({{
      {tags::StatPath, R"({"id":1,"path":"@R/a.txt"@N})"},
      {tags::ListDir, R"({"id":2@N})"},
      {tags::ListDir, R"({"id":3,"path":5@N})"},
      {tags::StatPath, R"({"id":"4","path":"@R"@N})"},
      {tags::StatPath, R"({"path":"@R"@N})"},
      {tags::StatPath, R"({"id":5,"path":"@R","extra":[1,2]@N})"},
      {tags::PullFile, R"({"id":6,"path":"@R/a.txt","offset":-1,"len":5@N})"},
      {tags::PullFile, R"({"id":7,"path":"@R/a.txt"@N})"},
      {tags::PullFile, R"({"id":8,"path":"@R/a.txt","offset":0,"len":5@N})"},
      {kCopyPath, R"({"id":9,"src":"@R/a.txt"@N})"},
      {kWriteFile, R"({"id":10,"path":"@R/x","contents":7@N})"},
      {kWriteTempFile, R"({"id":11@N})"},
      {kPreviewFile, R"({"id":12,"path":"@R/a.txt"@N})"},
      {tags::ListDir, R"({"id":13,"path":"@R"@N,"id":)"},
      {tags::CurrentDir, R"({"id":15@N})"},
  }});
}

// Requests served on the connection's own thread locally, and frames no client sends, one
// at a time: their answers are the node's own.
TEST_F(NodesOpsDiffTest, ListingsAndReservedRequestsAnswerAsTheNodeItselfWould) {
  const std::vector<Step> steps{
      {tags::List, R"({"id":1,"op":"list"@N})"},
      {tags::List, R"({"op":"list"@N})"},
      {tags::List, R"({"id":"x","op":"list"@N})"},
      {kStats, R"({"id":2,"op":"stats"@N})"},
      {kForeground, R"({"id":3,"op":"foreground"@N})"},
      {kForeground, R"({"op":7@N})"},
      {tags::ListAcrossNodes, R"({"id":4@N})"},
      {tags::KillAll, R"({"id":5,"op":"killAll"@N})"},
      {26, R"({"id":6,"path":"@R"@N})"},
      {tags::ListDirReply, R"({"id":7,"path":"@R","entries":[]@N})"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.body);
    expect_same({{s}});
  }
}

TEST_F(NodesOpsDiffTest, TwoClientsWithTheSameIdsInFlightEachGetTheirOwnAnswersInOrder) {
  expect_same({
      {
          {tags::StatPath, R"({"id":7,"path":"@R/a.txt"@N})"},
          {tags::StatPath, R"({"id":7,"path":"@R/sub"@N})"},
          {tags::ListDir, R"({"id":7,"path":"@R/nope"@N})"},
          {tags::ListDir, R"({"id":7@N})"},
          {tags::PullFile, R"({"id":7,"path":"@R/a.txt","offset":0,"len":4@N})"},
          push(7, 0, "p.bin", "abc"),
          push(7, 3, "p.bin", "def"),
          {tags::PullFile, R"({"id":7,"path":"@R/p.bin","offset":0,"len":100@N})"},
          {tags::CurrentDir, R"({"id":7@N})"},
      },
      {
          {tags::StatPath, R"({"id":7,"path":"@R/sub/deep/c.txt"@N})"},
          {tags::PullFile, R"({"id":7,"path":"@R/sub/deep/c.txt","offset":1,"len":4@N})"},
          {tags::StatPath, R"({"id":7,"path":"@R/nope"@N})"},
          {tags::StatPath, R"({"id":7,"path":"@R/empty"@N})"},
          {tags::ListDir, R"({"id":7,"path":"@R/empty"@N})"},
          push(7, 0, "q.bin", "xyz"),
          {tags::CurrentDir, R"({"id":7@N})"},
      },
  });
}

}  // namespace

namespace {

// A client that sends many file requests and closes before their answers: the writes are
// done whether for A or for B, A and B go back to the threads and descriptors they had,
// and B still serves the next client.
TEST_F(NodesOpsDiffTest, AClientGoneWithForwardedRequestsInFlightLeavesNothingBehind) {
  make_tree(root(true));
  make_tree(root(false));
  const std::string big = noise(1 << 20, 3);
  std::ofstream(root(true) / "big.bin") << big;
  std::ofstream(root(false) / "big.bin") << big;
  auto ask = [&](bool remote, std::uint32_t id) {
    FrameClient c(a_.socket());
    c.hello();
    c.send(tags::StatPath, body({tags::StatPath, fmt::format(R"({{"id":{},"path":"@R/a.txt"@N}})", id)}, remote));
    return c.wait_tag(tags::StatPathReply, id).has_value();
  };
  constexpr std::uint32_t kWrites = 100;
  // What A and B hold once a first request went through the link and its client has gone.
  const long before_ask = support::open_fds(a_.pid());
  ASSERT_TRUE(ask(true, 1));
  ASSERT_TRUE(eventually([&] { return support::open_fds(a_.pid()) <= before_ask; }, 5s));
  const long a_threads = support::proc_entries(a_.pid(), "task"), a_fds = support::open_fds(a_.pid());
  const long b_threads = support::proc_entries(b_.pid(), "task"), b_fds = support::open_fds(b_.pid());
  for (bool remote : {false, true}) {
    {
      FrameClient c(a_.socket());
      c.hello();
      for (std::uint32_t i = 0; i < kWrites; ++i) {
        c.send(kWriteFile, body({kWriteFile, fmt::format(R"({{"id":{},"path":"@R/w-{}","contents":"{}"@N}})", i, i,
                                                         std::string(65536, 'a' + i % 26))},
                                remote));
        if (i % 10 == 0) {
          c.send(tags::PullFile, body({tags::PullFile, fmt::format(R"({{"id":{},"path":"@R/big.bin","offset":0,"len":262144@N}})", 1000 + i)}, remote));
        }
      }
    }
    ASSERT_TRUE(ask(remote, 2));
    // Every write is done, as the node does for a client of its own that left.
    auto written = [&] {
      std::size_t n = 0;
      for (std::uint32_t i = 0; i < kWrites; ++i) n += std::filesystem::exists(root(remote) / fmt::format("w-{}", i));
      return n;
    };
    EXPECT_TRUE(eventually([&] { return written() == kWrites; }, 10s)) << (remote ? "remote" : "local") << ": " << written();
  }
  EXPECT_TRUE(eventually([&] {
    return support::proc_entries(a_.pid(), "task") <= a_threads && support::open_fds(a_.pid()) <= a_fds &&
           support::proc_entries(b_.pid(), "task") <= b_threads && support::open_fds(b_.pid()) <= b_fds;
  }, 10s)) << fmt::format("A threads {} -> {} ({}), fds {} -> {}; B threads {} -> {}, fds {} -> {}", a_threads,
                          support::proc_entries(a_.pid(), "task"), support::thread_names(a_.pid()), a_fds,
                          support::open_fds(a_.pid()), b_threads, support::proc_entries(b_.pid(), "task"), b_fds,
                          support::open_fds(b_.pid()));
}

}  // namespace
