#!/usr/bin/env bash
# "ping"/"pong" round trips per second with 50 authenticated TLS 1.3 clients:
# our LAN server against a Node.js `ws` server that answers the same way.
# Usage: bench/lan_pingpong.sh [release build folder] [seconds]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
seconds=${2:-5}
bench=$build/bench/LanServerBench
clients=50
[[ -x $bench ]] || { echo "missing $bench (build the release preset)"; exit 1; }
command -v node >/dev/null || { echo "node is not installed; skipping"; exit 0; }

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

if [[ ! -d bench/node/node_modules/ws ]]; then
  (cd bench/node && npm install --no-audit --no-fund --silent)
fi

# Server and load client on separate cores when there are enough of them.
cpus=$(nproc)
server_cpus="" client_cpus=""
if command -v taskset >/dev/null && (( cpus >= 8 )); then
  server_cpus="taskset -c 0-3"
  client_cpus="taskset -c 4-$((cpus - 1))"
fi

wait_port() {
  for _ in $(seq 1 200); do
    [[ -s $1 ]] && { head -n1 "$1"; return 0; }
    sleep 0.05
  done
  echo "server did not start" >&2
  return 1
}

openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/key.pem" -out "$work/cert.pem" -days 1 \
  -subj "/CN=localhost" 2>/dev/null

$server_cpus node bench/node/ws-echo-server.js "$work/key.pem" "$work/cert.pem" >"$work/node.port" &
pids+=($!)
$server_cpus "$bench" serve "$work/tls" 1 >"$work/ours.port" &
pids+=($!)
node_port=$(wait_port "$work/node.port")
ours_port=$(wait_port "$work/ours.port")

# Alternating rounds: the machine is shared, so each round pairs a node run
# with one of ours right after it, and the ratio of each pair is taken (the
# best of each side may come from different rounds). Each round also notes
# the server's CPU time, since a load client that cannot keep a server busy
# caps both rates alike.
rate_of() { sed -E 's/.*roundtrips_per_s=([0-9.]+).*/\1/' <<<"$1"; }
cpu_ticks() { awk '{ print $14, $15 }' "/proc/$1/stat"; }  # user, system
ticks_per_s=$(getconf CLK_TCK)
# The kernel's share (the loopback TCP send and receive) is much the same
# for both servers and bounds their ratio; it is printed apart.
round_on() {  # pid port -> result line with the server's CPU use
  local before after line
  before=$(cpu_ticks "$1")
  line=$($client_cpus "$bench" load "$2" $clients "$seconds")
  after=$(cpu_ticks "$1")
  awk -v l="$line" -v b="$before" -v a="$after" -v hz="$ticks_per_s" -v s="$seconds" \
    'BEGIN { r = l; sub(/.*roundtrips_per_s=/, "", r); sub(/ .*/, "", r);
             split(b, x, " "); split(a, y, " "); user = (y[1] - x[1]) / hz; sys = (y[2] - x[2]) / hz;
             cpu = user + sys; n = r * s;
             printf "%s server_cpu_s=%.2f roundtrips_per_cpu_s=%.0f user_us_per_roundtrip=%.1f system_us_per_roundtrip=%.1f\n",
                    l, cpu, (cpu > 0 ? n / cpu : 0), (n > 0 ? user * 1e6 / n : 0), (n > 0 ? sys * 1e6 / n : 0) }'
}
node_pid=${pids[0]} ours_pid=${pids[1]}
rounds=${BEXIL_ROUNDS:-5}
field() { sed -E "s/.*$1=([0-9.]+).*/\1/" <<<"$2"; }
rate_ratios=() cpu_ratios=() p99s=()
for round in $(seq 1 "$rounds"); do
  node_line=$(round_on "$node_pid" "$node_port")
  echo "round $round node ws: $node_line"
  ours_line=$(round_on "$ours_pid" "$ours_port")
  echo "round $round bexil:   $ours_line"
  rate_ratios+=("$(awk -v a="$(field roundtrips_per_s "$ours_line")" -v b="$(field roundtrips_per_s "$node_line")" \
    'BEGIN { printf "%.3f", (b > 0 ? a / b : 0) }')")
  cpu_ratios+=("$(awk -v a="$(field roundtrips_per_cpu_s "$ours_line")" -v b="$(field roundtrips_per_cpu_s "$node_line")" \
    'BEGIN { printf "%.3f", (b > 0 ? a / b : 0) }')")
  p99s+=("$(field p99_us "$ours_line")")
done

# "median min max" of the arguments.
spread() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END {
  m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; printf "%.2f %.2f %.2f", m, v[1], v[NR] }'; }
read -r ratio rmin rmax <<<"$(spread "${rate_ratios[@]}")"
read -r cpu_ratio cmin cmax <<<"$(spread "${cpu_ratios[@]}")"
read -r ours_p99 _ pmax <<<"$(spread "${p99s[@]}")"
echo "machine load (1, 5, 15 min): $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
echo "per-round ratio:       median ${ratio}x node, range ${rmin}-${rmax}x over $rounds rounds (target >= 2)"
echo "per server CPU second: median ${cpu_ratio}x node, range ${cmin}-${cmax}x"
echo "bexil p99:             median ${ours_p99} us, max ${pmax} us (target <= 1000)"
awk -v r="$ratio" -v p="$ours_p99" 'BEGIN { exit !(r >= 2 && p <= 1000) }' && echo "PASS" || { echo "FAIL"; exit 1; }
