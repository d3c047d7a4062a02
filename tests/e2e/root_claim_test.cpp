// A running quarnd whose root files go behind its back: the root deleted or moved, the pid
// file or the socket removed. The daemon makes them again, so its sessions stay reachable
// and a second daemon started on the root finds the lock taken.

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "e2e/daemon_support.h"

namespace e2e {
namespace root_claim_test {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSession = "0192f5a8-8a5e-7c11-9a3b-5d2e6f7a8b9c";

// A connection is taken at the path (the kernel lists a socket whose file is gone as
// listening still, under its old name).
bool accepts(const fs::path& socket) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strncpy(sa.sun_path, socket.c_str(), sizeof sa.sun_path - 1);
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return ok;
}

// The pid the socket's daemon answers with, 0 when none answers.
std::uint32_t answering_pid(const fs::path& socket) {
  if (!accepts(socket)) return 0;
  Client c(socket);
  return c.handshake().daemon_pid;
}

// The List reply a client gets ("" when none comes).
std::string list_reply(Client& c) {
  c.send(Tag::List, R"({"id":2,"op":"list"})");
  for (;;) {
    auto f = c.recv();
    if (!f) return "";
    if (f->tag == Tag::ListReply) return text(*f);
  }
}

// Whether a new client of the socket's daemon sees the session listed.
bool lists_session(const fs::path& socket) {
  Client c(socket);
  c.handshake();
  return list_reply(c).find(kSession) != std::string::npos;
}

class RootClaimTest : public ::testing::Test {
 protected:
  // A serving daemon with one running session, spawned over `owner`.
  pid_t serve_with_session(Daemon& d, std::unique_ptr<Client>& owner) {
    const pid_t pid = d.start_serving();
    owner = std::make_unique<Client>(d.socket());
    owner->handshake();
    owner->send(Tag::Spawn, fmt::format(R"({{"id":1,"op":"spawn","uuid":"{}","kind":"term","cols":80,"rows":24,)"
                                        R"("shell":"/bin/sh","execCmd":"exec sleep 600"}})",
                                        kSession));
    for (auto f = owner->recv(); f; f = owner->recv()) {
      if (f->tag == Tag::Spawned) return pid;
    }
    ADD_FAILURE() << "no Spawned";
    return pid;
  }
};

TEST_F(RootClaimTest, FilesRemovedUnderARunningDaemonAreMadeAgainAndASecondDaemonLeavesItServing) {
  struct Row {
    const char* name;
    std::function<void(const Daemon&)> remove;
  };
  const Row rows[] = {
      {"root deleted", [](const Daemon& d) { fs::remove_all(d.node_root()); }},
      {"root moved", [](const Daemon& d) { fs::rename(d.node_root(), d.dir() / "moved"); }},
      {"pid file removed", [](const Daemon& d) { fs::remove(d.node_root() / "daemon.pid"); }},
      {"socket removed", [](const Daemon& d) { fs::remove(d.socket()); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Daemon d;
    std::unique_ptr<Client> owner;
    const pid_t first = serve_with_session(d, owner);
    row.remove(d);

    const auto pid_text = std::to_string(first) + "\n";
    ASSERT_TRUE(eventually([&] {
      return slurp(d.node_root() / "daemon.pid") == pid_text && answering_pid(d.socket()) == static_cast<std::uint32_t>(first);
    })) << "the daemon's files were not made again";
    EXPECT_EQ(fs::status(d.node_root()).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(fs::status(d.socket()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    auto second = d.wait_exit(d.start(), 5s);
    ASSERT_TRUE(second) << "a second daemon serves beside the first";
    EXPECT_EQ(second->status, 0);
    EXPECT_EQ(slurp(d.node_root() / "daemon.pid"), pid_text);
    EXPECT_EQ(answering_pid(d.socket()), static_cast<std::uint32_t>(first));
    EXPECT_TRUE(lists_session(d.socket()));
    // The connection made before still works.
    EXPECT_NE(list_reply(*owner).find(kSession), std::string::npos);
  }
}

// A daemon that finds another one holding the lock of its root made again touches nothing
// of that one's.
TEST_F(RootClaimTest, ADaemonThatLostItsRootToAnotherLeavesThatOnesFilesAlone) {
  Daemon d;
  // Its log file goes with the root: the first daemon's events are read off its stderr.
  d.set_serve_args({"--no-relay", "-v"});
  std::unique_ptr<Client> owner;
  const pid_t first = serve_with_session(d, owner);
  ASSERT_EQ(::kill(first, SIGSTOP), 0);
  ASSERT_TRUE(d.wait_stopped(first, 5s));
  fs::remove_all(d.node_root());
  const pid_t second = d.start_serving();
  struct stat before {};
  ASSERT_EQ(::lstat(d.socket().c_str(), &before), 0);
  ASSERT_EQ(::kill(first, SIGCONT), 0);

  EXPECT_TRUE(eventually([&] {
    return d.stderr_text(0).find("another daemon serves this root now") != std::string::npos;
  })) << d.stderr_text(0);
  struct stat after {};
  ASSERT_EQ(::lstat(d.socket().c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(slurp(d.node_root() / "daemon.pid"), std::to_string(second) + "\n");
  EXPECT_EQ(answering_pid(d.socket()), static_cast<std::uint32_t>(second));
  // The first serves on for the connection it had.
  EXPECT_NE(list_reply(*owner).find(kSession), std::string::npos);
}

// A daemon whose socket path another program took (another daemon through --socket) leaves
// that program alone: no knocking at its socket every second.
TEST_F(RootClaimTest, AProgramListeningAtTheSocketPathIsLeftAlone) {
  Daemon d;
  d.set_serve_args({"--no-relay", "-v"});
  std::unique_ptr<Client> owner;
  serve_with_session(d, owner);
  fs::remove(d.socket());
  const int other = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strncpy(sa.sun_path, d.socket().c_str(), sizeof sa.sun_path - 1);
  ASSERT_EQ(::bind(other, reinterpret_cast<const sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(other, 64), 0);
  int knocks = 0;
  auto take_knocks = [&] {
    for (int fd; (fd = ::accept4(other, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
      ::close(fd);
      ++knocks;
    }
  };

  ASSERT_TRUE(eventually([&] {
    take_knocks();
    return d.stderr_text(0).find("another program listens at the control socket's path now") != std::string::npos;
  })) << d.stderr_text(0);
  const int seen = knocks;
  // Three of the daemon's checks go by.
  std::this_thread::sleep_for(3500ms);
  take_knocks();
  EXPECT_EQ(knocks, seen) << "the daemon keeps probing another program's socket";
  // The daemon serves on for the connection it had, and its pid file is its own.
  EXPECT_NE(list_reply(*owner).find(kSession), std::string::npos);
  ::close(other);
}

}  // namespace
}  // namespace root_claim_test
}  // namespace e2e
