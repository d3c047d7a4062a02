#pragma once
// The node's account on the control plane: sign-in by e-mailed code proved with the
// serving key, sign-out, and the presence heartbeat of a serving daemon. The credential
// (token and accountEmail of quarnd.json) is written nowhere else and never printed or
// logged. Prompts and messages go to standard error.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/cp.h"
#include "core/identity.h"

namespace account {

// The processor named to the control plane: the build's (this executable is built for
// x86-64 only).
inline constexpr std::string_view arch = "x86_64";

// Shown where the host name is wanted but cannot be read.
inline constexpr std::string_view default_label = "(unnamed)";

// Interactive sign-in on standard input and error; stores the token and the address in
// quarnd.json only once the control plane issued it, so a failure leaves the file as it was.
std::expected<void, std::string> login();

// The account step of --init: skipped with --no-account or without a terminal on stdin,
// else login(), whose failure is reported here and never fails the initialisation.
void enroll_at_init(bool no_account);

// Shows "  <prompt>" and reads one line through the process's stdin reader; the answer
// without surrounding white space.
std::expected<std::string, std::string> prompt_line(std::string_view prompt);

// The ASCII digits of text, in order ("093-532" gives "093532").
std::string code_digits(std::string_view text);

// The message for a control-plane reply that is not a success.
std::string request_error(std::uint16_t status, const nlohmann::json& body);

// The message for a request that got no reply.
std::string unreachable_error(std::string_view cause);

// Trimmed, ASCII letters lower-cased; none when it cannot be an address.
std::optional<std::string> normalize_email(std::string_view typed);

// The proof of one code: the URL-safe unpadded base64 (86 characters) of the Ed25519
// signature of "quarn-cp:otp-verify:{email}:{code}:{endpoint id}".
std::string verify_proof(const identity::SecretKey& key, std::string_view email, std::string_view code);

// The host name as the kernel reports it; none when unreadable or not UTF-8.
std::optional<std::string> host_label();

// The top-level keys of a reply in a debug form: Some(["a", "b"]) for an object (keys in
// ascending byte order), None for anything else.
std::string reply_keys(const nlohmann::json& body);

// Revokes the token on the control plane (best effort) and drops the credential.
std::expected<void, std::string> logout();

enum class HeartbeatOutcome { Revoked, NoChange };

// Revoked only for a 401 reply whose JSON object carries "error": "revoked".
HeartbeatOutcome heartbeat_outcome(const std::expected<cp::CpResponse, std::string>& result);

// One heartbeat with the stored token; on a revoked reply drops the credential, unless
// quarnd.json meanwhile holds another token (a sign-in finished during the request).
std::expected<void, std::string> send_heartbeat();

// The wait before a heartbeat: 210 + (r mod 181) seconds, 300 without an entropy draw.
std::chrono::seconds heartbeat_interval(std::optional<std::uint64_t> r);

// heartbeat_interval of 8 bytes from the system's entropy source.
std::chrono::seconds draw_heartbeat_interval();

// The heartbeat ticks: waits next_interval(), sends, and again, until stop is requested.
void run_heartbeat(const std::function<std::chrono::milliseconds()>& next_interval, std::stop_token stop);

// run_heartbeat with drawn intervals, forever: the body of the heartbeat thread.
[[noreturn]] void heartbeat_loop();

// Starts the detached thread "quarnd-heartbeat" unless QUARN_HEARTBEAT is exactly "0".
void spawn_heartbeat();

}  // namespace account
