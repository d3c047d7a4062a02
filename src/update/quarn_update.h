#pragma once
// The updater's view of this build and its two switches: where the release manifest is
// read from, and whether a serving daemon updates itself in the background.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace quarn_update {

// This build as the manifest names it. The operating system and the processor are the
// build target's ("linux", "x64" or "arm64"), so a build never installs an executable made
// for another system.
inline constexpr std::string_view kProduct = "quarnd";
#if defined(__x86_64__)
inline constexpr std::string_view kArch = "x64";
#elif defined(__aarch64__)
inline constexpr std::string_view kArch = "arm64";
#else
inline constexpr std::string_view kArch = "unknown";  // no release is made for it: nothing matches
#endif
std::string_view os_name();

// The running release, compared with every candidate.
std::string_view current_version();

inline constexpr std::string_view kDefaultManifestUrl = "https://releases.quarn.example/releases/latest.json";
inline constexpr const char* kUrlVar = "QUARN_UPDATE_URL";
inline constexpr const char* kAutoUpdateVar = "QUARN_AUTO_UPDATE";

// QUARN_UPDATE_URL trimmed of white space when set, valid UTF-8 and not empty after
// trimming; else the default. Read afresh at every call.
std::string manifest_url();

// manifest_url(), refused when it is plain http to a host that is not a loopback one
// ("localhost", 127.0.0.0/8, [::1]; tests): the archive's digest would come over the same
// unprotected connection. The error names the setting and the URL.
std::expected<std::string, std::string> checked_manifest_url();

// The text with every control character shown escaped: C0 and DEL as "\x1b", C1 as
// "\u{9b}", so that nothing a release server sends can act on the user's terminal.
std::string printable(std::string_view text);

// Whether the background updater runs, given QUARN_AUTO_UPDATE (none: unset or not
// UTF-8). Off only for "0", "no", "off" and "false", trimmed and without ASCII case.
bool auto_update_from(std::optional<std::string_view> value);

}  // namespace quarn_update
