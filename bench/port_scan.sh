#!/usr/bin/env bash
# The listening-port scan beside `ss -ltnpH` with about 300 processes on the
# machine, as wall time and as CPU time per run (the CPU figure holds up on a
# busy machine where wall time does not): the socket-table read the daemon
# does (as a program of its own, so both pay one process start), and the
# lsof passes it falls back to.
# Usage: bench/port_scan.sh [build folder] [runs]
set -euo pipefail
build=${1:-build/release}
runs=${2:-20}
probe=$build/bexil-port-scan-probe
[[ -x $probe ]] || { echo "missing $probe: build the tree first"; exit 1; }
lsof=/usr/bin/lsof
[[ -x $lsof ]] || { echo "missing $lsof"; exit 1; }
command -v ss >/dev/null || { echo "ss is not installed"; exit 1; }

pids=()
cleanup() { for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done; }
trap cleanup EXIT
# One listener of our own, so the second pass has a process to look at.
python3 -m http.server 0 --bind 127.0.0.1 >/dev/null 2>&1 &
pids+=($!)
sleep 0.5
running=$(ls /proc | grep -c '^[0-9]')
for ((i = running; i < 300; i++)); do sleep 600 & pids+=($!); done
echo "processes: $(ls /proc | grep -c '^[0-9]'), runs: $runs"

measure() {
  local label=$1
  shift
  local times
  times=$(mktemp)
  local start
  start=$(date +%s%N)
  # lsof exits 1 when it finds nothing; the time is what counts here.
  for ((i = 0; i < runs; i++)); do /usr/bin/time -a -o "$times" -f "%U %S" "$@" >/dev/null 2>&1 || true; done
  local wall=$(( ($(date +%s%N) - start) / runs / 1000000 ))
  awk -v label="$label" -v wall="$wall" -v runs="$runs" \
    '{cpu += $1 + $2} END {printf "%-28s %5d ms wall %7.1f ms cpu\n", label, wall, cpu * 1000 / runs}' "$times" |
    tee -a "$summary"
  rm -f "$times"
}
summary=$(mktemp)

# Ours and ss from the same run, one after the other, then their ratio.
measure "socket table (ours)" "$probe"
measure "ss -ltnpH" ss -ltnpH
awk '/^socket table/ {ours = $(NF-2)} /^ss -ltnpH/ {ss = $(NF-2)}
     END {if (ss > 0) printf "ours / ss (cpu)              %5.2fx (target: 1.00x or less)\n", ours / ss}' "$summary"

# The scanner's two passes: the listeners, then their working folders.
listeners=$( ($lsof -iTCP -sTCP:LISTEN -P -n -F pcn 2>/dev/null || true) | sed -n 's/^p//p' | sort -u | paste -sd, -)
measure "lsof listeners" $lsof -iTCP -sTCP:LISTEN -P -n -F pcn
if [[ -n $listeners ]]; then
  measure "lsof working folders" $lsof -b -w -a -d cwd -F pn -p "$listeners"
  # Without -b lsof stats the mount points in a helper child that first
  # closes every descriptor up to its soft limit.
  measure "  the same without -b" $lsof -a -d cwd -F pn -p "$listeners"
fi
# The daemon lifts its own soft descriptor limit to the hard one, which its
# children inherit.
hard=$(ulimit -Hn)
echo "descriptor limit: soft $(ulimit -Sn), hard $hard"
if [[ -n $listeners ]]; then
  (ulimit -Sn "$hard" 2>/dev/null && measure "working folders, soft=hard" $lsof -b -w -a -d cwd -F pn -p "$listeners")
  (ulimit -Sn "$hard" 2>/dev/null && measure "  without -b, soft=hard" $lsof -a -d cwd -F pn -p "$listeners")
fi
rm -f "$summary"
