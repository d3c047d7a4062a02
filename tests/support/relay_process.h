#pragma once
// A loopback quarn-relay with a self-signed certificate, run as its own process for one
// test (clients use the insecure-relay flag). Stopped by its pid when destroyed.

#include <string>

#include "support/child_process.h"

namespace support {

class RelayProcess {
 public:
  // relay_bin: the quarn-relay executable (QUARN_RELAY_BIN in the test targets).
  explicit RelayProcess(const std::string& relay_bin)
      : child_(Child::start({relay_bin, "--listen", "127.0.0.1", "--port", "0", "--self-signed"})),
        url_(child_.line()) {}
  ~RelayProcess() { stop(); }
  RelayProcess(const RelayProcess&) = delete;
  RelayProcess& operator=(const RelayProcess&) = delete;

  // "https://127.0.0.1:PORT", or "" when the relay did not start.
  const std::string& url() const { return url_; }
  // The exit status (0 after SIGTERM); -1 once stopped before.
  int stop() { return child_.pid > 0 ? child_.stop() : -1; }
  pid_t pid() const { return child_.pid; }

 private:
  Child child_;
  std::string url_;
};

}  // namespace support
