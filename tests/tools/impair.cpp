// quarn-impair: a user-space network impairment between two TUN devices (test and
// benchmark tool; needs root). Every IP packet read from one device is written to the
// other after a delay, unless it is lost; some packets are held back longer so that later
// ones overtake them. Both directions are impaired alike. It stands in for netem, which
// this kernel lacks, and impairs TCP and UDP alike.
//
//   quarn-impair --tun-a NAME --tun-b NAME [--delay MS] [--loss PCT] [--reorder PCT]
//                [--reorder-gap MS] [--seed N] [--jitter MS] [--spike MS --spike-every MS]
//                [--burst-enter PCT --burst-leave PCT [--burst-loss PCT]]
//
// A Wi-Fi-like link, as options: --jitter adds 0..MS (uniform) to each packet's delay, but
// a packet never leaves before the one ahead of it in its direction (one radio keeps
// order). --spike stalls both directions for MS at random moments, --spike-every MS apart
// on average (a radio's rescan): what arrives meanwhile leaves when the stall ends. Bursty
// loss is a Gilbert model per direction: each packet moves a good state to bad with
// --burst-enter percent, and bad back to good with --burst-leave percent; the bad state
// loses --burst-loss percent (100 unless given), the good one --loss percent.
//
// Creates the two devices, prints "ready" on stdout, and forwards until SIGTERM or SIGINT.
// The caller moves the devices into namespaces and gives them addresses and routes (the
// open descriptors follow the devices there).

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <queue>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace {

volatile sig_atomic_t g_stop = 0;

int open_tun(const std::string& name) {
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return -1;
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::snprintf(ifr.ifr_name, IFNAMSIZ, "%s", name.c_str());
  if (::ioctl(fd, TUNSETIFF, &ifr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

uint64_t now_ns() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

struct Held {
  uint64_t at;
  uint64_t seq;
  std::vector<uint8_t> bytes;
  bool operator>(const Held& o) const { return at != o.at ? at > o.at : seq > o.seq; }
};

// One direction: packets read from `from` go to `to`.
struct Direction {
  int from = -1;
  int to = -1;
  std::priority_queue<Held, std::vector<Held>, std::greater<>> held;
  uint64_t last_at = 0;  // when the latest in-order packet leaves: none leaves before it
  bool bad = false;      // the Gilbert model's state
};

struct Options {
  std::string tun_a, tun_b;
  double delay_ms = 0, loss_pct = 0, reorder_pct = 0, reorder_gap_ms = 2;
  double jitter_ms = 0, spike_ms = 0, spike_every_ms = 0;
  double burst_enter_pct = 0, burst_leave_pct = 100, burst_loss_pct = 100;
  uint64_t seed = 1;
};

// The stalls of --spike: one schedule for both directions (one radio).
struct Spikes {
  uint64_t start = 0, end = 0;  // the current or next stall
  // The moment a packet that arrives at `now` may leave at the earliest.
  uint64_t hold_until(uint64_t now, std::mt19937_64& rng, uint64_t len_ns, double every_ns) {
    if (len_ns == 0) return 0;
    std::exponential_distribution<double> gap(1.0 / every_ns);
    if (start == 0) {
      start = now + static_cast<uint64_t>(gap(rng));
      end = start + len_ns;
    }
    while (now >= end) {
      start = end + static_cast<uint64_t>(gap(rng));
      end = start + len_ns;
    }
    return now >= start ? end : 0;
  }
};

bool number(std::string_view s, double& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size() && out >= 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
    double d = 0;
    bool ok = v != nullptr;
    if (a == "--tun-a" && ok) {
      o.tun_a = v;
    } else if (a == "--tun-b" && ok) {
      o.tun_b = v;
    } else if (a == "--delay" && ok && number(v, d)) {
      o.delay_ms = d;
    } else if (a == "--loss" && ok && number(v, d) && d <= 100) {
      o.loss_pct = d;
    } else if (a == "--reorder" && ok && number(v, d) && d <= 100) {
      o.reorder_pct = d;
    } else if (a == "--reorder-gap" && ok && number(v, d)) {
      o.reorder_gap_ms = d;
    } else if (a == "--seed" && ok && number(v, d)) {
      o.seed = static_cast<uint64_t>(d);
    } else if (a == "--jitter" && ok && number(v, d)) {
      o.jitter_ms = d;
    } else if (a == "--spike" && ok && number(v, d)) {
      o.spike_ms = d;
    } else if (a == "--spike-every" && ok && number(v, d) && d > 0) {
      o.spike_every_ms = d;
    } else if (a == "--burst-enter" && ok && number(v, d) && d <= 100) {
      o.burst_enter_pct = d;
    } else if (a == "--burst-leave" && ok && number(v, d) && d > 0 && d <= 100) {
      o.burst_leave_pct = d;
    } else if (a == "--burst-loss" && ok && number(v, d) && d <= 100) {
      o.burst_loss_pct = d;
    } else {
      std::fprintf(stderr, "quarn-impair: bad argument %s\n", argv[i]);
      return 2;
    }
    ++i;
  }
  if (o.tun_a.empty() || o.tun_b.empty()) {
    std::fprintf(stderr, "usage: quarn-impair --tun-a NAME --tun-b NAME [--delay MS] [--loss PCT] [--reorder PCT]\n");
    return 2;
  }
  if (o.spike_ms > 0 && o.spike_every_ms == 0) {
    std::fprintf(stderr, "quarn-impair: --spike needs --spike-every\n");
    return 2;
  }
  int a = open_tun(o.tun_a);
  int b = open_tun(o.tun_b);
  if (a < 0 || b < 0) {
    std::perror("quarn-impair: tun");
    return 1;
  }
  struct sigaction sa{};
  sa.sa_handler = [](int) { g_stop = 1; };
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  std::printf("ready\n");
  std::fflush(stdout);

  std::mt19937_64 rng(o.seed);
  std::uniform_real_distribution<double> pct(0.0, 100.0);
  const auto delay = static_cast<uint64_t>(o.delay_ms * 1e6);
  const auto gap = static_cast<uint64_t>(o.reorder_gap_ms * 1e6);
  const auto spike_len = static_cast<uint64_t>(o.spike_ms * 1e6);
  std::uniform_real_distribution<double> jitter(0.0, o.jitter_ms * 1e6);
  Spikes spikes;
  Direction dirs[2];
  dirs[0].from = a;
  dirs[0].to = b;
  dirs[1].from = b;
  dirs[1].to = a;
  uint64_t seq = 0;
  std::vector<uint8_t> buf(65536);
  while (!g_stop) {
    uint64_t now = now_ns();
    int wait_ms = 100;
    for (auto& d : dirs) {
      while (!d.held.empty() && d.held.top().at <= now) {
        const auto& h = d.held.top();
        (void)::write(d.to, h.bytes.data(), h.bytes.size());  // a full device queue drops, as a link would
        d.held.pop();
      }
      if (!d.held.empty()) {
        uint64_t left = d.held.top().at - now;
        wait_ms = std::min<int>(wait_ms, static_cast<int>(left / 1'000'000));
      }
    }
    pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    if (::poll(p, 2, wait_ms) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (!(p[i].revents & POLLIN)) continue;
      // Drain what is there, a bounded number at a time so the other side gets its turn.
      for (int k = 0; k < 256; ++k) {
        ssize_t n = ::read(dirs[i].from, buf.data(), buf.size());
        if (n <= 0) break;
        Direction& d = dirs[i];
        if (o.burst_enter_pct > 0) d.bad = pct(rng) < (d.bad ? 100 - o.burst_leave_pct : o.burst_enter_pct);
        const double lose = d.bad ? o.burst_loss_pct : o.loss_pct;
        if (lose > 0 && pct(rng) < lose) continue;
        const uint64_t arrived = now_ns();
        uint64_t at = arrived + delay;
        if (o.jitter_ms > 0) at += static_cast<uint64_t>(jitter(rng));
        at = std::max({at, d.last_at, spikes.hold_until(arrived, rng, spike_len, o.spike_every_ms * 1e6)});
        d.last_at = at;
        if (o.reorder_pct > 0 && pct(rng) < o.reorder_pct) at += gap;
        if (at <= now_ns() && dirs[i].held.empty()) {
          (void)::write(dirs[i].to, buf.data(), static_cast<std::size_t>(n));
          continue;
        }
        dirs[i].held.push(Held{at, seq++, std::vector<uint8_t>(buf.begin(), buf.begin() + n)});
      }
    }
  }
  return 0;
}
