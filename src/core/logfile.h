#pragma once
// Daily log files "<prefix>.YYYY-MM-DD.log" in one directory, dated in UTC, the newest
// few kept. The date comes from each line's own time stamp, so tests drive rotation with
// the times of the lines they write.

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <spdlog/sinks/base_sink.h>

namespace logfile {

inline constexpr std::string_view kSuffix = "log";
inline constexpr std::size_t kMaxFiles = 7;

// "<prefix>.YYYY-MM-DD.log" for the UTC date of t.
std::string file_name(std::string_view prefix, std::chrono::system_clock::time_point t);

// An spdlog sink that appends each line to the file of its UTC day. A new day's first line
// opens that day's file and deletes the oldest files beyond kMaxFiles. The files are the
// owner's alone (0600), those kept from before included.
class DailyFile final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Creates dir when missing and opens the file of now's day. Fails with "failed to create
  // log directory: {}" or "failed to create log file: {}".
  static std::expected<std::shared_ptr<DailyFile>, std::string> open(const std::filesystem::path& dir,
                                                                     std::string prefix,
                                                                     std::chrono::system_clock::time_point now);
  struct Key {  // only open() makes one
   private:
    friend class DailyFile;
    Key() = default;
  };
  DailyFile(Key, std::filesystem::path dir, std::string prefix) : dir_(std::move(dir)), prefix_(std::move(prefix)) {}
  ~DailyFile() override;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override {}

 private:
  // REQUIRES: the sink's mutex is held (or the sink is not shared yet).
  std::expected<void, std::string> start_file(std::chrono::system_clock::time_point t);
  void prune();
  // Whether n is a daily file name of this prefix.
  bool is_daily_name(std::string_view n) const;
  // Takes group and others off the kept files of this prefix: those an earlier daemon made
  // under a looser umask hold the same lines. Files of other users and links stay as they are.
  void narrow_kept();

  const std::filesystem::path dir_;
  const std::string prefix_;
  // Below: guarded by the sink's mutex.
  int fd_ = -1;
  std::string name_;  // name of the open file
};

}  // namespace logfile
