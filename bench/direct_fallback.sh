#!/usr/bin/env bash
# How long a connection waits when its direct path dies: two endpoints on separate hosts
# (network namespaces joined by a router that also runs the relay) go direct, a request
# loop runs (8-byte echoes every 50 ms), and the router starts dropping UDP between them at
# a random moment. The connection must fall back to the relay once the path has been
# silent for the silence limit (probes every 4 s, silent 15 s). Prints, over RUNS runs, the
# longest stalled request and the time from the cut to the first answer over the relay:
# min / median / max in seconds. Needs root; skips without.
#
#   bench/direct_fallback.sh [build dir]        (default build/release)
#   RUNS=8 bench/direct_fallback.sh
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build/release}"
if [ "$(id -u)" != 0 ]; then
  echo "direct_fallback: skipped (needs root for network namespaces)"
  exit 0
fi
for t in quarn-relay tests/quarn-p2p-probe; do
  [ -x "$build/$t" ] || { echo "direct_fallback: build $build/$t first" >&2; exit 1; }
done
relay_bin="$(realpath "$build/quarn-relay")"
probe="$(realpath "$build/tests/quarn-p2p-probe")"
RUNS="${RUNS:-8}"

tag="qf$$"
r="${tag}r"
work="$(mktemp -d /tmp/quarn-fallback-XXXXXX)"
pids=()
made=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  for n in "${made[@]}"; do ip netns del "$n" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# The router r (relay on 10.9.0.1) and hosts a (10.9.1.2) and b (10.9.2.2) behind it.
ip netns add "$r"; made+=("$r")
ip -n "$r" link set lo up
ip -n "$r" addr add 10.9.0.1/32 dev lo
ip netns exec "$r" sysctl -qw net.ipv4.ip_forward=1
i=0
for h in a b; do
  i=$((i + 1))
  ip netns add "$tag$h"; made+=("$tag$h")
  ip -n "$tag$h" link set lo up
  ip link add "h$i" netns "$r" type veth peer name wan netns "$tag$h"
  ip -n "$r" addr add "10.9.$i.1/24" dev "h$i"
  ip -n "$r" link set "h$i" up
  ip -n "$tag$h" addr add "10.9.$i.2/24" dev wan
  ip -n "$tag$h" link set wan up
  ip -n "$tag$h" route add default via "10.9.$i.1"
done

ip netns exec "$r" "$relay_bin" --listen 10.9.0.1 --port 0 --self-signed -q > "$work/relay.out" 2>/dev/null &
pids+=($!)
for _ in $(seq 50); do grep -q https "$work/relay.out" 2>/dev/null && break; sleep 0.1; done
url=$(head -1 "$work/relay.out")

wait_for() {  # file pattern seconds
  local n=$(( $3 * 50 ))
  for _ in $(seq "$n"); do grep -q "$2" "$1" 2>/dev/null && return 0; sleep 0.02; done
  return 1
}
now() { date +%s.%N; }
stats() { sort -g | awk '{a[NR]=$1} END {if (NR==0) {print "-"; exit} printf "%.1f / %.1f / %.1f s (%d runs)\n", a[1], (NR%2 ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2), a[NR], NR}'; }

: > "$work/stall"
: > "$work/recover"
for run in $(seq "$RUNS"); do
  ip netns exec "${tag}b" "$probe" listen --relay "$url" --insecure --echo > "$work/listen.out" 2>/dev/null &
  listener=$!
  pids+=("$listener")
  wait_for "$work/listen.out" '^online ' 15 || { echo "run $run: listener not online" >&2; continue; }
  id=$(awk '/^online /{print $2}' "$work/listen.out")
  ip netns exec "${tag}a" "$probe" dial --relay "$url" --insecure --peer "$id" --wait-direct 8000 \
    --until-relay 60000 > "$work/dial.out" 2>/dev/null &
  dialer=$!
  pids+=("$dialer")
  if ! wait_for "$work/dial.out" '^path ' 15 || ! grep -q '^path direct' "$work/dial.out"; then
    echo "run $run: no direct path" >&2
  else
    # A random moment in the probes' 4 s cycle.
    sleep "$(awk -v s="$RANDOM" 'BEGIN {srand(s); printf "%.2f", 1 + 4 * rand()}')"
    ip netns exec "$r" nft add table ip cut
    ip netns exec "$r" nft 'add chain ip cut dropped { type filter hook forward priority 0 ; }'
    ip netns exec "$r" nft add rule ip cut dropped meta l4proto udp drop
    t0=$(now)
    if wait_for "$work/dial.out" '^fallback' 70; then
      t1=$(now)
      line=$(grep '^fallback' "$work/dial.out")
      echo "run $run: $line (cut to answer $(echo "$t1 - $t0" | bc | cut -c1-6) s)"
      echo "$line" | sed -n 's/.*stall=\([0-9]*\).*/\1/p' | awk '{print $1 / 1000}' >> "$work/stall"
      echo "$t1 - $t0" | bc >> "$work/recover"
    else
      echo "run $run: no fallback within 70 s" >&2
    fi
    ip netns exec "$r" nft delete table ip cut
  fi
  kill "$dialer" "$listener" 2>/dev/null || true
  wait "$dialer" "$listener" 2>/dev/null || true
done
echo "longest stalled request: $(stats < "$work/stall")"
echo "cut to the first answer over the relay: $(stats < "$work/recover")"
