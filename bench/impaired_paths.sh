#!/usr/bin/env bash
# One-stream throughput on impaired paths: the p2p layer direct and through a relay,
# beside `ssh -L` and plain TCP over the same path. Two network namespaces joined by
# quarn-impair (user-space delay, loss and reordering in both directions); the sender and
# the relay sit on one side, the receiver (and sshd) on the other. Needs root; skips
# without. Prints a markdown table of MB/s (median of REPEAT runs) and one of CPU seconds per
# GB moved on every row (all processes of the transfer: sender, receiver, the relay, ssh and
# sshd's session processes; counted while the data moves, set-up excluded for every column).
# A third table, for context only, gives quarn-impair's own CPU per GB in each column: the
# kernel's receive work for packets it writes into a namespace (for TCP also acknowledgements
# and reassembly) runs in its context, so neither column's figure includes it.
#
#   bench/impaired_paths.sh [build dir]        (default build/release)
#   CC=bbr (congestion controller of the p2p runs; default: the layer's), COLS="direct relay"
#   REPEAT=3 MB_LOOP=256 MB_IMPAIRED=32 ROWS="loopback rtt25 rtt55 loss1 rtt25loss1 wifi wifibad" bench/impaired_paths.sh
# The Wi-Fi-like rows: wifi (RTT 10 ms plus 0-20 ms of order-keeping
# jitter each way, a 200 ms stall of both directions every 5 s on average, bursty loss of about
# 1.2% in bursts of 4 packets on average) and wifibad (RTT 20 ms plus 0-50 ms jitter, 300 ms
# stalls every 3 s, bursty loss of about 4.8% in bursts of 5).
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build/release}"
if [ "$(id -u)" != 0 ]; then
  echo "impaired_paths: skipped (needs root for network namespaces)"
  exit 0
fi
for t in quarn-relay tests/quarn-transfer tests/quarn-impair; do
  [ -x "$build/$t" ] || { echo "impaired_paths: build $build/$t first" >&2; exit 1; }
done
relay_bin="$build/quarn-relay"
xfer="$(realpath "$build/tests/quarn-transfer")"
impair="$(realpath "$build/tests/quarn-impair")"
REPEAT="${REPEAT:-3}"
MB_LOOP="${MB_LOOP:-256}"
MB_IMPAIRED="${MB_IMPAIRED:-32}"
ROWS="${ROWS:-loopback rtt25 rtt55 loss1 rtt25loss1 wifi wifibad}"
sshd_bin="$(command -v sshd || echo /usr/sbin/sshd)"

name=impaired
source bench/impaired_pair.sh

set_impairment() {  # delay_ms_one_way loss_pct [more quarn-impair options]
  start_impairment --delay "$1" --loss "$2" "${@:3}"
}

cpu_of() {  # total CPU seconds of the given pids (live ones)
  local total=0 t
  for p in "$@"; do
    if [ -r "/proc/$p/stat" ]; then
      t=$(awk '{print $14+$15}' "/proc/$p/stat")
      total=$((total + t))
    fi
  done
  echo "scale=3; $total / $(getconf CLK_TCK)" | bc
}

tree_pids() {  # the pid and all its descendants (sshd serves each connection in child processes)
  local p
  for p in "$@"; do
    echo "$p"
    tree_pids $(pgrep -P "$p" || true)
  done
}

median() { sort -g | awk '{a[NR]=$1} END {if (NR==0) print "-"; else print a[int((NR+1)/2)]}'; }

# One transfer over the p2p layer; prints "MBPS CPU".
run_p2p() {  # ns_send ns_recv relay_host mb mode(direct|relay)
  local ns_s="$1" ns_r="$2" host="$3" mb="$4" mode="$5" extra=() wait=()
  [ "$mode" = relay ] && extra=(--relay-only)
  [ -n "${CC:-}" ] && extra+=(--cc "$CC")
  [ "$mode" = direct ] && wait=(--wait-direct 8000)
  ip netns exec "$ns_s" "$relay_bin" --listen "$host" --port 4430 --self-signed -q > "$work/relay.out" 2>/dev/null &
  local relay=$!
  for _ in $(seq 50); do grep -q https "$work/relay.out" 2>/dev/null && break; sleep 0.1; done
  local url; url=$(head -1 "$work/relay.out")
  ip netns exec "$ns_r" "$xfer" p2p-sink --relay "$url" "${extra[@]}" > "$work/sink.out" 2>"$work/sink.err" &
  local sink=$!
  for _ in $(seq 100); do grep -q '^id ' "$work/sink.out" 2>/dev/null && break; sleep 0.1; done
  local id; id=$(awk '/^id /{print $2}' "$work/sink.out")
  local c0 i0; c0=$(cpu_of "$relay"); i0=$(cpu_of $impair_pid)
  ip netns exec "$ns_s" "$xfer" p2p-send --relay "$url" --peer "$id" --bytes $((mb * 1000000)) "${extra[@]}" "${wait[@]}" \
    > "$work/send.out" 2>"$work/send.err" || true
  wait "$sink" || true
  local c1 i1; c1=$(cpu_of "$relay"); i1=$(cpu_of $impair_pid)
  kill "$relay"; wait "$relay" 2>/dev/null || true
  check_and_print "$c0" "$c1" "$i0" "$i1"
  if [ "$mode" = direct ] && ! grep -q "path direct" "$work/send.err"; then echo "  (direct path not found; ran on the relay)" >&2; fi
}

run_tcp() {  # ns_send ns_recv host port mb [extra pids for cpu]
  local ns_s="$1" ns_r="$2" host="$3" port="$4" mb="$5"; shift 5
  ip netns exec "$ns_r" "$xfer" tcp-sink 9001 > "$work/sink.out" &
  local sink=$!
  for _ in $(seq 50); do grep -q listening "$work/sink.out" 2>/dev/null && break; sleep 0.05; done
  local c0 i0; c0=$(cpu_of "$@"); i0=$(cpu_of $impair_pid)
  ip netns exec "$ns_s" "$xfer" tcp-send "$host" "$port" $((mb * 1000000)) > "$work/send.out" || true
  wait "$sink" || true
  local c1 i1; c1=$(cpu_of "$@"); i1=$(cpu_of $impair_pid)
  check_and_print "$c0" "$c1" "$i0" "$i1"
}

check_and_print() {  # cpu of helpers before, after; quarn-impair's before, after
  local sent recv
  sent=$(awk '/^sent /{print $3}' "$work/send.out")
  recv=$(awk '/^recv /{print $5}' "$work/sink.out")
  if [ -z "$recv" ] || [ "$sent" != "$recv" ]; then echo "- - -"; echo "  transfer failed or corrupted" >&2; return; fi
  local mbps bytes cpu
  mbps=$(awk '/^recv /{print $4}' "$work/sink.out")
  bytes=$(awk '/^recv /{print $2}' "$work/sink.out")
  cpu=$(echo "$(awk '/^sent /{print $4}' "$work/send.out") + $(awk '/^recv /{print $6}' "$work/sink.out") + $2 - $1" | bc)
  echo "$mbps $(echo "scale=2; $cpu * 1000000000 / $bytes" | bc) $(echo "scale=2; ($4 - $3) * 1000000000 / $bytes" | bc)"
}

start_ssh() {  # ns_send ns_recv sshd_host
  ip netns exec "$2" "$sshd_bin" -D -f "$work/sshd_config" -o "ListenAddress=$3" 2>"$work/sshd.err" &
  sshd_pid=$!
  pids+=("$sshd_pid")
  sleep 0.5
  ip netns exec "$1" ssh -N -i "$work/user_key" -p 2222 -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null \
    -o BatchMode=yes -L 127.0.0.1:9000:127.0.0.1:9001 "root@$3" 2>"$work/ssh.err" &
  ssh_pid=$!
  pids+=("$ssh_pid")
  for _ in $(seq 50); do ip netns exec "$1" bash -c 'exec 3<>/dev/tcp/127.0.0.1/9000' 2>/dev/null && break; sleep 0.1; done
}
stop_ssh() {
  kill "$ssh_pid" "$sshd_pid" 2>/dev/null || true
  wait "$ssh_pid" "$sshd_pid" 2>/dev/null || true
}

echo "| path | direct | relayed | ssh -L | TCP |"
echo "|---|---|---|---|---|"
cpu_table=""
impair_table=""
for row in $ROWS; do
  more=()
  case "$row" in
    loopback) delay=0; loss=0; label="loopback" ;;
    rtt25) delay=12.5; loss=0; label="RTT 25 ms" ;;
    rtt55) delay=27.5; loss=0; label="RTT 55 ms" ;;
    loss1) delay=0; loss=1; label="loss 1%" ;;
    rtt25loss1) delay=12.5; loss=1; label="RTT 25 ms + loss 1%" ;;
    wifi) delay=5; loss=0; label="Wi-Fi: RTT 10 ms, jitter 20 ms, 200 ms stalls, bursty loss 1.2%"
      more=(--jitter 20 --spike 200 --spike-every 5000 --burst-enter 0.3 --burst-leave 25) ;;
    wifibad) delay=10; loss=0; label="poor Wi-Fi: RTT 20 ms, jitter 50 ms, 300 ms stalls, bursty loss 4.8%"
      more=(--jitter 50 --spike 300 --spike-every 3000 --burst-enter 1 --burst-leave 20) ;;
    *) echo "unknown row $row" >&2; continue ;;
  esac
  if [ "$row" = loopback ]; then
    ns_s="$nsa"; ns_r="$nsa"; relay_host=127.0.0.1; dst=127.0.0.1; mb="$MB_LOOP"
  else
    set_impairment "$delay" "$loss" "${more[@]}"
    ns_s="$nsa"; ns_r="$nsb"; relay_host="$IP_A"; dst="$IP_B"; mb="$MB_IMPAIRED"
  fi
  declare -A res=() cpu=() imp=()
  for col in direct relay ssh tcp; do
    if [[ " ${COLS:-direct relay ssh tcp} " != *" $col "* ]]; then res[$col]="-"; cpu[$col]="-"; imp[$col]="-"; continue; fi
    : > "$work/col"
    : > "$work/cpu"
    : > "$work/imp"
    if [ "$col" = ssh ]; then start_ssh "$ns_s" "$ns_r" "$dst"; fi
    for _ in $(seq "$REPEAT"); do
      case "$col" in
        direct|relay) out=$(run_p2p "$ns_s" "$ns_r" "$relay_host" "$mb" "$col") ;;
        ssh) out=$(run_tcp "$ns_s" "$ns_r" 127.0.0.1 9000 "$mb" $(tree_pids "$ssh_pid" "$sshd_pid")) ;;
        tcp) out=$(run_tcp "$ns_s" "$ns_r" "$dst" 9001 "$mb") ;;
      esac
      echo "$out" | awk '{print $1}' >> "$work/col"
      echo "$out" | awk '{print $2}' >> "$work/cpu"
      echo "$out" | awk '{print $3}' >> "$work/imp"
    done
    if [ "$col" = ssh ]; then stop_ssh; fi
    res[$col]=$(grep -v -- - "$work/col" | median)
    cpu[$col]=$(grep -v -- - "$work/cpu" | median)
    imp[$col]=$(grep -v -- - "$work/imp" | median)
  done
  echo "| $label | ${res[direct]} | ${res[relay]} | ${res[ssh]} | ${res[tcp]} |"
  cpu_table+="| $label | ${cpu[direct]} | ${cpu[relay]} | ${cpu[ssh]} | ${cpu[tcp]} |"$'\n'
  [ "$row" != loopback ] && impair_table+="| $label | ${imp[direct]} | ${imp[relay]} | ${imp[ssh]} | ${imp[tcp]} |"$'\n'
done
echo
echo "CPU s per GB moved:"
echo "| path | direct | relayed | ssh -L | TCP |"
echo "|---|---|---|---|---|"
printf '%s' "$cpu_table"
if [ -n "$impair_table" ]; then
  echo
  echo "quarn-impair's CPU s per GB moved (context only; in neither column above):"
  echo "| path | direct | relayed | ssh -L | TCP |"
  echo "|---|---|---|---|---|"
  printf '%s' "$impair_table"
fi
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
