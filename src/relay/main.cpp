// quarn-relay: the relay server of the quarn overlay. Prints its URL on stdout once it is
// ready, logs one line per link on stderr, and stops cleanly on SIGTERM or SIGINT.

#include <signal.h>
#include <sys/resource.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include "build_info.h"
#include "core/host.h"
#include "proto/io_error.h"
#include "relay/relay_server.h"

namespace {

constexpr const char* kUsage =
    "usage: quarn-relay [--listen ADDR] [--port N] (--cert FILE --key FILE | --self-signed) [--queue N]\n"
    "                   [--max-links N] [--max-links-per-source N] [--max-queued MIB] [-q]\n"
    "  --listen ADDR   IP address to listen on (default 0.0.0.0)\n"
    "  --port N        TCP port, and the UDP port of address reflection (default 443; 0: any free port)\n"
    "  --cert, --key   PEM certificate chain and private key\n"
    "  --self-signed   generate a throw-away certificate (clients then need the insecure-relay flag)\n"
    "  --queue N       datagrams queued per link before drops (default 2048; 8 MiB at most)\n"
    "  --max-links N   registered links in all (default 16384; fewer if the descriptor limit is lower)\n"
    "  --max-links-per-source N\n"
    "                  registered links per source address, an IPv6 one by its /64 (default 512)\n"
    "  --max-queued MIB\n"
    "                  MiB queued for all links together; past it the longest queues drop first\n"
    "                  (default 256)\n"
    "  -q              log warnings only (default: one line per link)\n";

// Each link holds a descriptor: take all the hard limit allows.
void raise_fd_limit() {
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
    r.rlim_cur = r.rlim_max;
    setrlimit(RLIMIT_NOFILE, &r);
  }
}

bool parse_number(std::string_view text, unsigned long max, unsigned long& out) {
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && p == text.data() + text.size() && out <= max;
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything opens a descriptor: a link's socket must never be a standard stream.
  if (auto filled = host::fill_standard_streams(); !filled) {
    std::fprintf(stderr, "quarn-relay: open /dev/null for a closed standard stream: %s\n",
                 io_error::os_text(filled.error()).c_str());
    return 1;
  }
  relay_server::Config cfg;
  cfg.listen_host = "0.0.0.0";
  cfg.port = 443;
  bool quiet = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    unsigned long n = 0;
    if (a == "--version" || a == "-V") {
      std::printf("quarn-relay %s+%s\n", build_info::RELEASE_VERSION, build_info::BUILD_ID);
      return 0;
    } else if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (a == "--listen") {
      const char* v = value();
      if (!v) break;
      cfg.listen_host = v;
    } else if (a == "--port") {
      const char* v = value();
      if (!v || !parse_number(v, 65535, n)) {
        std::fprintf(stderr, "quarn-relay: bad --port\n%s", kUsage);
        return 2;
      }
      cfg.port = static_cast<uint16_t>(n);
    } else if (a == "--cert") {
      const char* v = value();
      if (!v) break;
      cfg.cert_file = v;
    } else if (a == "--key") {
      const char* v = value();
      if (!v) break;
      cfg.key_file = v;
    } else if (a == "--self-signed") {
      cfg.self_signed = true;
    } else if (a == "--queue") {
      const char* v = value();
      if (!v || !parse_number(v, 1 << 20, n) || n == 0) {
        std::fprintf(stderr, "quarn-relay: bad --queue\n%s", kUsage);
        return 2;
      }
      cfg.queue_frames = n;
    } else if (a == "--max-links" || a == "--max-links-per-source") {
      const char* v = value();
      if (!v || !parse_number(v, 1 << 24, n) || n == 0) {
        std::fprintf(stderr, "quarn-relay: bad %s\n%s", a.data(), kUsage);
        return 2;
      }
      (a == "--max-links" ? cfg.max_links : cfg.max_links_per_source) = n;
    } else if (a == "--max-queued") {
      const char* v = value();
      if (!v || !parse_number(v, 1 << 20, n) || n == 0) {
        std::fprintf(stderr, "quarn-relay: bad --max-queued\n%s", kUsage);
        return 2;
      }
      cfg.max_queued_bytes = n * 1024 * 1024;
    } else if (a == "-q") {
      quiet = true;
    } else {
      std::fprintf(stderr, "quarn-relay: unknown argument %s\n%s", argv[i], kUsage);
      return 2;
    }
  }
  if (!cfg.self_signed && (cfg.cert_file.empty() || cfg.key_file.empty())) {
    std::fprintf(stderr, "quarn-relay: give --cert and --key, or --self-signed\n%s", kUsage);
    return 2;
  }
  raise_fd_limit();
  host::cancel_interval_timers();
  // Queues grow and drain by megabytes as links burst: keep freed memory for the next burst.
  host::retain_freed_heap();
  signal(SIGPIPE, SIG_IGN);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // threads started below inherit the mask

  // stdout carries the URL alone (scripts read it); the log goes to stderr.
  spdlog::set_default_logger(spdlog::stderr_color_mt("quarn-relay"));
  spdlog::set_pattern("%Y-%m-%dT%H:%M:%S.%e %l quarn-relay: %v");
  spdlog::set_level(quiet ? spdlog::level::warn : spdlog::level::info);
  auto server = relay_server::Server::start(cfg);
  if (!server) {
    std::fprintf(stderr, "quarn-relay: %s\n", server.error().c_str());
    return 1;
  }
  std::printf("%s\n", (*server)->url().c_str());
  std::fflush(stdout);
  spdlog::info("listening on {}", (*server)->url());

  int sig = 0;
  sigwait(&set, &sig);
  spdlog::warn("{}: shutting down", sig == SIGTERM ? "SIGTERM" : "SIGINT");
  (*server)->stop();
  spdlog::shutdown();
  std::fflush(stdout);
  _exit(0);
}
