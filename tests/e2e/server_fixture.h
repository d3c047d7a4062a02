/*
 * Gives socket tests a fixture that owns one daemon but does not start it, so a test calls
 * `d.start_serving()` before it asks for clients. Helpers then greed connections, fill a session's
 * ring or trade one request for one error reply, while free functions look at files on disk.
 */
#pragma once
// A real quarnd over its control socket, in a private root.

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "core/logfile.h"
#include "core/outbound.h"
#include "e2e/daemon_support.h"
#include "proto/fs_messages.h"
#include "proto/wire.h"
#include "support/local_user.h"
#include "support/ports.h"
#include "support/proc_counts.h"
#include "support/soft_limit.h"

namespace server_test {

using namespace e2e;

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Permission bits without the file type: 0100600 gives 0600. A symlink is not followed, and a
// failed lstat fails the test and gives 0.
inline mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

inline ino_t inode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_ino;
}

class ServerTest : public ::testing::Test {
 protected:
  // A connection past its handshake.
  std::unique_ptr<Client> greeted() {
    auto c = std::make_unique<Client>(d.socket());
    c->handshake();
    return c;
  }
  // Spawns a session whose ring of `bytes` is filled with output, then stays; reads that
  // output off `owner`.
  static void spawn_full_ring(Client& owner, const std::string& uuid, std::size_t bytes) {
    owner.send(Tag::Spawn, fmt::format(R"({{"id":1,"op":"spawn","uuid":"{}","kind":"term","cols":80,"rows":24,)"
                                       R"("shell":"/bin/sh","ringBytes":{},"execCmd":"head -c {} /dev/zero | tr -c x x; exec sleep 600"}})",
                                       uuid, bytes, bytes));
    // Output may come split over several frames, so payload sizes are summed, less the 16 bytes
    // ahead of the output in each. A failed read returns from this helper only; callers check
    // HasFatalFailure().
    std::size_t seen = 0;
    while (seen < bytes) {
      auto f = owner.recv();
      ASSERT_TRUE(f) << "output so far " << seen;
      if (f->tag == Tag::PtyOutput) seen += f->payload.size() - 16;
    }
  }
  // Takes the very next frame as the answer, so nothing else may be due on `c`.
  ErrorReply ask_error(Client& c, Tag tag, std::string_view body) {
    c.send(tag, body);
    auto f = c.recv();
    EXPECT_TRUE(f) << tag::name(tag);
    return f ? error_of(*f) : ErrorReply{};
  }

  Daemon d;
};

}  // namespace server_test
