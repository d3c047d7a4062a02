# Sourced by the impaired-path benchmarks: two network namespaces joined by quarn-impair, and a
# private sshd for the ssh -L column. The caller sets `impair` (the tool's path) and `name`
# (a short word for temporary names); this sets nsa, nsb, work, tag, IP_A, IP_B and pids, and
# removes everything on exit.
tag="${name:0:1}$$"
nsa="${tag}a"
nsb="${tag}b"
work="$(mktemp -d "/tmp/quarn-$name-XXXXXX")"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  ip netns del "$nsa" 2>/dev/null || true
  ip netns del "$nsb" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

ip netns add "$nsa"
ip netns add "$nsb"
ip -n "$nsa" link set lo up
ip -n "$nsb" link set lo up
IP_A=10.77.0.1
IP_B=10.77.0.2

# The impairment of the current row (restarted per row); its devices move into the namespaces.
impair_pid=""
start_impairment() {  # quarn-impair options
  if [ -n "$impair_pid" ]; then kill "$impair_pid"; wait "$impair_pid" 2>/dev/null || true; fi
  "$impair" --tun-a "${tag}ta" --tun-b "${tag}tb" "$@" > "$work/impair.out" &
  impair_pid=$!
  pids+=("$impair_pid")
  for _ in $(seq 50); do grep -q ready "$work/impair.out" 2>/dev/null && break; sleep 0.1; done
  ip link set "${tag}ta" netns "$nsa"
  ip link set "${tag}tb" netns "$nsb"
  ip -n "$nsa" addr add "$IP_A" peer "$IP_B" dev "${tag}ta"
  ip -n "$nsb" addr add "$IP_B" peer "$IP_A" dev "${tag}tb"
  ip -n "$nsa" link set "${tag}ta" up
  ip -n "$nsb" link set "${tag}tb" up
}

# A private sshd on the receiving side, reached with a throw-away key.
ssh-keygen -q -t ed25519 -N '' -f "$work/host_key"
ssh-keygen -q -t ed25519 -N '' -f "$work/user_key"
mkdir -p "$work/ssh" /run/sshd
cp "$work/user_key.pub" "$work/ssh/authorized_keys"
cat > "$work/sshd_config" <<CONF
Port 2222
HostKey $work/host_key
AuthorizedKeysFile $work/ssh/authorized_keys
PermitRootLogin prohibit-password
PasswordAuthentication no
StrictModes no
AllowTcpForwarding yes
PidFile $work/sshd.pid
CONF
