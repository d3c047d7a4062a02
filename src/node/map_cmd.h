#pragma once
// `quarnd map`: lists, adds and removes the daemon's mappings over one control connection.

#include <string>
#include <string_view>
#include <vector>

#include "node/cli.h"
#include "proto/node_messages.h"

namespace map_cmd {

// Prints results and failures itself; returns the exit status.
int run(const cli::MapAction& action);

// The listing: a pretty JSON array with `json`, else the count line on stderr and the
// table on stdout (or the no-mappings line). Writes to the given streams.
void print_table(const std::vector<Mapping>& mappings, bool json, std::FILE* out, std::FILE* err);

// Texts under 22 bytes whole; longer ones as their first 8 bytes, "…" and last 8.
std::string short_id(std::string_view text);

// "quarnd: mapping added - ..." for a successful add, without the line feed.
std::string added_line(const cli::MapAddArgs& add);

}  // namespace map_cmd
