#pragma once
// The command line: one Command with its arguments, parsed by hand one word at a time.
// Each command is a row of one table (word, usage line, grammar, run); the parser only
// turns words into a CliArgs and reads nothing else (no environment, no file).

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace cli {

struct ServeArgs {
  std::optional<std::string> relay;
  std::vector<std::string> authorized_keys;  // in the order given, unchecked
  bool insecure_relay = false;
  bool no_relay = false;
  bool service = false;  // accepted and kept; nothing reads it
  bool operator==(const ServeArgs&) const = default;
};

struct InitArgs {
  std::optional<std::string> relay;
  bool insecure_relay = false;
  bool force = false;
  bool install_service = true;
  bool copy_binary = true;
  bool no_account = false;
  bool operator==(const InitArgs&) const = default;
};

struct ServiceInstall {
  bool start = true;
  bool copy = true;
  bool operator==(const ServiceInstall&) const = default;
};
struct ServiceUninstall {
  bool operator==(const ServiceUninstall&) const = default;
};
struct ServiceStatus {
  bool operator==(const ServiceStatus&) const = default;
};
struct ServiceRestart {
  bool operator==(const ServiceRestart&) const = default;
};
using ServiceAction = std::variant<ServiceInstall, ServiceUninstall, ServiceStatus, ServiceRestart>;

struct PeersList {
  bool json = false;
  bool operator==(const PeersList&) const = default;
};
struct PeersRemove {
  std::vector<std::string> ids;  // endpoint ids or prefixes, verbatim
  bool operator==(const PeersRemove&) const = default;
};
using PeersAction = std::variant<PeersList, PeersRemove>;

struct MapAddArgs {
  std::string kind = "tcp";
  std::string mode = "ro";
  std::string local;
  std::string remote;
  std::string node;
  std::optional<std::string> name;
  bool operator==(const MapAddArgs&) const = default;
};
struct MapList {
  bool json = false;
  bool operator==(const MapList&) const = default;
};
struct MapRemove {
  std::string id;
  bool operator==(const MapRemove&) const = default;
};
using MapAction = std::variant<MapAddArgs, MapList, MapRemove>;

struct UpdateArgs {
  bool check = false;
  bool force = false;
  bool restart = true;
  bool operator==(const UpdateArgs&) const = default;
};

struct Login {
  bool operator==(const Login&) const = default;
};
struct Logout {
  bool operator==(const Logout&) const = default;
};
struct Service {
  ServiceAction action;
  bool operator==(const Service&) const = default;
};
struct Pair {
  std::string code;
  bool operator==(const Pair&) const = default;
};
struct Peers {
  PeersAction action;
  bool operator==(const Peers&) const = default;
};
struct Map {
  MapAction action;
  bool operator==(const Map&) const = default;
};
struct Terms {
  bool json = false;
  bool operator==(const Terms&) const = default;
};

// Serve and Init come from the serve-level options; the others from their command word.
using Command = std::variant<ServeArgs, InitArgs, Login, Logout, Service, Pair, Peers, Map, Terms, UpdateArgs>;

struct CliArgs {
  Command command;
  std::uint8_t verbosity = 0;  // -v / --verbose +1, -vv +2, saturating
  bool operator==(const CliArgs&) const = default;
};

// The value of a location option taken out of the arguments, and what is left.
struct Taken {
  std::optional<std::string> value;
  std::vector<std::string> rest;
};

// Takes every "--socket <path>" and "--socket=<path>" out (the last one wins).
std::expected<Taken, std::string> take_socket_arg(std::vector<std::string> args);
// The same for "--root".
std::expected<Taken, std::string> take_root_arg(std::vector<std::string> args);

// The arguments (no program path, location options already taken) as one command.
std::expected<CliArgs, std::string> parse_args(std::span<const std::string> args);

// The usage text; default_relay is the relay a serve would use by default.
std::string usage_text(std::string_view default_relay);

// Writes the usage text to stderr.
void print_usage();

// Runs the parsed command through its row; returns the exit status.
int run(const CliArgs& args);

}  // namespace cli
