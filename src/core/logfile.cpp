/*
 * Appends log lines to one file per UTC day. DailyFile::open makes the directory, tightens older
 * files and starts the first file, so a sink it returns already has a descriptor. After that
 * sink_it_ compares the name for a line's time with name_ and calls start_file when they differ,
 * which in turn prunes. fd_ and name_ change together, under the sink's mutex once the sink is
 * shared.
 */
#include "core/logfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "core/store.h"
#include "proto/io_error.h"

namespace logfile {
namespace fs = std::filesystem;

std::string file_name(std::string_view prefix, std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  // tm counts years from 1900 and months from 0: tm_year 124, tm_mon 2, tm_mday 5 gives
  // "2024-03-05". The zero padding is what lets prune() sort names as dates.
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  return fmt::format("{}.{:04}-{:02}-{:02}.{}", prefix, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, kSuffix);
}

std::expected<std::shared_ptr<DailyFile>, std::string> DailyFile::open(const fs::path& dir, std::string prefix,
                                                                       std::chrono::system_clock::time_point now) {
  if (auto made = store::create_private_dirs(dir); !made) {
    return std::unexpected(fmt::format("failed to create log directory: {}", made.error()));
  }
  auto sink = std::make_shared<DailyFile>(Key{}, dir, std::move(prefix));
  sink->narrow_kept();
  if (auto started = sink->start_file(now); !started) return std::unexpected(started.error());
  return sink;
}

DailyFile::~DailyFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<void, std::string> DailyFile::start_file(std::chrono::system_clock::time_point t) {
  std::string name = file_name(prefix_, t);
  // What peers and the daemon did is the owner's business alone, whatever the umask.
  const int fd = ::open((dir_ / name).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(fmt::format("failed to create log file: {}", io_error::os_text(errno)));
  // A file of the day that an earlier daemon made wider keeps its mode through the open.
  (void)::fchmod(fd, 0600);
  // Reached only with the new descriptor in hand: a failed open leaves fd_ and name_ as they were,
  // and the next line of that day tries again.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  name_ = std::move(name);
  prune();
  return {};
}

bool DailyFile::is_daily_name(std::string_view n) const {
  const std::size_t date_at = prefix_.size() + 1;
  // The length test comes first and keeps n[prefix_.size()] in range. For prefix "quarnd" it asks
  // for 7 + 10 + 1 + 3 = 21 characters, as in "quarnd.2024-03-05.log".
  return n.size() == date_at + 10 + 1 + kSuffix.size() && n.starts_with(prefix_) && n[prefix_.size()] == '.' &&
         n.ends_with(fmt::format(".{}", kSuffix));
}

void DailyFile::narrow_kept() {
  const uid_t me = ::geteuid();
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir_, ec)) {
    if (!is_daily_name(entry.path().filename().native())) continue;
    // O_NOFOLLOW makes the open fail on a symbolic link, and O_NONBLOCK keeps a FIFO of that name
    // from stalling startup. Checking and changing through one descriptor means both concern the
    // same file.
    const int fd = ::open(entry.path().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st {};
    // Mode 0644 has 044 in the group and other bits, so it becomes 0600; a file already at 0600 is
    // left alone.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == me && (st.st_mode & 077) != 0) {
      (void)::fchmod(fd, st.st_mode & 07700);
    }
    ::close(fd);
  }
}

void DailyFile::prune() {
  // Names sort by date, so the oldest come first.
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir_, ec)) {
    std::string n = entry.path().filename().string();
    if (is_daily_name(n)) names.push_back(std::move(n));
  }
  if (names.size() <= kMaxFiles) return;
  std::sort(names.begin(), names.end());
  // With 9 names and kMaxFiles 7, i takes 0 and 1. The open file is spared even when a line with
  // an old time stamp made it one of the oldest.
  for (std::size_t i = 0; i + kMaxFiles < names.size(); ++i) {
    if (names[i] != name_) fs::remove(dir_ / names[i], ec);
  }
}

void DailyFile::sink_it_(const spdlog::details::log_msg& msg) {
  if (file_name(prefix_, msg.time) != name_) {
    // Keep writing to the old file when the new one cannot be opened.
    (void)start_file(msg.time);
  }
  if (fd_ < 0) return;
  spdlog::memory_buf_t line;
  formatter_->format(msg, line);
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(fd_, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a full disk loses the line; nobody could be told
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace logfile
