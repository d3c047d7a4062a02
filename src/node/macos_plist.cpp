// launchd identifiers, the home directory, and the agent's property list (written and
// read back).

#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "proto/json.h"

#include "node/macos.h"
#include "proto/utf8.h"

namespace macos {
namespace {

// Each search resumes behind the text just inserted, so a replacement that contains `from` is not
// matched again: "&" to "&amp;" would otherwise never finish. `from` must not be empty, since an
// empty match is found at every position.
std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  std::size_t at = 0;
  while ((at = s.find(from, at)) != std::string::npos) {
    s.replace(at, from.size(), to);
    at += to.size();
  }
  return s;
}

// The property list declares itself UTF-8, so the path is made valid text first and its markup
// characters are escaped after that.
std::string escaped_path(const std::filesystem::path& p) { return xml_escape(utf8::lossy(p.native())); }

}  // namespace

std::expected<std::string, std::string> current_uid() {
  auto out = capture_stdout("id", {"-u"});
  if (!out) return std::unexpected("could not determine uid (`id -u` failed)");
  const std::string_view uid = utf8::trim(*out);
  // The id becomes part of a launchctl target, so only plain digits pass: "501\n" is trimmed to
  // "501", while empty output or a user name is an error.
  const bool digits = !uid.empty() && uid.find_first_not_of("0123456789") == std::string_view::npos;
  if (!digits) return std::unexpected(fmt::format("unexpected `id -u` output: {}", json::debug_quoted(uid)));
  return std::string(uid);
}

std::expected<std::string, std::string> gui_domain() {
  auto uid = current_uid();
  if (!uid) return std::unexpected(uid.error());
  return fmt::format("gui/{}", *uid);
}

// Names the agent inside the user's domain, for example "gui/501/example.quarn.quarnd"; bootstrap
// takes the bare domain from gui_domain() instead.
std::expected<std::string, std::string> service_target() {
  auto uid = current_uid();
  if (!uid) return std::unexpected(uid.error());
  return fmt::format("gui/{}/{}", *uid, SERVICE_LABEL);
}

std::expected<std::filesystem::path, std::string> home_dir() {
  // USERPROFILE only when HOME is not set at all; an empty HOME is an error.
  const char* home = std::getenv("HOME");
  if (home == nullptr) home = std::getenv("USERPROFILE");
  if (home == nullptr || *home == '\0') return std::unexpected("neither HOME nor USERPROFILE is set");
  return std::filesystem::path(home);
}

std::expected<std::filesystem::path, std::string> plist_path(std::string_view label) {
  auto home = home_dir();
  if (!home) return std::unexpected(home.error());
  return *home / "Library" / "LaunchAgents" / fmt::format("{}.plist", label);
}

std::expected<std::string, std::string> plist_path_str(const std::filesystem::path& path) {
  // Refused rather than repaired: a path with substituted characters would name another file, so
  // the lossy form appears only in the error text.
  if (!utf8::valid(path.native())) {
    return std::unexpected(fmt::format("plist path is not valid UTF-8: {}", utf8::lossy(path.native())));
  }
  return path.native();
}

std::string xml_escape(std::string_view text) {
  // The ampersand goes first, because a later pass would escape the entities made here. "a<b&c"
  // becomes "a<b&amp;c" and then "a&lt;b&amp;c"; the other way round "&lt;" would end up as
  // "&amp;lt;".
  std::string s = replace_all(std::string(text), "&", "&amp;");
  s = replace_all(std::move(s), "<", "&lt;");
  return replace_all(std::move(s), ">", "&gt;");
}

// install() compares this text with the file on disk, so any change to the template counts as a
// changed property list and makes the next install reload a loaded agent. The arguments fill the
// placeholders by position, and the log path is given twice, for stdout and stderr.
// read_plist_program() depends on the program being the first string after ProgramArguments.
std::string render_plist(const std::filesystem::path& program, const std::filesystem::path& home,
                         const std::filesystem::path& log) {
  const std::string log_text = escaped_path(log);
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n"
      "\t<key>Label</key>\n"
      "\t<string>{}</string>\n"
      "\t<key>ProgramArguments</key>\n"
      "\t<array>\n"
      "\t\t<string>{}</string>\n"
      "\t</array>\n"
      "\t<key>RunAtLoad</key>\n"
      "\t<true/>\n"
      "\t<key>KeepAlive</key>\n"
      "\t<true/>\n"
      "\t<key>ProcessType</key>\n"
      "\t<string>Interactive</string>\n"
      "\t<key>EnvironmentVariables</key>\n"
      "\t<dict>\n"
      "\t\t<key>HOME</key>\n"
      "\t\t<string>{}</string>\n"
      "\t</dict>\n"
      "\t<key>StandardOutPath</key>\n"
      "\t<string>{}</string>\n"
      "\t<key>StandardErrorPath</key>\n"
      "\t<string>{}</string>\n"
      "</dict>\n"
      "</plist>\n",
      SERVICE_LABEL, escaped_path(program), escaped_path(home), log_text, log_text);
}

// A plain text search, not an XML parse. Starting at the key skips the Label string that
// render_plist() writes before it, and a missing key, opening tag or closing tag each gives none.
std::optional<std::string> read_plist_program(std::string_view text) {
  const auto key = text.find("ProgramArguments");
  if (key == std::string_view::npos) return std::nullopt;
  constexpr std::string_view kOpen = "<string>";
  const auto open = text.find(kOpen, key);
  if (open == std::string_view::npos) return std::nullopt;
  const auto begin = open + kOpen.size();
  const auto close = text.find("</string>", begin);
  if (close == std::string_view::npos) return std::nullopt;
  std::string s(utf8::trim(text.substr(begin, close - begin)));
  // Single passes in this order: "&amp;lt;" reads back as "&lt;".
  s = replace_all(std::move(s), "&gt;", ">");
  s = replace_all(std::move(s), "&lt;", "<");
  return replace_all(std::move(s), "&amp;", "&");
}

}  // namespace macos
