#include "e2e/daemon_support.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "proto/handshake.h"
#include "support/noise.h"
#include "support/ports.h"
#include "proto/stream.h"

namespace e2e {

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return cond();
}

int wait_child(pid_t pid, std::string_view what, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int st = 0;
  while (::waitpid(pid, &st, WNOHANG) != pid) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &st, 0);
      ADD_FAILURE() << what << " did not end";
      break;
    }
    std::this_thread::sleep_for(2ms);
  }
  return st;
}

std::string noise(std::size_t n, std::uint64_t seed) {
  std::string out(n, '\0');
  support::fill_noise(out.data(), n, seed);
  return out;
}

std::string Daemon::log_files() const {
  std::string all;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(node_root(), ec)) {
    auto name = e.path().filename().string();
    if (name.starts_with("quarnd.") && name.ends_with(".log") && name != "quarnd.panic.log") all += slurp(e.path());
  }
  return all;
}

namespace {

int connect_to(const std::filesystem::path& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

Daemon::Daemon() {
  char tmpl[] = "/tmp/quarnd-e2e-XXXXXX";
  dir_ = ::mkdtemp(tmpl);
}

Daemon::~Daemon() {
  for (auto& c : children_) {
    if (c.reaped) continue;
    ::kill(c.pid, SIGKILL);
    ::waitpid(c.pid, nullptr, 0);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
  // A session's shell, hung up as the daemon went, can write its history into the home while
  // it is being removed, and the directory then stays behind in /tmp.
  for (int i = 0; i < 20 && std::filesystem::exists(dir_, ec); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::filesystem::remove_all(dir_, ec);
  }
}

pid_t Daemon::start(mode_t umask) {
  auto err_path = dir_ / ("stderr-" + std::to_string(children_.size()));
  std::string root = (dir_ / "root").string();
  // The child's environment is built before fork: only exec-safe calls follow it.
  std::vector<std::string> env{"HOME=" + dir_.string()};
  env.insert(env.end(), extra_env_.begin(), extra_env_.end());
  env.emplace_back("QUARN_AUTO_UPDATE=0");  // after extra_env_, which may switch it on
  for (char** e = environ; *e; ++e) {
    std::string_view v(*e);
    if (!v.starts_with("HOME=") && !v.starts_with("QUARN_")) env.emplace_back(v);
  }
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  if (user_) {
    // Whatever the test wrote there (keys, peers, configuration) becomes the user's too.
    std::error_code ec;
    ::lchown(dir_.c_str(), user_->first, user_->second);
    for (auto it = std::filesystem::recursive_directory_iterator(dir_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      ::lchown(it->path().c_str(), user_->first, user_->second);
    }
  }
  std::vector<const char*> argv{program_.c_str(), "--root", root.c_str()};
  for (const auto& a : serve_args_) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) {
    // A group of its own: a daemon the test stops (SIGSTOP) is not hung up by the kernel
    // when the test's group is orphaned, as when the shell that started the tests exits.
    ::setpgid(0, 0);
    int err = stderr_fd_ >= 0 ? stderr_fd_ : ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(err, 2);
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::umask(umask);
    // The daemon gets nothing of the test's but its three streams and what it is passed.
    unsigned first_closed = 3;
    if (passed_fd_ >= 0) {
      if (passed_fd_ != 3) ::dup2(passed_fd_, 3);  // the copy is open across exec
      else ::fcntl(3, F_SETFD, 0);
      first_closed = 4;
    }
    ::close_range(first_closed, ~0U, 0);
    if (user_ && (::setgroups(0, nullptr) != 0 || ::setgid(user_->second) != 0 || ::setuid(user_->first) != 0)) {
      ::_exit(126);
    }
    // After the change of user, which clears it: a test killed midway (by ctest's time
    // limit, say) leaves no daemon running.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    if (inherit_) inherit_();
    ::execve(argv[0], const_cast<char* const*>(argv.data()), envp.data());
    ::_exit(127);
  }
  if (pid > 0) ::setpgid(pid, pid);  // also here, so that no signal of the test's comes first
  children_.push_back({pid, err_path});
  return pid;
}

std::string Daemon::stderr_text(std::size_t index) const {
  if (index >= children_.size()) return {};
  std::ifstream in(children_[index].err_path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

pid_t Daemon::start_serving(mode_t umask) {
  pid_t pid = start(umask);
  // No probe connection is made, so the first client gets the first sink id. The daemon
  // may serve in a network namespace of its own.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    struct stat st {};
    if (::lstat(socket().c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && (st.st_mode & 0777) == 0600 &&
        support::unix_listening(socket().native(), pid)) {
      return pid;
    }
    std::this_thread::sleep_for(2ms);
  }
  ADD_FAILURE() << "daemon did not start serving";
  return pid;
}

std::optional<Exit> Daemon::wait_exit(pid_t pid, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (auto& c : children_) {
    if (c.pid != pid) continue;
    for (;;) {
      int st = 0;
      if (::waitpid(pid, &st, WNOHANG) == pid) {
        c.reaped = true;
        return Exit{WIFEXITED(st) ? WEXITSTATUS(st) : -1, slurp(c.err_path)};
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(2ms);
    }
  }
  return std::nullopt;
}

bool Daemon::wait_stopped(pid_t pid, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    // Reported once the whole group has stopped.
    if (::waitpid(pid, &st, WNOHANG | WUNTRACED) == pid && WIFSTOPPED(st)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
}

Client::Client(const std::filesystem::path& socket, std::chrono::milliseconds timeout) {
  fd_ = connect_to(socket);
  EXPECT_GE(fd_, 0) << "connect " << socket;
  timeval tv{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
}

Client::~Client() {
  if (fd_ >= 0) ::close(fd_);
}

void Client::send(Tag tag, std::string_view body) {
  stream::FdStream s(fd_);
  auto r = frame::write_frame(s, tag, {reinterpret_cast<const std::uint8_t*>(body.data()), body.size()});
  EXPECT_TRUE(r) << r.error().message;
}

void Client::send_raw(std::span<const std::uint8_t> bytes) {
  stream::FdStream s(fd_);
  EXPECT_TRUE(s.write_all(bytes));
}

io_error::Result<Frame> Client::recv() {
  stream::FdStream s(fd_);
  return frame::read_frame(s);
}

bool Client::readable(std::chrono::milliseconds timeout) {
  pollfd p{fd_, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(timeout.count())) == 1;
}

HelloOk Client::handshake() {
  send(Tag::Hello, record::to_json(handshake::hello(static_cast<std::uint32_t>(::getpid()))));
  auto f = recv();
  EXPECT_TRUE(f) << (f ? "" : f.error().message);
  if (!f) return {};
  auto ok = handshake::check_answer(*f);
  EXPECT_TRUE(ok) << (ok ? "" : ok.error());
  return ok ? *ok : HelloOk{};
}

bool Client::closed_by_daemon() {
  std::uint8_t b;
  return ::recv(fd_, &b, 1, 0) == 0;
}

std::string text(const Frame& f) { return std::string(f.payload.begin(), f.payload.end()); }

ErrorReply error_of(const Frame& f) {
  EXPECT_EQ(f.tag, Tag::Error) << text(f);
  auto e = record::decode<ErrorReply>(f.payload);
  EXPECT_TRUE(e) << text(f);
  return e ? *e : ErrorReply{};
}

}  // namespace e2e
