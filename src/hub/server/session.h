#pragma once
// The part of a terminal session record that the registry reads. The session
// module grows this record; the registry depends only on these fields.

#include <mutex>
#include <optional>
#include <string>

struct Session {
  std::optional<std::string> wing_id;  // constant after construction

  bool is_alive() const {
    std::lock_guard lock(alive_mu_);
    return alive_;
  }
  void set_alive(bool v) {
    std::lock_guard lock(alive_mu_);
    alive_ = v;
  }

 private:
  mutable std::mutex alive_mu_;
  bool alive_ = true;  // guarded by alive_mu_
};
