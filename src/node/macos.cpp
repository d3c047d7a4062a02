// Installing, restarting and removing the per-user LaunchAgent through launchctl.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>

#include <fmt/format.h>

#include "build_info.h"
#include "core/console.h"
#include "core/store.h"
#include "node/macos.h"
#include "node/resolve_exe.h"
#include "node/service_platform.h"
#include "proto/io_error.h"
#include "proto/utf8.h"
#include "update/net.h"

namespace macos {
namespace {

namespace fs = std::filesystem;

void note(std::string_view line) { console::print(stderr, "{}\n", line); }

std::unexpected<std::string> file_error(const fs::path& path, int err) {
  return std::unexpected(fmt::format("{}: {}", path.native(), io_error::os_text(err)));
}

std::string version_line() { return fmt::format("quarnd {}+{}", build_info::RELEASE_VERSION, build_info::BUILD_ID); }

// The realpath of `path`, when it resolves.
std::optional<fs::path> real(const fs::path& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return std::nullopt;
  return fs::path(buf);
}

// Creates `dir` with every missing parent, each 0755 whatever the umask (a umask of 000
// would leave ~/.local/bin writable by anyone); existing directories are left as they are.
Status make_dirs(const fs::path& dir) {
  fs::path partial;
  for (const auto& part : dir) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0755) == 0) {
      if (::chmod(partial.c_str(), 0755) != 0) return file_error(partial, errno);
      continue;
    }
    const int err = errno;
    struct stat st {};
    if (::stat(partial.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return file_error(partial, err == EEXIST ? ENOTDIR : err);
  }
  return {};
}

// Creates or truncates `path` and writes `bytes`; 0 or an errno value.
int write_all(const fs::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return errno;
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return err;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return ::close(fd) == 0 ? 0 : errno;
}

// Whether running `program --version` prints exactly this build's version line.
bool is_this_build(const fs::path& program) {
  auto out = capture_stdout(program.native(), {"--version"});
  return out && utf8::trim(*out) == version_line();
}

// The detached reload. The target, domain and path travel as arguments of the shell
// script, never inside its text, so a home directory with a quote stays a path.
Status dispatch_reload(const std::string& target, const std::string& domain, const std::string& plist) {
  return spawn_detached("/bin/sh", {"-c", "launchctl bootout \"$1\"; launchctl bootstrap \"$2\" \"$3\"", "sh",
                                    target, domain, plist});
}

}  // namespace

Status remove_legacy_agent() {
  auto path = plist_path(LEGACY_SERVICE_LABEL);
  if (!path) return std::unexpected(path.error());
  auto uid = current_uid();
  if (!uid) return std::unexpected(uid.error());
  const std::string target = fmt::format("gui/{}/{}", *uid, LEGACY_SERVICE_LABEL);
  run_quiet("launchctl", {"bootout", target});
  run_quiet("launchctl", {"disable", target});
  if (::unlink(path->c_str()) == 0) {
    note(fmt::format("quarnd: removed legacy LaunchAgent {}", path->native()));
  } else if (errno != ENOENT) {
    return file_error(*path, errno);
  }
  return {};
}

std::expected<Program, std::string> install_binary_copy(bool copy) {
  auto exe = quarnd::resolve_exe();
  if (!exe) return std::unexpected(exe.error());
  if (!copy) return Program{*exe, false};
  auto home = home_dir();
  if (!home) return std::unexpected(home.error());
  const fs::path dest = *home / ".local" / "bin" / "quarnd";

  // Running from the installed copy itself: never copy over it.
  if (auto installed = real(dest); installed && *installed == *exe) return Program{dest, false};
  if (is_this_build(dest)) return Program{dest, false};

  auto bytes = store::read_file(*exe);
  if (!bytes) return std::unexpected(fmt::format("{}: {}", exe->native(), bytes.error().message));
  const fs::path dir = dest.parent_path();
  if (dir.empty()) return std::unexpected(fmt::format("no parent dir for {}", dest.native()));
  if (auto made = make_dirs(dir); !made) return std::unexpected(made.error());
  // Through a temporary of this install's own, as an update installs a release: two
  // installs at once through one shared temporary would rename a file the other is still
  // writing, and the slower one then fails.
  if (auto put = net::install_binary(*bytes, dest); !put) return std::unexpected(put.error());
  note(fmt::format("quarnd: installed binary {} -> {}", exe->native(), dest.native()));
  return Program{dest, true};
}

Status install(bool start, bool copy) {
  // Where launchd cannot be reached nothing is touched.
  if (auto ok = service_platform::check_launchd(); !ok) return ok;
  if (auto legacy = remove_legacy_agent(); !legacy) return legacy;
  auto program = install_binary_copy(copy);
  if (!program) return std::unexpected(program.error());

  if (copy && program->changed && utf8::valid(program->path.native())) {
    if (command_succeeds("codesign", {"--force", "--sign", "-", program->path.native()})) {
      note("quarnd:   ad-hoc re-signed (Login Items shows the daemon name, not the signer)");
    } else {
      note("quarnd:   warning: ad-hoc re-sign failed - keeping Developer ID signature");
    }
  }

  auto home = home_dir();
  if (!home) return std::unexpected(home.error());
  auto root = store::quarn_root();
  if (!root) return std::unexpected(root.error());
  const fs::path log = *root / "quarnd.panic.log";
  const fs::path rolling = *root / "quarnd.log";

  auto path = plist_path(SERVICE_LABEL);
  if (!path) return std::unexpected(path.error());
  if (auto made = make_dirs(path->parent_path()); !made) return made;

  const std::string text = render_plist(program->path, *home, log);
  auto old = store::read_file(*path);
  const bool plist_changed = !old || *old != text;
  // Written in place, changed or not.
  if (int err = write_all(*path, text)) return file_error(*path, err);

  auto path_text = plist_path_str(*path);
  if (!path_text) return std::unexpected(path_text.error());
  auto domain = gui_domain();
  if (!domain) return std::unexpected(domain.error());
  auto target = service_target();
  if (!target) return std::unexpected(target.error());
  note(fmt::format("quarnd: installed LaunchAgent {}", *path_text));

  if (!start) {
    run_quiet("launchctl", {"bootout", *target});
    if (auto off = run_checked("launchctl", {"disable", *target}); !off) return off;
    note("quarnd:   not started (--no-start). Start with `quarnd service restart`.");
    return {};
  }

  run_quiet("launchctl", {"enable", *target});
  const bool loaded = command_succeeds("launchctl", {"print", *target});
  if (loaded && plist_changed) {
    if (auto r = dispatch_reload(*target, *domain, *path_text); !r) return r;
    note("quarnd:   plist changed - service reload dispatched (bootout + bootstrap)");
  } else if (loaded && program->changed) {
    if (auto r = spawn_detached("launchctl", {"kickstart", "-k", *target}); !r) return r;
    note(fmt::format("quarnd:   updated binary - {}", RESTART_DISPATCHED_TEXT));
  } else if (loaded) {
    note("quarnd:   service already running (binary unchanged) - not restarted");
  } else {
    if (auto r = run_checked("launchctl", {"bootstrap", *domain, *path_text}); !r) return r;
    note("quarnd:   service started (auto-restarts on crash, loads at login)");
  }
  note(fmt::format("quarnd:   logs at {} (rotating; panic fallback: {})", rolling.native(), log.native()));
  note("");
  note("Next: `quarnd pair` to authorize an app.");
  return {};
}

void install_at_init(bool copy) {
  if (auto r = install(true, copy); !r) {
    note(fmt::format("quarnd --init: service not installed: {}", r.error()));
    note("quarnd --init:   the config is written - install later with `quarnd service install`.");
  }
}

Status uninstall() {
  if (auto legacy = remove_legacy_agent(); !legacy) return legacy;
  auto path = plist_path(SERVICE_LABEL);
  if (!path) return std::unexpected(path.error());
  // Without a user id there is nothing to address in launchd; the file still goes.
  if (auto target = service_target()) {
    run_quiet("launchctl", {"bootout", *target});
    run_quiet("launchctl", {"disable", *target});
  }
  if (::unlink(path->c_str()) != 0 && errno != ENOENT) return file_error(*path, errno);
  note(fmt::format("quarnd: removed LaunchAgent {}", path->native()));
  return {};
}

Status restart() {
  auto path = plist_path(SERVICE_LABEL);
  if (!path) return std::unexpected(path.error());
  auto path_text = plist_path_str(*path);
  if (!path_text) return std::unexpected(path_text.error());
  auto domain = gui_domain();
  if (!domain) return std::unexpected(domain.error());
  auto target = service_target();
  if (!target) return std::unexpected(target.error());
  if (command_succeeds("launchctl", {"print", *target})) {
    if (auto r = spawn_detached("launchctl", {"kickstart", "-k", *target}); !r) return r;
    note(RESTART_DISPATCHED_TEXT);
    return {};
  }
  run_quiet("launchctl", {"enable", *target});
  return run_checked("launchctl", {"bootstrap", *domain, *path_text});
}

}  // namespace macos
