#!/usr/bin/env bash
# Rewrites cmake/quarnd.order, the sections gold lays out together in the daemon's code: those
# of every function quarnd runs in the memory benchmark (start, a client's attach, sessions
# spawned and left idle), then its large read-only tables. The daemon runs under callgrind for
# that; each function that ran is then looked up in the link map of build/release/quarnd. Run
# it after a release build when the daemon's idle memory has grown, then rebuild. Needs
# valgrind and python3.
set -euo pipefail
cd "$(dirname "$0")/.."
build="$PWD/build/release"
[ -x "$build/quarnd" ] && [ -f "$build/quarnd.map" ] && [ -x "$build/bench/sessions_bench" ] || {
  echo "order_functions: build the release tree first (scripts/build.sh release)" >&2
  exit 1
}
command -v valgrind >/dev/null || { echo "order_functions: valgrind is needed" >&2; exit 1; }

out=$(mktemp -d)
mv "$build/quarnd" "$build/quarnd.real"
restore() {
  mv -f "$build/quarnd.real" "$build/quarnd"
  rm -rf "$out"
}
trap restore EXIT
# The benchmark starts the daemon from this path.
cat >"$build/quarnd" <<EOF
#!/bin/sh
exec valgrind --tool=callgrind --dump-instr=no --demangle=no --callgrind-out-file=$out/cg.%p \
  "$build/quarnd.real" "\$@" 2>/dev/null
EOF
chmod +x "$build/quarnd"

# Under callgrind the sessions start too slowly for the benchmark, which then gives up: the
# functions they ran are counted all the same. It kills the daemon with SIGKILL, so the counts
# are dumped every second until then.
"$build/bench/sessions_bench" --benchmark_filter=MemoryPerIdle >/dev/null 2>&1 &
bench=$!
while kill -0 "$bench" 2>/dev/null; do
  sleep 1
  for pid in $(pgrep -P "$bench" -f quarnd.real || true); do
    timeout 10 callgrind_control -d "$pid" >/dev/null 2>&1 || true
  done
done

python3 - "$out" "$build/quarnd.map" "$build/quarnd.real" >cmake/quarnd.order <<'EOF'
import bisect, glob, re, subprocess, sys

out, map_path, binary = sys.argv[1:4]
# Functions of quarnd with a cost in any dump; names and objects are compressed to "(id)".
ran = set()
for path in glob.glob(out + "/cg.*"):
    objects, names, obj = {}, {}, None
    for line in open(path, errors="replace"):
        m = re.match(r"^(c?ob|c?fn)=(?:\((\d+)\))?\s*(.*)$", line.rstrip("\n"))
        if not m:
            continue
        kind, ident, name = m.groups()
        table = objects if kind.endswith("ob") else names
        if ident:
            if name:
                table[ident] = name
            name = table.get(ident, "")
        if kind == "ob":
            obj = name
        elif kind == "fn" and obj and obj.endswith("/quarnd.real"):
            ran.add(name)

lines = open(map_path, errors="replace").read().split("\n")


def input_sections(prefix):
    """(address, size, name) of the placed input sections whose names start with prefix, from
    the map gold wrote; a long name puts its address and size on the next line."""
    found = []
    for i, line in enumerate(lines):
        m = re.match(r"^ (" + re.escape(prefix) + r"\S*)(?:\s+(0x[0-9a-f]+)\s+(0x[0-9a-f]+))?", line)
        if not m:
            continue
        name, addr, size = m.groups()
        if not addr and i + 1 < len(lines):
            m2 = re.match(r"^\s+(0x[0-9a-f]+)\s+(0x[0-9a-f]+)\s", lines[i + 1])
            if m2:
                addr, size = m2.groups()
        if addr and int(addr, 16) > 0:
            found.append((int(addr, 16), int(size, 16), name))
    return found


# Input sections of .text with their final addresses.
sections = sorted(input_sections(".text"))
starts = [s[0] for s in sections]

chosen = {}
symbols = subprocess.run(["nm", binary], capture_output=True, text=True, check=True).stdout
for line in symbols.splitlines():
    parts = line.split()
    if len(parts) != 3 or parts[2] not in ran:
        continue
    addr = int(parts[0], 16)
    k = bisect.bisect_right(starts, addr) - 1
    # A plain .text (an archive built without function sections) names no one function:
    # listing it would move the code of every such member.
    if k >= 0 and addr < sections[k][0] + sections[k][1] and sections[k][2] != ".text":
        chosen[sections[k][2]] = sections[k][0]
for name, _ in sorted(chosen.items(), key=lambda kv: kv[1]):
    print(name)

# Then the large read-only tables (number formatting, Unicode): gold puts the listed sections
# after the others of their output section, so the pages of those the start never reads stay
# out of the windows the kernel maps around the small constants it does read.
tables = []
for _, size, name in input_sections(".rodata."):
    if size >= 4096 and not name.startswith((".rodata.str", ".rodata.cst")) and name not in tables:
        tables.append(name)
for name in tables:
    print(name)
EOF
echo "order_functions: $(wc -l <cmake/quarnd.order) sections in cmake/quarnd.order" >&2
