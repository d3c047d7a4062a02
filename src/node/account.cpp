/*
 * Signs the node in to and out of its account through the control plane, prompting on standard
 * input. A sign-in runs in a fixed order: load the record, resolve the node key, ask for an
 * address, have a code sent to it, then trade the code and a signature for a token. Token and
 * address are stored together in one edit at the very end, and a sign-out clears the same two
 * together. Failures travel up as finished message text, which enroll_at_init prints instead of
 * passing on.
 */
#include "node/account.h"

#include <unistd.h>

#include <sodium.h>

#include <array>
#include <cstdio>

#include <fmt/format.h>

#include "proto/json.h"

#include "core/console.h"
#include "core/host.h"
#include "node/line_input.h"
#include "node/service_config.h"
#include "node/table.h"
#include "proto/codec.h"
#include "proto/utf8.h"

namespace account {
namespace {

using json = nlohmann::json;

constexpr std::string_view kStdinClosed = "stdin closed (aborted)";
constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";
constexpr std::string_view kBadEmail = "not a valid email address";
constexpr std::string_view kCodeHint = "  the code is 6 digits (like 093-532)\n";
constexpr std::string_view kRequestPath = "/v1/auth/otp/request";
constexpr std::string_view kVerifyPath = "/v1/auth/otp/verify";
constexpr std::string_view kRevokePath = "/v1/revoke";
// Seconds named in the rate-limit message when the reply has no usable retryAfter.
constexpr std::uint64_t kDefaultRetryAfter = 60;

// A non-negative integer field of a reply object.
std::optional<std::uint64_t> unsigned_field(const json& body, const char* key) {
  if (!body.is_object()) return std::nullopt;
  auto it = body.find(key);
  if (it == body.end()) return std::nullopt;
  // nlohmann keeps parsed non-negative integers as unsigned but may hold a value built from a
  // signed type as signed, hence two branches. A negative number, a float such as 3.0 or a numeric
  // string gives none.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(it->get<std::int64_t>());
  }
  return std::nullopt;
}

// The reply's "error" text; none when missing, not a text or empty.
std::optional<std::string> error_code(const json& body) {
  if (!body.is_object()) return std::nullopt;
  auto it = body.find("error");
  // The type test must come before get_ref, which throws when the value is not a string.
  if (it == body.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
  return it->get<std::string>();
}


std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

// The code loop and the verify request; the issued token.
std::expected<std::string, std::string> verify_codes(const identity::SecretKey& key, const std::string& email) {
  const std::string endpoint = identity::endpoint_text(key.public_key());
  // Two cases come round again: a line without exactly six digits and the reply invalid_code. Any
  // other outcome returns. No attempts are counted here, so it is the control plane's reply that
  // ends a run of wrong codes.
  for (;;) {
    auto typed = prompt_line("Enter code: ");
    if (!typed) return std::unexpected(typed.error());
    const std::string code = code_digits(*typed);
    // Checked before any request, so a mistyped line is not sent: "12-34" leaves the four digits
    // "1234" and prompts again.
    if (code.size() != 6) {
      console::print(stderr, "{}", kCodeHint);
      continue;
    }
    // A host name that cannot be read is sent as JSON null; the placeholder default_label is for
    // display and never goes into the request.
    const auto label = host_label();
    json body = {
        {"arch", arch},
        {"code", code},
        {"email", email},
        {"endpointId", endpoint},
        {"kind", "node"},
        {"label", label ? json(*label) : json(nullptr)},
        {"os", host::platform_name()},
        {"proof", verify_proof(key, email, code)},
    };
    auto reply = cp::post_json(kVerifyPath, body, std::nullopt);
    if (!reply) return std::unexpected(unreachable_error(reply.error()));
    if (reply->status == 200) {
      const json& b = reply->body;
      if (b.is_object()) {
        if (auto it = b.find("token"); it != b.end() && it->is_string()) return it->get<std::string>();
      }
      // The error names the reply's keys but none of its values, so a credential sent under an
      // unexpected key does not reach the terminal.
      return std::unexpected(fmt::format(
          "malformed verify response (HTTP 200): token field missing or not a string (keys: {})",
          table::printable(reply_keys(b))));
    }
    // An empty optional never equals the text, so a reply without an error code falls through to
    // request_error.
    if (error_code(reply->body) == "invalid_code") {
      // A missing attemptsLeft is shown as 0. The number is for display and does not end the loop.
      console::print(stderr, "  that code isn't right - {} attempt(s) left\n",
                 unsigned_field(reply->body, "attemptsLeft").value_or(0));
      continue;
    }
    return std::unexpected(request_error(reply->status, reply->body));
  }
}

}  // namespace

std::expected<std::string, std::string> prompt_line(std::string_view prompt) {
  console::print(stderr, "  {}", prompt);
  std::fflush(stderr);
  auto line = line_input::stdin_lines().read_line();
  // The result has three layers: an error means the read failed, an empty optional means the input
  // ended, and otherwise there is a line.
  if (!line) return std::unexpected(fmt::format("read stdin: {}", line.error()));
  // End of input has to be an error. Taken as an empty answer, it would fail the six-digit test in
  // verify_codes and prompt again without end.
  if (!*line) return fail(kStdinClosed);
  // The answer to the address prompt goes into a JSON body, and nlohmann's dump throws on invalid
  // UTF-8 by default.
  if (!utf8::valid(**line)) return std::unexpected(fmt::format("read stdin: {}", kNotUtf8));
  return std::string(utf8::trim(**line));
}

std::string code_digits(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c >= '0' && c <= '9') out += c;
  }
  return out;
}

std::string request_error(std::uint16_t status, const json& body) {
  const auto code = error_code(body);
  // Without an error code the HTTP status is all there is to report. A code that matches none of
  // the cases below is quoted with its status, after table::printable, since it is text from the
  // network.
  if (!code) return fmt::format("the account service answered unexpectedly (HTTP {})", status);
  if (*code == "invalid_proof") return "this node's identity key didn't match - retry, or report a bug";
  if (*code == "code_expired") return "that code expired or was used up - run `quarnd login` again";
  if (*code == "rate_limited") {
    return fmt::format("too many attempts - try again in {}s",
                       unsigned_field(body, "retryAfter").value_or(kDefaultRetryAfter));
  }
  return fmt::format("the account service answered {} (HTTP {})", table::printable(*code), status);
}

std::string unreachable_error(std::string_view cause) {
  return fmt::format("can't reach the account service ({}) - check connectivity and retry", cause);
}

std::optional<std::string> normalize_email(std::string_view typed) {
  std::string email(utf8::trim(typed));
  // Bytes outside A-Z stay as they are, so multi-byte UTF-8 characters are not damaged.
  for (char& c : email) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // Length is in bytes: "a@b" passes with 3, "a@" fails with 2.
  if (email.size() < 3 || email.find('@') == std::string::npos) return std::nullopt;
  return email;
}

std::string verify_proof(const identity::SecretKey& key, std::string_view email, std::string_view code) {
  // The statement must carry the same address, code and endpoint text as the request body in
  // verify_codes. A changed separator or field order gives a different signature.
  const std::string statement =
      fmt::format("quarn-cp:otp-verify:{}:{}:{}", email, code, identity::endpoint_text(key.public_key()));
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> pk{};
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> sk{};
  // libsodium signs with a 64-byte secret key, which is expanded here from the stored 32-byte
  // seed.
  crypto_sign_seed_keypair(pk.data(), sk.data(), key.seed().data());
  std::array<std::uint8_t, crypto_sign_BYTES> sig{};
  crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const std::uint8_t*>(statement.data()), statement.size(),
                       sk.data());
  // Wipes the expanded key once the signature exists; unlike a plain memset, this call is not
  // optimised away.
  sodium_memzero(sk.data(), sk.size());
  return codec::base64url_encode(sig);
}

std::optional<std::string> host_label() {
  // One byte more than gethostname is told about. The array starts zeroed, so the last byte stays
  // NUL even when a long name is cut off without a terminator.
  std::array<char, 257> name{};
  if (::gethostname(name.data(), name.size() - 1) != 0) return std::nullopt;
  std::string label(name.data());  // up to the first NUL
  if (!utf8::valid(label)) return std::nullopt;
  return label;
}

std::string reply_keys(const json& body) {
  if (!body.is_object()) return "None";
  std::string out = "Some([";
  bool first = true;
  for (const auto& item : body.items()) {  // an object keeps its keys in ascending byte order
    if (!first) out += ", ";
    first = false;
    // The leading :: is needed because the alias json in this namespace hides the global namespace
    // json.
    out += ::json::debug_quoted(item.key());
  }
  return out + "])";
}

std::expected<void, std::string> login() {
  auto cfg = ServiceConfig::load();
  if (!cfg) return std::unexpected(cfg.error());
  auto key = cfg->resolve_node_key();
  if (!key) return std::unexpected(key.error());
  // Done before the first prompt, so a failed save ends the sign-in before any code is e-mailed.
  if (key->changed) {
    if (auto saved = ServiceConfig::forget_node_key(); !saved) return std::unexpected(saved.error());
  }

  auto typed = prompt_line("Account email: ");
  if (!typed) return std::unexpected(typed.error());
  const auto email = normalize_email(*typed);
  if (!email) return fail(kBadEmail);

  auto asked = cp::post_json(kRequestPath, json{{"email", *email}}, std::nullopt);
  if (!asked) return std::unexpected(unreachable_error(asked.error()));
  if (asked->status != 202) return std::unexpected(request_error(asked->status, asked->body));
  console::print(stderr, "  \u2192 We emailed a code to {}\n", *email);

  auto token = verify_codes(key->key, *email);
  if (!token) return std::unexpected(token.error());

  // Into the file as it stands now: the prompts and requests took a while, and the
  // record read before them may be out of date.
  auto saved = ServiceConfig::edit([&](ServiceConfig& c) -> std::expected<bool, std::string> {
    // The move empties the local token, so nothing after this edit may read it; the address is
    // copied because the closing message still prints it.
    c.token = std::move(*token);
    c.account_email = *email;
    return true;
  });
  if (!saved) return std::unexpected(saved.error());

  console::print(stderr, "\n  \u2713 Node {} registered to {}\n", host_label().value_or(std::string(default_label)),
             *email);
  return {};
}

void enroll_at_init(bool no_account) {
  if (no_account) {
    console::print(stderr, "quarnd:   account   skipped (--no-account); run `quarnd login` to register\n");
    return;
  }
  // login() would otherwise take its answers from whatever a script or pipe feeds to standard
  // input.
  if (::isatty(STDIN_FILENO) == 0) {
    console::print(stderr, "quarnd:   account   skipped (non-interactive); run `quarnd login` to register\n");
    return;
  }
  console::print(stderr, "\n");
  if (auto r = login(); !r) {
    console::print(stderr, "quarnd: enrollment failed: {}\n", r.error());
    console::print(stderr, "quarnd: the node is initialized - run `quarnd login` to retry\n");
  }
}

std::expected<void, std::string> logout() {
  auto cfg = ServiceConfig::load();
  if (!cfg) return std::unexpected(cfg.error());
  // Being signed out already counts as success, and neither a request nor a write is made.
  if (!cfg->token) {
    console::print(stderr, "quarnd: not signed in (no token in quarnd.json)\n");
    return {};
  }
  auto reply = cp::post_json(kRevokePath, json::object(), *cfg->token);
  // A failed revoke is only reported. The local credential goes either way, and just a failure to
  // load or save the record makes logout fail.
  if (!reply) {
    console::print(stderr, "quarnd: revoke unreachable ({}) - signing out locally anyway\n", reply.error());
  } else if (reply->status != 204) {
    // The replace handler substitutes invalid UTF-8, where the default one would throw and keep
    // the local sign-out from happening.
    console::print(stderr, "quarnd: revoke answered {} ({}) - signing out locally anyway\n", reply->status,
               table::printable(reply->body.dump(-1, ' ', false, json::error_handler_t::replace)));
  }
  // Into the file as it stands after the request, not the record read before it.
  auto saved = ServiceConfig::edit([](ServiceConfig& c) -> std::expected<bool, std::string> {
    c.token.reset();
    c.account_email.reset();
    return true;
  });
  if (!saved) return std::unexpected(saved.error());
  console::print(stderr, "quarnd: signed out (node identity kept - `quarnd login` re-uses this device slot)\n");
  return {};
}

}  // namespace account
