#include "node/terms.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "core/console.h"
#include "core/host.h"
#include "core/stats.h"
#include "node/client.h"
#include "node/table.h"
#include "proto/record.h"
#include "proto/utf8.h"

template <>
struct record::Def<TermRow> {
  static constexpr std::string_view name = "TermRow";
  static constexpr std::size_t array_required = 13;
  static constexpr auto fields = std::tuple{
      req("uuid", &TermRow::uuid),
      req("kind", &TermRow::kind),
      req("command", &TermRow::command),
      opt("execCmd", &TermRow::exec_cmd),
      opt("cwd", &TermRow::cwd),
      opt("shellPid", &TermRow::shell_pid),
      req("alive", &TermRow::alive),
      req("spawnedAt", &TermRow::spawned_at),
      req("uptimeMs", &TermRow::uptime_ms),
      opt("cpu", &TermRow::cpu),
      opt("memoryBytes", &TermRow::memory_bytes),
      opt("quarnId", &TermRow::quarn_id),
      opt("wingId", &TermRow::wing_id),
  };
};

namespace quarnd {
namespace {

constexpr auto kMeasureInterval = std::chrono::milliseconds(200);
constexpr std::string_view kNoTerms = "quarnd: no terms running on this daemon\n";

std::string line(std::string_view id, std::string_view state, std::string_view pid, std::string_view kind,
                 std::string_view cpu, std::string_view mem, std::string_view uptime, std::string_view command) {
  return fmt::format("{}  {}  {}  {}  {}  {}  {}  {}\n", table::left(id, 36), table::left(state, 5),
                     table::right(pid, 7), table::left(kind, 8), table::right(cpu, 6), table::right(mem, 9),
                     table::right(uptime, 8), command);
}

}  // namespace

std::string command_cell(const SessionInfo& s) {
  std::string cell;
  std::string_view cmd = s.exec_cmd ? utf8::trim(*s.exec_cmd) : std::string_view();
  if (cmd.empty()) {
    cell = "(interactive shell)";
  } else {
    cell.assign(cmd);
    std::replace_if(cell.begin(), cell.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
  }
  if (s.cwd && !s.cwd->empty()) cell = fmt::format("{}  ({})", cell, *s.cwd);
  return cell;
}

std::map<std::uint32_t, TreeUsage> process_tree_usage(std::span<const std::uint32_t> shell_pids) {
  host::ProcessTable table;
  table.refresh();
  std::this_thread::sleep_for(kMeasureInterval);
  table.refresh();
  std::map<std::uint32_t, TreeUsage> out;
  for (const auto& [pid, u] : stats::tree_usage(stats::snapshot_of(table), shell_pids)) {
    out[pid] = TreeUsage{u.cpu, u.memory};
  }
  return out;
}

void order_sessions(std::vector<SessionInfo>& sessions) {
  std::sort(sessions.begin(), sessions.end(), [](const SessionInfo& a, const SessionInfo& b) {
    if (a.spawned_at != b.spawned_at) return a.spawned_at < b.spawned_at;
    return a.uuid < b.uuid;
  });
}

std::vector<TermRow> term_rows(const std::vector<SessionInfo>& sessions,
                               const std::map<std::uint32_t, TreeUsage>& usage, std::int64_t now_ms) {
  std::vector<TermRow> rows;
  rows.reserve(sessions.size());
  for (const auto& s : sessions) {
    TermRow r{s.uuid, s.kind, command_cell(s), s.exec_cmd, s.cwd, s.shell_pid, s.alive, s.spawned_at};
    if (__builtin_sub_overflow(now_ms, s.spawned_at, &r.uptime_ms)) {
      r.uptime_ms = s.spawned_at < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    }
    if (s.shell_pid) {
      if (auto it = usage.find(*s.shell_pid); it != usage.end()) {
        r.cpu = it->second.cpu;
        r.memory_bytes = it->second.memory;
      }
    }
    r.quarn_id = s.quarn_id;
    r.wing_id = s.wing_id;
    rows.push_back(std::move(r));
  }
  return rows;
}

std::string mem_cell(std::uint64_t bytes) {
  constexpr std::uint64_t KB = 1024, MB = KB * 1024, GB = MB * 1024;
  if (bytes < KB) return fmt::format("{} B", bytes);
  if (bytes < MB) return fmt::format("{:.0f} KB", static_cast<double>(bytes) / KB);
  if (bytes < GB) return fmt::format("{:.1f} MB", static_cast<double>(bytes) / MB);
  return fmt::format("{:.2f} GB", static_cast<double>(bytes) / GB);
}

std::string uptime_cell(std::int64_t uptime_ms) {
  const std::int64_t ms = std::max<std::int64_t>(uptime_ms, 0);
  if (ms < 60'000) return fmt::format("{}s", ms / 1000);
  if (ms < 3'600'000) return fmt::format("{}m{}s", ms / 60'000, ms / 1000 % 60);
  return fmt::format("{}h{}m", ms / 3'600'000, ms / 60'000 % 60);
}

std::string table_header() { return line("ID", "STATE", "PID", "KIND", "CPU", "MEM", "UPTIME", "COMMAND"); }

std::string table_line(const TermRow& r) {
  const bool measured = r.cpu && r.memory_bytes;
  return line(table::printable(r.uuid), r.alive ? "live" : "dead", r.shell_pid ? std::to_string(*r.shell_pid) : "-",
              table::printable(r.kind), measured ? fmt::format("{:.0f}%", *r.cpu) : "-",
              measured ? mem_cell(*r.memory_bytes) : "-", uptime_cell(r.uptime_ms), table::printable(r.command));
}

std::int64_t wall_now_ms() {
  using namespace std::chrono;
  const auto since = system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  const auto secs = duration_cast<seconds>(since);
  const auto nanos = duration_cast<nanoseconds>(since - secs).count();
  std::int64_t ms;
  if (__builtin_mul_overflow(static_cast<std::int64_t>(secs.count()), 1000, &ms) ||
      __builtin_add_overflow(ms, nanos / 1'000'000, &ms)) {
    return std::numeric_limits<std::int64_t>::max();
  }
  return ms;
}

std::expected<void, std::string> run_terms(bool json) {
  auto sessions = client::list_sessions();
  if (!sessions) return std::unexpected(sessions.error());
  order_sessions(*sessions);
  std::vector<std::uint32_t> pids;
  for (const auto& s : *sessions) {
    if (s.shell_pid) pids.push_back(*s.shell_pid);
  }
  std::map<std::uint32_t, TreeUsage> usage;
  if (!pids.empty()) usage = process_tree_usage(pids);
  const auto rows = term_rows(*sessions, usage, wall_now_ms());

  if (json) {
    console::print(stdout, "{}\n", record::to_json(rows, true));
    return {};
  }
  if (rows.empty()) {
    std::fputs(kNoTerms.data(), stderr);
    return {};
  }
  console::print(stderr, "quarnd: {} term(s) running\n", rows.size());
  std::string out = table_header();
  for (const auto& r : rows) out += table_line(r);
  console::print(stdout, out);
  return {};
}

}  // namespace quarnd
