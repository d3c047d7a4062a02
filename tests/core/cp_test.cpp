#include "core/cp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "core/scratch.h"

using namespace std::chrono_literals;

namespace {

// A loopback HTTP/1.1 server for one test: records each request and answers with the
// reply set by the test (or never answers, when told to stall).
class Stub {
 public:
  struct Request {
    std::string head;  // request line and headers
    std::string body;
  };

  Stub() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      std::abort();
    }
    port_ = ntohs(addr.sin_port);
    if (::pipe2(stop_, O_CLOEXEC) != 0) std::abort();
    thread_ = std::thread([this] { serve(); });
  }
  ~Stub() {
    (void)!::write(stop_[1], "x", 1);
    thread_.join();
    ::close(fd_);
    ::close(stop_[0]);
    ::close(stop_[1]);
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void reply(int status, std::string body) {
    std::lock_guard lock(mu_);
    status_ = status;
    body_ = std::move(body);
  }
  void stall() { stall_ = true; }
  std::vector<Request> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  // Waits for fd to become readable; false when the test is over.
  bool wait(int fd) {
    pollfd p[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    return ::poll(p, 2, -1) > 0 && !(p[1].revents & POLLIN);
  }

  void serve() {
    while (wait(fd_)) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      handle(c);
      ::close(c);
    }
  }

  void handle(int c) {
    std::string in;
    char buf[65536];
    std::size_t head_end;
    while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
      if (!wait(c)) return;
      const ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) return;
      in.append(buf, static_cast<std::size_t>(n));
    }
    Request req{in.substr(0, head_end), in.substr(head_end + 4)};
    std::size_t length = 0;
    std::string lower = req.head;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (auto at = lower.find("content-length:"); at != std::string::npos) {
      length = std::strtoul(lower.c_str() + at + 15, nullptr, 10);
    }
    while (req.body.size() < length) {
      if (!wait(c)) return;
      const ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) return;
      req.body.append(buf, static_cast<std::size_t>(n));
    }
    std::string out;
    {
      std::lock_guard lock(mu_);
      requests_.push_back(req);
      out = "HTTP/1.1 " + std::to_string(status_) + " X\r\nContent-Length: " + std::to_string(body_.size()) +
            "\r\nConnection: close\r\n\r\n" + body_;
    }
    if (stall_) {
      wait(-1);  // until the test ends
      return;
    }
    for (std::size_t done = 0; done < out.size();) {
      const ssize_t n = ::send(c, out.data() + done, out.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  }

  int fd_ = -1;
  int stop_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> stall_{false};
  std::mutex mu_;
  int status_ = 200;        // guarded by mu_
  std::string body_;        // guarded by mu_
  std::vector<Request> requests_;  // guarded by mu_
};

bool has_header(const std::string& head, std::string_view line) {
  return head.find("\r\n" + std::string(line) + "\r\n") != std::string::npos ||
         head.ends_with("\r\n" + std::string(line));
}

}  // namespace

class CpTest : public ::testing::Test {
 protected:
  void SetUp() override { env_.set("QUARN_GATE_URL", stub_.url() + "///"); }

  Stub stub_;
  scratch::Env env_;
};

TEST_F(CpTest, GateUrl) {
  const std::pair<std::optional<std::string>, std::string> rows[] = {
      {std::nullopt, "https://gate.quarn.example"},
      {"", "https://gate.quarn.example"},
      {"\xff", "https://gate.quarn.example"},
      {"http://127.0.0.1:9///", "http://127.0.0.1:9"},
      {"///", ""},
      {" http://x/ ", " http://x/ "},
  };
  for (const auto& [value, url] : rows) {
    scratch::Env env;
    if (value) env.set("QUARN_GATE_URL", *value);
    else env.unset("QUARN_GATE_URL");
    EXPECT_EQ(cp::gate_url(), url) << value.value_or("<unset>");
  }
}

TEST_F(CpTest, HeartbeatBodyIsSortedAndCompact) {
  stub_.reply(200, R"({"ok":true})");
  auto r = cp::heartbeat("ab12", "0.8.5", "linux", "x86_64", cp::LiveCounts{3, 1}, 12, "tok");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, nlohmann::json::parse(R"({"ok":true})"));
  auto none = cp::heartbeat("ab12", "0.8.5", "linux", "x86_64", std::nullopt, std::nullopt, "tok");
  ASSERT_TRUE(none.has_value()) << none.error();

  const auto reqs = stub_.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_TRUE(reqs[0].head.starts_with("POST /v1/heartbeat HTTP/1.1\r\n")) << reqs[0].head;
  EXPECT_TRUE(has_header(reqs[0].head, "Content-Type: application/json")) << reqs[0].head;
  EXPECT_TRUE(has_header(reqs[0].head, "Authorization: Bearer tok")) << reqs[0].head;
  EXPECT_EQ(reqs[0].body,
            R"({"arch":"x86_64","daemonUptimeSecs":12,"endpointId":"ab12","os":"linux","sessions":3,"version":"0.8.5","wings":1})");
  EXPECT_EQ(reqs[1].body,
            R"({"arch":"x86_64","daemonUptimeSecs":null,"endpointId":"ab12","os":"linux","sessions":null,"version":"0.8.5","wings":null})");
}

TEST_F(CpTest, AuthorizationHeader) {
  ASSERT_TRUE(cp::post_json("/v1/auth/otp/request", {{"email", "a@example.com"}}, std::nullopt).has_value());
  ASSERT_TRUE(cp::get_json("/v1/pair/status?code=" + cp::percent_encode("ab c"), "").has_value());
  ASSERT_TRUE(cp::get_json("/v1/pair/status?code=x", "secret-token").has_value());
  const auto reqs = stub_.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].head.find("Authorization"), std::string::npos) << reqs[0].head;
  EXPECT_TRUE(reqs[1].head.starts_with("GET /v1/pair/status?code=ab%20c HTTP/1.1\r\n")) << reqs[1].head;
  EXPECT_NE(reqs[1].head.find("\r\nAuthorization: Bearer"), std::string::npos) << reqs[1].head;
  EXPECT_EQ(reqs[1].head.find("Content-Type"), std::string::npos) << reqs[1].head;
  EXPECT_TRUE(has_header(reqs[2].head, "Authorization: Bearer secret-token")) << reqs[2].head;
}

TEST_F(CpTest, EveryStatusIsAResponse) {
  struct Row {
    int status;
    std::string body;
    nlohmann::json parsed;
  };
  const Row rows[] = {
      {401, R"({"error":"unauthorized"})", {{"error", "unauthorized"}}},
      {500, R"({"error":"boom"} )", {{"error", "boom"}}},
      {200, "not json", nullptr},
      {200, R"({"a":1} x)", nullptr},
      {204, "", nullptr},
  };
  for (const Row& row : rows) {
    stub_.reply(row.status, row.body);
    auto r = cp::post_json("/v1/revoke", nlohmann::json::object(), "t");
    ASSERT_TRUE(r.has_value()) << row.body << ": " << r.error();
    EXPECT_EQ(r->status, row.status);
    EXPECT_EQ(r->body, row.parsed) << row.body;
  }
}

TEST_F(CpTest, BodyLimitAndEncoding) {
  std::string json = "\"" + std::string(cp::kMaxBody - 2, 'a') + "\"";
  stub_.reply(200, json);
  auto at_cap = cp::get_json("/big", "t");
  ASSERT_TRUE(at_cap.has_value()) << at_cap.error();
  EXPECT_EQ(at_cap->body.get_ref<const std::string&>().size(), cp::kMaxBody - 2);

  stub_.reply(200, json + " ");
  auto over = cp::get_json("/big", "t");
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), "response body exceeds 10485760 bytes");

  stub_.reply(200, "\"\xff\"");
  auto bad = cp::get_json("/bad", "t");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), "response body is not valid UTF-8");
}

TEST_F(CpTest, SilentServerHitsTheResponseHeadLimit) {
  stub_.stall();
  cp::Agent agent(cp::Limits{10s, 200ms});
  const auto start = std::chrono::steady_clock::now();
  auto r = agent.get(stub_.url() + "/v1/pair/status?code=x", "t");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "timed out waiting for the response head");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST_F(CpTest, ConnectFailureIsAnError) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const int port = ntohs(addr.sin_port);
  ::close(fd);  // nothing listens there now
  env_.set("QUARN_GATE_URL", "http://127.0.0.1:" + std::to_string(port));
  auto r = cp::get_json("/x", "t");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("127.0.0.1"), std::string::npos) << r.error();
}

TEST_F(CpTest, PercentEncodingKeepsOnlyUnreserved) {
  const std::pair<std::string, std::string> rows[] = {
      {"AZaz09-._~", "AZaz09-._~"},
      {"a b&c=d/e?f#g", "a%20b%26c%3Dd%2Fe%3Ff%23g"},
      {"\xc3\xa9+%", "%C3%A9%2B%25"},
      {"", ""},
  };
  for (const auto& [in, out] : rows) EXPECT_EQ(cp::percent_encode(in), out) << in;
}
