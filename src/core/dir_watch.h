#pragma once
// A watcher of the entries of one directory, not recursive: every change (creation,
// modification, removal, rename, attribute change) of an entry is reported with the
// entry's path. One implementation per platform (dir_watch_linux.cpp: inotify); the
// handler runs on the watcher's own delivery thread.

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace dir_watch {

// The paths one change concerns: the directory joined with each entry's name.
struct Event {
  std::vector<std::string> paths;
};

// An event, or an error report (events were lost, or the watch ended).
using Handler = std::function<void(const std::expected<Event, std::string>&)>;

class Watcher {
 public:
  // Watches dir and runs handler for every change until the watcher is dropped or the
  // directory goes away; then the handler is destroyed on the delivery thread. Fails with
  // "{dir}: {cause}" when the directory cannot be watched or the thread cannot start.
  static std::expected<std::unique_ptr<Watcher>, std::string> start(const std::string& dir, Handler handler);
  // Stops the delivery thread and waits for it.
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  struct State;  // the platform's descriptors and thread
  explicit Watcher(std::unique_ptr<State> state);

 private:
  std::unique_ptr<State> state_;
};

}  // namespace dir_watch
