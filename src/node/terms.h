#pragma once
// `quarnd terms`: the running daemon's terminal sessions with the CPU and memory of each
// session's process tree measured here, as a table or a JSON array.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "proto/session_messages.h"

// One line of the listing; also the key order of the JSON output.
struct TermRow {
  std::string uuid;
  std::string kind;
  std::string command;
  std::optional<std::string> exec_cmd;
  std::optional<std::string> cwd;
  std::optional<std::uint32_t> shell_pid;
  bool alive = false;
  std::int64_t spawned_at = 0;  // Unix milliseconds
  std::int64_t uptime_ms = 0;
  std::optional<float> cpu;  // percent of one core; present exactly when memory_bytes is
  std::optional<std::uint64_t> memory_bytes;
  std::optional<std::string> quarn_id;
  std::optional<std::string> wing_id;
};

namespace quarnd {

struct TreeUsage {
  float cpu = 0;
  std::uint64_t memory = 0;
};

// Lists, measures and prints; the error is the control-socket client's text.
std::expected<void, std::string> run_terms(bool json);

// The COMMAND cell: execCmd trimmed with line breaks as spaces, or "(interactive shell)",
// then "  (cwd)" when cwd is not empty.
std::string command_cell(const SessionInfo& s);

// CPU and memory summed over each shell's process tree, from two readings of the
// process table 200 ms apart. Shells missing from the table get no entry.
std::map<std::uint32_t, TreeUsage> process_tree_usage(std::span<const std::uint32_t> shell_pids);

// Sessions ordered by spawnedAt, then uuid bytes.
void order_sessions(std::vector<SessionInfo>& sessions);

// One row per session, in the order given.
std::vector<TermRow> term_rows(const std::vector<SessionInfo>& sessions,
                               const std::map<std::uint32_t, TreeUsage>& usage, std::int64_t now_ms);

// The table's cells and lines.
std::string mem_cell(std::uint64_t bytes);
std::string uptime_cell(std::int64_t uptime_ms);
std::string table_header();
std::string table_line(const TermRow& row);

// Milliseconds since the Unix epoch: 0 before it, saturating above.
std::int64_t wall_now_ms();

}  // namespace quarnd
