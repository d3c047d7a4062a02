/*
 * Filters log events, renders them as text and passes them to the one pipeline installed for the
 * process. For the console, the calling thread writes to stderr itself. For the file log,
 * QueueSink copies the line into a bounded queue, and a writer thread formats it and hands it to
 * the DailyFile. Progress counts lines on both sides of that queue so that flush() can wait for
 * the writer, and destroying the Guard closes the queue and joins the thread. The first install
 * wins and is never undone, which lets logging threads read the pipeline through an atomic pointer
 * without a lock.
 */
#include "core/logging.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include "core/channel.h"
#include "core/logfile.h"
#include "core/thread.h"
#include "proto/utf8.h"

namespace logging {

constexpr std::size_t kQueueLines = 128'000;
constexpr const char* kWriterThread = "quarn-log-writer";

namespace {

// Ignores ASCII case, so "WARN" and "warn" agree, but takes no other spelling: "warning" gives
// nullopt. Callers trim blanks first.
std::optional<Level> parse_level(std::string_view s) {
  std::string lower(s);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "trace") return Level::Trace;
  if (lower == "debug") return Level::Debug;
  if (lower == "info") return Level::Info;
  if (lower == "warn") return Level::Warn;
  if (lower == "error") return Level::Error;
  return std::nullopt;
}

// The target is the directive's path or lies under it.
bool covers(std::string_view directive, std::string_view target) {
  if (!target.starts_with(directive)) return false;
  // The "::" test keeps a match on whole path parts: "quarn_hub" covers "quarn_hub::server" but
  // not "quarn_hubs".
  return target.size() == directive.size() || target.substr(directive.size()).starts_with("::");
}

spdlog::level::level_enum to_spdlog(Level l) {
  switch (l) {
    case Level::Trace: return spdlog::level::trace;
    case Level::Debug: return spdlog::level::debug;
    case Level::Info: return spdlog::level::info;
    case Level::Warn: return spdlog::level::warn;
    case Level::Error: return spdlog::level::err;
  }
  return spdlog::level::err;
}

// The level as the line shows it, right-aligned to five columns.
class LevelFlag final : public spdlog::custom_flag_formatter {
 public:
  // The texts carry their own padding, so the message starts in the same column at every level.
  // Levels without a case here print as ERROR.
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    std::string_view text;
    switch (msg.level) {
      case spdlog::level::trace: text = "TRACE"; break;
      case spdlog::level::debug: text = "DEBUG"; break;
      case spdlog::level::info: text = " INFO"; break;
      case spdlog::level::warn: text = " WARN"; break;
      default: text = "ERROR"; break;
    }
    dest.append(text.data(), text.data() + text.size());
  }
  // spdlog clones a formatter together with its custom flags, so the class has to supply this.
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelFlag>(); }
};

std::unique_ptr<spdlog::formatter> line_formatter(bool colour) {
  auto f = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc, std::string("\n"));
  // The flag is added before set_pattern because the pattern is compiled there, and '*' must be
  // known by then. "%^" and "%$" bound the coloured part, here the level alone. Times are UTC,
  // like the dates in the file names.
  f->add_flag<LevelFlag>('*').set_pattern(colour ? "%Y-%m-%dT%H:%M:%S.%fZ %^%*%$ %v" : "%Y-%m-%dT%H:%M:%S.%fZ %* %v");
  return f;
}

std::mutex install_mu;
std::shared_ptr<Pipeline> installed_owner;  // guarded by install_mu; kept for the process's life
// Points at what installed_owner owns. As that owner is never reset, a pointer loaded from here
// stays valid without a reference count.
std::atomic<Pipeline*> installed{nullptr};  // set once, read by every logging thread

}  // namespace

bool Filter::enabled(Level level, std::string_view target) const {
  if (!any_) return level >= Level::Error;
  const std::pair<std::string, Level>* best = nullptr;
  for (const auto& d : targets_) {
    // The longest covering directive wins, and ">=" lets the later of two equal ones replace the
    // earlier. With "info,quarn_p2p=warn", an Info event of "quarn_p2p::dial" meets Warn and is
    // dropped, while one of "quarnd" falls through to the default and passes.
    if (covers(d.first, target) && (best == nullptr || d.first.size() >= best->first.size())) best = &d;
  }
  if (best != nullptr) return level >= best->second;
  // Without a bare level, a target that no directive covers is silent, errors included.
  return default_ && level >= *default_;
}

Filter build_env_filter(std::string_view text) {
  Filter f;
  while (!text.empty()) {
    const auto comma = text.find(',');
    const std::string_view d = utf8::trim(text.substr(0, comma));
    // substr(0, npos) above takes the whole rest when no comma is left, and the empty view set
    // here then ends the loop.
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    const auto eq = d.find('=');
    if (eq == std::string_view::npos) {
      // A directive without "=" counts only as a level, so a lone "quarn_hub" is skipped. Of
      // several bare levels the last one holds.
      if (auto l = parse_level(d)) {
        f.default_ = *l;
        f.any_ = true;
      }
      continue;
    }
    const std::string_view target = utf8::trim(d.substr(0, eq));
    const auto l = parse_level(utf8::trim(d.substr(eq + 1)));
    if (target.empty() || !l) continue;
    f.targets_.emplace_back(std::string(target), *l);
    f.any_ = true;
  }
  return f;
}

Filter filter_from_env(std::string_view defaults) {
  if (const char* v = std::getenv(kFilterVar)) return build_env_filter(v);
  return build_env_filter(defaults);
}

std::string render(std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  std::string out = fmt::format("{}: {}", target, message);
  for (const Field& f : fields) fmt::format_to(std::back_inserter(out), " {}={}", f.name, f.value);
  return out;
}

std::string shown(std::string_view text, std::size_t limit) {
  // The cut counts bytes of the input and may split a character; lossy() comes after it so that
  // the broken tail is replaced too. Escapes can make the result longer than limit.
  std::string out = utf8::show_controls(utf8::lossy(text.substr(0, limit)), [](std::string& o, std::uint32_t code) {
    if (code < 0x80) {
      fmt::format_to(std::back_inserter(o), "\\x{:02x}", code);
    } else {
      fmt::format_to(std::back_inserter(o), "\\u{{{:x}}}", code);
    }
  });
  if (text.size() > limit) out += "\u2026";
  return out;
}

Pipeline::Pipeline(Filter filter, std::shared_ptr<spdlog::logger> logger)
    : filter_(std::move(filter)), logger_(std::move(logger)) {
  // A new spdlog logger starts at info and would discard debug and trace lines that the filter had
  // let through.
  logger_->set_level(spdlog::level::trace);  // the filter decides
  // After the guard is gone the writer is too; such lines are lost without a word.
  logger_->set_error_handler([](const std::string&) {});
}

Pipeline::~Pipeline() = default;

void Pipeline::log(Level level, std::string_view target, std::string_view message,
                   std::initializer_list<Field> fields) {
  // Field values were formatted when the caller built them, before this test. Only the joining of
  // the line is saved here, so a caller with costly values can ask enabled() first.
  if (!filter_.enabled(level, target)) return;
  const std::string line = render(target, message, fields);
  // Passed as a string view, the line is taken as finished text, and braces in a message are not
  // read as format placeholders.
  logger_->log(to_spdlog(level), spdlog::string_view_t(line.data(), line.size()));
}

bool install(std::shared_ptr<Pipeline> pipeline) {
  std::lock_guard lock(install_mu);
  if (installed_owner) return false;
  installed_owner = std::move(pipeline);
  // The release store pairs with the acquire loads in enabled() and log(): a thread that sees the
  // pointer also sees the finished Pipeline.
  installed.store(installed_owner.get(), std::memory_order_release);
  return true;
}

bool enabled(Level level, std::string_view target) {
  Pipeline* p = installed.load(std::memory_order_acquire);
  return p != nullptr && p->enabled(level, target);
}

void log(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  if (Pipeline* p = installed.load(std::memory_order_acquire)) p->log(level, target, message, fields);
}

namespace {

// One line waiting for the writer; it keeps its own time so it lands in its day's file.
struct QueuedLine {
  spdlog::log_clock::time_point time;
  spdlog::level::level_enum level;
  // An owned copy, because the payload of a log_msg is only a view that need not outlive the log
  // call.
  std::string payload;
};

// Lines handed to the writer and lines it has written, so a thread about to end the
// process can wait for the file to catch up.
struct Progress {
  std::atomic<std::uint64_t> queued{0};
  std::mutex mu;
  std::condition_variable cv;
  std::uint64_t written = 0;  // guarded by mu
};

std::shared_ptr<Progress> file_progress;  // guarded by install_mu; set with the file log

// Hands lines to the writer thread. The queue grows with what is waiting (nothing is
// allocated up front); a line that finds it full is dropped, so producers never wait.
class QueueSink final : public spdlog::sinks::sink {
 public:
  QueueSink(channel::Sender<QueuedLine> tx, std::shared_ptr<Progress> progress)
      : tx_(std::move(tx)), progress_(std::move(progress)) {}
  void log(const spdlog::details::log_msg& msg) override {
    QueuedLine line{msg.time, msg.level, std::string(msg.payload.data(), msg.payload.size())};
    // Only accepted lines are counted; counting a dropped one would leave flush() waiting for a
    // write that never comes. The writer may finish a line before this increment, so written can
    // briefly be ahead of queued.
    if (tx_.try_send(std::move(line)) == channel::SendResult::Sent) progress_->queued.fetch_add(1);
  }
  void flush() override {}
  void set_pattern(const std::string&) override {}
  // Pattern and formatter are ignored because the queue carries bare payloads; the DailyFile's own
  // formatter adds time and level on the writer thread.
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

 private:
  const channel::Sender<QueuedLine> tx_;
  const std::shared_ptr<Progress> progress_;
};

}  // namespace

struct Guard::State {
  std::shared_ptr<channel::Receiver<QueuedLine>> queue;  // shared with the writer thread
  std::thread writer;
};

Guard::Guard(std::unique_ptr<State> state) : state_(std::move(state)) {}

Guard::~Guard() {
  // Closing refuses further lines; the writer still drains what is queued, then ends.
  state_->queue->close();
  // The close has to come first. An installed pipeline keeps its sender for the life of the
  // process, so it is the close that ends the writer's loop and lets this join return.
  if (state_->writer.joinable()) state_->writer.join();
}

std::unique_ptr<Guard> init_file_logging(const std::filesystem::path& dir, std::string_view prefix,
                                         std::string_view default_directives) {
  auto sink = logfile::DailyFile::open(dir, std::string(prefix), std::chrono::system_clock::now());
  if (!sink) {
    std::fprintf(stderr, "quarn-logging: failed to build rolling appender for %s: %s\n", dir.c_str(),
                 sink.error().c_str());
    return nullptr;
  }
  (*sink)->set_formatter(line_formatter(false));

  auto [tx, rx] = channel::bounded<QueuedLine>(kQueueLines);
  auto state = std::make_unique<Guard::State>();
  auto file = *sink;
  auto queue = std::make_shared<channel::Receiver<QueuedLine>>(std::move(rx));
  auto progress = std::make_shared<Progress>();
  auto writer = thread::spawn(kWriterThread, [queue, file, progress, name = std::string(prefix)] {
    while (auto line = queue->recv()) {
      spdlog::details::log_msg msg(line->time, spdlog::source_loc{}, name, line->level, line->payload);
      // Formats and writes before returning. The count below rises even if the disk refused the
      // line, so flush() does not hang on a failed write.
      file->log(msg);
      std::lock_guard lock(progress->mu);
      ++progress->written;
      progress->cv.notify_all();
    }
  });
  if (!writer) {
    std::fprintf(stderr, "quarn-logging: spawn %s: %s\n", kWriterThread, writer.error().c_str());
    // _exit skips the flushing of stdio buffers that a normal exit would do.
    std::fflush(stderr);
    ::_exit(1);
  }
  state->writer = std::move(*writer);
  state->queue = std::move(queue);
  auto logger =
      std::make_shared<spdlog::logger>(std::string(prefix), std::make_shared<QueueSink>(std::move(tx), progress));
  // install() has released install_mu by the time it returns, so it can be locked again below.
  // When another pipeline was there first, file_progress stays unset, and the returned Guard looks
  // after a writer that gets no lines.
  if (install(std::make_shared<Pipeline>(filter_from_env(default_directives), std::move(logger)))) {
    std::lock_guard lock(install_mu);
    file_progress = std::move(progress);
  }
  return std::make_unique<Guard>(std::move(state));
}

void flush(std::chrono::milliseconds limit) {
  std::shared_ptr<Progress> p;
  {
    std::lock_guard lock(install_mu);
    // Copied out so that install_mu is not held during the wait.
    p = file_progress;
  }
  if (!p) return;
  // A snapshot: with 10 queued and 7 written it waits for the count to reach 10, and lines queued
  // later do not extend the wait.
  const std::uint64_t target = p->queued.load();
  std::unique_lock lock(p->mu);
  p->cv.wait_for(lock, limit, [&] { return p->written >= target; });
}

void init_console(std::uint8_t verbosity) {
  if (verbosity == 0) return;
  const char* no_color = std::getenv("NO_COLOR");
  // A NO_COLOR value that is not valid UTF-8 is treated as if it were unset. The choice does not
  // depend on stderr being a terminal.
  const bool colour = no_color == nullptr || *no_color == '\0' || !utf8::valid(no_color);
  auto sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>(colour ? spdlog::color_mode::always
                                                                           : spdlog::color_mode::never);
  sink->set_formatter(line_formatter(colour));
  auto logger = std::make_shared<spdlog::logger>("quarnd", std::move(sink));
  (void)install(std::make_shared<Pipeline>(
      filter_from_env(verbosity == 1 ? kConsoleDirectives1 : kConsoleDirectives2), std::move(logger)));
}

// A window starts with the first call after the last one ran out, not on a fixed grid. With burst
// 2 and period 10 s, calls at 0, 1, 2 and 3 s give 0, 0, nullopt, nullopt; a call at 10 s opens a
// new window and returns 2.
std::optional<std::uint64_t> Throttle::admit(std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(mu_);
  if (!window_ || now - *window_ >= period_) {
    window_ = now;
    in_window_ = 0;
  }
  if (in_window_ >= burst_) {
    ++dropped_;
    return std::nullopt;
  }
  ++in_window_;
  // The drop count outlives the window reset and is cleared only here, so each dropped line is
  // reported once.
  return std::exchange(dropped_, 0);
}

}  // namespace logging
