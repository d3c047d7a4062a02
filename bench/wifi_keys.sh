#!/usr/bin/env bash
# Keystroke echo on Wi-Fi-like paths: one 8-byte key at a time, 50 ms apart, echoed by the
# far side, over the p2p layer direct and through a relay (a stream, as a session's keys
# travel), beside `ssh -L` and plain TCP (TCP_NODELAY) to an echo server over the same path.
# Two network namespaces joined by quarn-impair; the typist and the relay on one side, the
# echo (and sshd) on the other. Prints p50 / p99 / max round trip in ms per row and column,
# and for the p2p columns how long the relay path carried the direct column's connection and
# how often its path changed. Needs root; skips without.
#
#   bench/wifi_keys.sh [build dir]        (default build/release)
#   SECONDS_PER=60 ROWS="rtt25 wifi wifibad" SEED=1 bench/wifi_keys.sh
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build/release}"
if [ "$(id -u)" != 0 ]; then
  echo "wifi_keys: skipped (needs root for network namespaces)"
  exit 0
fi
for t in quarn-relay tests/quarn-transfer tests/quarn-impair tests/quarn-p2p-probe; do
  [ -x "$build/$t" ] || { echo "wifi_keys: build $build/$t first" >&2; exit 1; }
done
relay_bin="$(realpath "$build/quarn-relay")"
xfer="$(realpath "$build/tests/quarn-transfer")"
impair="$(realpath "$build/tests/quarn-impair")"
probe="$(realpath "$build/tests/quarn-p2p-probe")"
SECONDS_PER="${SECONDS_PER:-60}"
ROWS="${ROWS:-rtt25 wifi wifibad}"
SEED="${SEED:-1}"
sshd_bin="$(command -v sshd || echo /usr/sbin/sshd)"

name=keys
source bench/impaired_pair.sh

set_impairment() {  # quarn-impair options
  start_impairment --seed "$SEED" "$@"
}

ms3() {  # "echo n=.. p50=US p99=US max=US ..." -> "p50 / p99 / max" in ms
  awk '{for (i = 1; i <= NF; i++) {split($i, kv, "="); v[kv[1]] = kv[2]}
        if (!("p50" in v)) {print "-"; exit}
        printf "%.0f / %.0f / %.0f", v["p50"] / 1000, v["p99"] / 1000, v["max"] / 1000}'
}

run_p2p() {  # extra probe options...
  ip netns exec "$nsa" "$relay_bin" --listen "$IP_A" --port 4430 --self-signed -q > "$work/relay.out" 2>/dev/null &
  local relay=$!
  for _ in $(seq 50); do grep -q https "$work/relay.out" 2>/dev/null && break; sleep 0.1; done
  local url; url=$(head -1 "$work/relay.out")
  ip netns exec "$nsb" "$probe" listen --relay "$url" --insecure --echo "$@" > "$work/listen.out" 2>/dev/null &
  local listener=$!
  for _ in $(seq 150); do grep -q '^online ' "$work/listen.out" 2>/dev/null && break; sleep 0.1; done
  local id; id=$(awk '/^online /{print $2}' "$work/listen.out")
  local wait=(--wait-direct 8000)
  [ $# -gt 0 ] && wait=()
  ip netns exec "$nsa" "$probe" dial --relay "$url" --insecure --peer "$id" "$@" "${wait[@]}" \
    --echo-for $((SECONDS_PER * 1000)) 2>/dev/null | grep '^echo ' || echo "-"
  kill "$listener" "$relay" 2>/dev/null || true
  wait "$listener" "$relay" 2>/dev/null || true
}

run_tcp() {  # host port
  ip netns exec "$nsb" "$xfer" tcp-echo 9001 > "$work/echo.out" &
  local echo_pid=$!
  for _ in $(seq 50); do grep -q listening "$work/echo.out" 2>/dev/null && break; sleep 0.05; done
  ip netns exec "$nsa" "$xfer" tcp-keys "$1" "$2" $((SECONDS_PER * 1000)) || echo "-"
  kill "$echo_pid" 2>/dev/null || true
  wait "$echo_pid" 2>/dev/null || true
}

run_ssh() {
  ip netns exec "$nsb" "$sshd_bin" -D -f "$work/sshd_config" -o "ListenAddress=$IP_B" 2>"$work/sshd.err" &
  local sshd=$!
  sleep 0.5
  ip netns exec "$nsa" ssh -N -i "$work/user_key" -p 2222 -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null \
    -o BatchMode=yes -L 127.0.0.1:9000:127.0.0.1:9001 "root@$IP_B" 2>"$work/ssh.err" &
  local ssh=$!
  for _ in $(seq 100); do ip netns exec "$nsa" bash -c 'exec 3<>/dev/tcp/127.0.0.1/9000' 2>/dev/null && break; sleep 0.1; done
  run_tcp 127.0.0.1 9000
  kill "$ssh" "$sshd" 2>/dev/null || true
  wait "$ssh" "$sshd" 2>/dev/null || true
}

echo "Round trip of one key, p50 / p99 / max ms ($SECONDS_PER s per cell, a key every 50 ms):"
echo "| path | direct | relayed | ssh -L | TCP | direct: on the relay, path changes |"
echo "|---|---|---|---|---|---|"
for row in $ROWS; do
  case "$row" in
    rtt25) opts=(--delay 12.5); label="RTT 25 ms" ;;
    wifi) opts=(--delay 5 --jitter 20 --spike 200 --spike-every 5000 --burst-enter 0.3 --burst-leave 25)
      label="Wi-Fi: RTT 10 ms, jitter 20 ms, 200 ms stalls, bursty loss 1.2%" ;;
    wifibad) opts=(--delay 10 --jitter 50 --spike 300 --spike-every 3000 --burst-enter 1 --burst-leave 20)
      label="poor Wi-Fi: RTT 20 ms, jitter 50 ms, 300 ms stalls, bursty loss 4.8%" ;;
    *) echo "unknown row $row" >&2; continue ;;
  esac
  set_impairment "${opts[@]}"
  direct=$(run_p2p)
  relayed=$(run_p2p --relay-only)
  ssh_out=$(run_ssh)
  tcp_out=$(run_tcp "$IP_B" 9001)
  moves=$(echo "$direct" | awk '{for (i = 1; i <= NF; i++) {split($i, kv, "="); v[kv[1]] = kv[2]}
           if ("relay_ms" in v) printf "%.1f s, %d", v["relay_ms"] / 1000, v["switches"]; else print "-"}')
  echo "| $label | $(echo "$direct" | ms3) | $(echo "$relayed" | ms3) | $(echo "$ssh_out" | ms3) | $(echo "$tcp_out" | ms3) | $moves |"
done
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
