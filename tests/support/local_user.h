#pragma once
// A second local user for tests of what another user can do to this one: created with
// useradd only when the test runs as root, removed again with userdel. Header-only.

#include <pwd.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace support {

class LocalUser {
 public:
  // Creates the user "quarnt<pid>" (no home, no login shell); none when not root or when
  // useradd fails. Another useradd holding the user database's lock is waited out.
  static std::optional<LocalUser> create() {
    if (::geteuid() != 0) return std::nullopt;
    LocalUser u("quarnt" + std::to_string(::getpid()));
    for (int attempt = 0; attempt < 50; ++attempt) {
      if (run({"/usr/sbin/useradd", "-M", "-N", "-s", "/usr/sbin/nologin", u.name_}) == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const passwd* pw = ::getpwnam(u.name_.c_str());
    if (pw == nullptr) return std::nullopt;
    u.uid_ = pw->pw_uid;
    u.gid_ = pw->pw_gid;
    u.created_ = true;
    return u;
  }
  // The message of a test that needs one and cannot have it.
  static constexpr const char* kSkip = "needs a second local user: run as root to create a throw-away one";

  LocalUser(LocalUser&& o) noexcept : name_(std::move(o.name_)), uid_(o.uid_), gid_(o.gid_), created_(o.created_) {
    o.created_ = false;
  }
  LocalUser& operator=(LocalUser&&) = delete;
  ~LocalUser() {
    if (!created_) return;
    for (int attempt = 0; attempt < 50; ++attempt) {
      if (run({"/usr/sbin/userdel", name_}) == 0) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }

  // Runs body in a child process as this user; true when it returned true.
  bool run_as(const std::function<bool()>& body) const {
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (::setgid(gid_) != 0 || ::setuid(uid_) != 0) ::_exit(2);
      ::_exit(body() ? 0 : 1);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

 private:
  explicit LocalUser(std::string name) : name_(std::move(name)) {}

  static int run(std::vector<std::string> args) {
    std::vector<char*> argv;  // before the fork: the child allocates nothing
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string name_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  bool created_ = false;
};

}  // namespace support
