#pragma once
// Stand-ins for pieces other modules provide; each goes when its module arrives.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace standin {

// QUARN_RELAY_URL trimmed when that leaves text, else the built-in relay.
std::string default_relay_url();

// Points QUARN_CONFIG_DIR at the node directory (".../node").
void set_node_config_dir();

// Strict standard base64 (padding required, zero trailing bits).
std::expected<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view text);

// "https://host[:port][/]"; the error says what is wrong.
std::expected<std::string, std::string> parse_relay_url(std::string_view text);

// Console log of -v / -vv.
void init_console(std::uint8_t verbosity);

// An info event of the daemon's log.
void log_info(std::string_view target, std::string_view message);

}  // namespace standin
