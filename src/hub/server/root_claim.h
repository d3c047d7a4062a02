#pragma once
// The running daemon's hold on its root: the locked daemon.pid and the control socket's
// file. When the root is deleted or moved, or either file removed, behind the daemon's
// back, a second daemon would find no lock and serve the same root beside this one, whose
// sessions no client could reach any more. The claim puts both files back.

#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include <sys/types.h>

namespace root_claim {

// What one check found.
enum class Outcome {
  Held,       // both files are this daemon's
  Restored,   // one or both were made again
  Displaced,  // another daemon holds the lock at the path now; nothing is touched
  Failed,     // a file could not be made again (logged); the next check tries again
};

// Binds a new listening control socket at the path: its descriptor, or the error text.
using Bind = std::function<std::expected<int, std::string>(const std::filesystem::path&)>;

class Claim {
 public:
  // pid_fd: the open, locked daemon.pid at pid_path, owned from here on. listener: the
  // accept loop's socket, borrowed for the life of the process, whose file at socket_path
  // was just bound. A socket made again takes the listener's descriptor number, so the
  // accept loop serves it without knowing.
  Claim(std::filesystem::path pid_path, int pid_fd, std::filesystem::path socket_path, int listener, Bind bind);
  ~Claim();
  Claim(const Claim&) = delete;
  Claim& operator=(const Claim&) = delete;

  // Makes again what is gone: the root and a locked daemon.pid holding this process id,
  // then the socket. Once displaced, every later check answers Displaced at once.
  Outcome check();

 private:
  // Whether the file at socket_path_ is the one this daemon bound.
  bool socket_is_ours() const;
  // Takes the lock on a daemon.pid made again.
  Outcome retake_pid();
  // Binds the socket again in the listener's place; Displaced when another program
  // listens at the path, which is then left to it for good.
  Outcome rebind_socket();
  void note_socket();
  // Logs a failure once, not at every check.
  void report(std::string text);

  const std::filesystem::path pid_path_;
  const std::filesystem::path socket_path_;
  const int listener_;
  const Bind bind_;
  // Below: used by the one thread that runs check().
  int pid_fd_;
  dev_t socket_dev_ = 0;
  ino_t socket_ino_ = 0;
  bool displaced_ = false;
  bool socket_taken_ = false;  // a live program listens at socket_path_; left to it
  std::string last_error_;
};

}  // namespace root_claim
