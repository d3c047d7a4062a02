#pragma once
// A watcher of the entries of one directory, not recursive: every change (creation,
// modification, removal, rename, attribute change) of an entry is reported with the
// entry's path. One implementation per platform (dir_watch_linux.cpp: inotify). All
// watchers of the process share one delivery thread, which runs the handlers one at a
// time: a handler must be quick and must not start or drop a watcher.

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
  // directory goes away (reported as an error, after which the handler is destroyed on
  // the delivery thread). Fails with "{dir}: {cause}" when the directory cannot be
  // watched or the delivery thread cannot start.
  static std::expected<std::unique_ptr<Watcher>, std::string> start(const std::string& dir, Handler handler);
  // Ends the watch; once it returns the handler no longer runs.
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  struct State;  // the platform's record of this watcher
  explicit Watcher(std::unique_ptr<State> state);

 private:
  std::unique_ptr<State> state_;
};

}  // namespace dir_watch
