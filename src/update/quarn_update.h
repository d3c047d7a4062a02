#pragma once
// The updater's view of this build and its two switches: where the release manifest is
// read from, and whether a serving daemon updates itself in the background.

#include <optional>
#include <string>
#include <string_view>

namespace quarn_update {

// This build as the manifest names it. The operating system is the build platform's
// ("linux" here), so a build never installs an executable made for another system.
inline constexpr std::string_view kProduct = "quarnd";
inline constexpr std::string_view kArch = "x64";
std::string_view os_name();

// The running release, compared with every candidate.
std::string_view current_version();

inline constexpr std::string_view kDefaultManifestUrl = "https://releases.quarn.example/releases/latest.json";
inline constexpr const char* kUrlVar = "QUARN_UPDATE_URL";
inline constexpr const char* kAutoUpdateVar = "QUARN_AUTO_UPDATE";

// QUARN_UPDATE_URL trimmed of white space when set, valid UTF-8 and not empty after
// trimming; else the default. Read afresh at every call.
std::string manifest_url();

// Whether the background updater runs, given QUARN_AUTO_UPDATE (none: unset or not
// UTF-8). Off only for "0", "no", "off" and "false", trimmed and without ASCII case.
bool auto_update_from(std::optional<std::string_view> value);

}  // namespace quarn_update
