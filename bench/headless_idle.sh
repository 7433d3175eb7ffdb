#!/usr/bin/env bash
# `bexil --headless` against the stand-in backend and relay on loopback: how
# soon its LAN port accepts connections after the start, and what the idle
# daemon costs in memory and CPU.
# Usage: bench/headless_idle.sh [release build folder]
#   BEXIL_IDLE_SECONDS  length of the idle CPU window (default 60)
#   BEXIL_START_RUNS    timed starts (default 20)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
idle_seconds=${BEXIL_IDLE_SECONDS:-60}
runs=${BEXIL_START_RUNS:-20}
standin=$build/bexil-standin
program=$build/Bexil.app/bexil
start_target_ms=100 rss_target_kb=$((30 * 1024)) cpu_target_pct=1
for f in "$standin" "$program"; do
  [[ -x $f ]] || { echo "missing $f (build the release preset)"; exit 1; }
done

work=$(mktemp -d)
standin_pid="" daemon=""
cleanup() {
  for pid in $daemon $standin_pid; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Waits up to $3 seconds for a line matching $2 in file $1 and prints it.
wait_line() {
  local deadline=$((SECONDS + $3)) line
  while ((SECONDS < deadline)); do
    if line=$(grep -m1 -E "$2" "$1" 2>/dev/null); then
      echo "$line"
      return 0
    fi
    sleep 0.02
  done
  return 1
}

# Connects to 127.0.0.1:$1 without forking; true when something accepts.
accepts() { { : 3<>"/dev/tcp/127.0.0.1/$1"; } 2>/dev/null; }

# A port nobody holds on IPv4 or IPv6 right now.
free_port() {
  python3 - <<'EOF'
import socket
for _ in range(100):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("0.0.0.0", 0))
        port = s.getsockname()[1]
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s6:
            s6.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
            s6.bind(("::", port))
    except OSError as e:
        if e.errno != 97:  # no IPv6 at all is fine
            continue
    print(port)
    break
EOF
}

now_us() { echo "${EPOCHREALTIME/./}"; }

# Pauses without forking, so the poll costs the daemon next to nothing and a
# signal ends the wait at once: a read with a timeout on a pipe that never
# carries data.
exec {nap_fd}<> <(:)
nap() { read -r -t 0.001 -u "$nap_fd" _ || true; }

"$standin" --backend-port 0 --relay-port 0 --state "$work/standin.json" >"$work/standin.out" 2>"$work/standin.err" &
standin_pid=$!
backend_port=$(wait_line "$work/standin.out" '^backend listening' 10 | sed -E 's/.*:([0-9]+)$/\1/') ||
  { echo "stand-in did not start"; cat "$work/standin.err"; exit 1; }
relay_port=$(wait_line "$work/standin.out" '^relay listening' 10 | sed -E 's/.*:([0-9]+)$/\1/') ||
  { echo "stand-in relay did not start"; cat "$work/standin.err"; exit 1; }

# A bundle of its own: the program reads its backend from the Info.plist
# beside the executable.
mkdir -p "$work/Bexil.app"
cp "$program" "$work/Bexil.app/bexil"
cat >"$work/Bexil.app/Info.plist" <<EOF
<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>CFBundleIdentifier</key>
	<string>com.bexil.macos</string>
	<key>CFBundleName</key>
	<string>Bexil</string>
	<key>BEXIL_SUPABASE_URL</key>
	<string>http://127.0.0.1:$backend_port</string>
	<key>BEXIL_SUPABASE_ANON_KEY</key>
	<string>standin-anon-key</string>
	<key>BEXIL_RELAY_URL</key>
	<string>ws://127.0.0.1:$relay_port/ws</string>
</dict>
</plist>
EOF
bexil=$work/Bexil.app/bexil

export HOME=$work/home
export XDG_DATA_HOME=$HOME/.local/share XDG_CONFIG_HOME=$HOME/.config XDG_RUNTIME_DIR=$work/run
mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"

printf 'bench-password\n' | "$bexil" sign-up --email bench@example.com >"$work/signup.out" 2>&1 ||
  { echo "sign-up failed"; cat "$work/signup.out"; exit 1; }

lan_port=$(free_port)
# No private IPv4 is needed: the daemon registers the address it is given.
daemon_args=(--headless --lan-port "$lan_port" --lan-address 192.168.77.7)

# Starts the daemon in the background; sets $daemon and the out/err files.
launch() {
  out=$work/daemon-$1.out err=$work/daemon-$1.err
  "$bexil" "${daemon_args[@]}" >"$out" 2>"$err" &
  daemon=$!
}

# Stops the daemon and waits for it to go, so the next one is not refused
# as a second instance.
finish() {
  kill -TERM "$daemon" 2>/dev/null || true
  wait "$daemon" 2>/dev/null || true
  daemon=""
}

fail_run() {
  echo "$1"
  echo "--- stdout"; cat "$out"; echo "--- stderr"; tail -n 30 "$err"
  exit 1
}

# One timed start into $elapsed_us: microseconds from the launch to the first
# accepted connection, polled on the port chosen above so the printed line
# plays no part. Each start runs to its end before the stop, as a real one
# would.
timed_start() {
  local t0 t1
  t0=${EPOCHREALTIME/./}
  launch "$1"
  until accepts "$lan_port"; do
    kill -0 "$daemon" 2>/dev/null || fail_run "the daemon ended before listening"
    ((${EPOCHREALTIME/./} - t0 < 10000000)) || fail_run "port $lan_port not accepting after 10 s"
    nap
  done
  t1=${EPOCHREALTIME/./}
  wait_line "$out" '^Running' 20 >/dev/null || fail_run "the daemon did not finish starting"
  grep -q "^LAN port: $lan_port\$" "$out" || fail_run "the daemon listens elsewhere"
  finish
  elapsed_us=$((t1 - t0))
}

ms() { awk -v us="$1" 'BEGIN { printf "%.1f", us / 1000 }'; }

# The first start makes the TLS identity and the machine row; the timed
# ones after it find both, as every later start does.
timed_start first
first_us=$elapsed_us
times=()
for i in $(seq 1 "$runs"); do
  timed_start "$i"
  times+=("$elapsed_us")
done
mapfile -t sorted < <(printf '%s\n' "${times[@]}" | sort -n)
n=${#sorted[@]}
if ((n % 2)); then
  median_us=${sorted[n / 2]}
else
  median_us=$(((sorted[n / 2 - 1] + sorted[n / 2]) / 2))
fi
max_us=${sorted[n - 1]}

# The idle daemon: started, registered, on the relay, no client.
launch idle
wait_line "$out" '^Running' 20 >/dev/null || fail_run "the daemon did not finish starting"
read -r -t 2 -u "$nap_fd" _ || true
ticks=$(getconf CLK_TCK)
cpu_ticks() {
  # utime and stime, fields 14 and 15; the name in field 2 may hold spaces.
  local stat
  stat=$(<"/proc/$daemon/stat")
  stat=${stat##*) }
  read -r -a fields <<<"$stat"
  echo $((fields[11] + fields[12]))
}
rss_kb() { awk '/^VmRSS:/ { print $2 }' "/proc/$daemon/status"; }
c0=$(cpu_ticks) w0=$(now_us)
read -r -t "$idle_seconds" -u "$nap_fd" _ || true
c1=$(cpu_ticks) w1=$(now_us)
kill -0 "$daemon" 2>/dev/null || fail_run "the daemon ended while idle"
rss=$(rss_kb)
hwm=$(awk '/^VmHWM:/ { print $2 }' "/proc/$daemon/status")
threads=$(awk '/^Threads:/ { print $2 }' "/proc/$daemon/status")
finish
cpu_pct=$(awk -v c=$((c1 - c0)) -v t="$ticks" -v w=$((w1 - w0)) 'BEGIN { printf "%.2f", 100 * (c / t) / (w / 1e6) }')
rss_mb=$(awk -v k="$rss" 'BEGIN { printf "%.1f", k / 1024 }')
hwm_mb=$(awk -v k="$hwm" 'BEGIN { printf "%.1f", k / 1024 }')

verdict() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(a <= b) }' && echo ok || echo MISSED; }
start_ok=$(verdict "$max_us" $((start_target_ms * 1000)))
rss_ok=$(verdict "$rss" "$rss_target_kb")
cpu_ok=$(verdict "$cpu_pct" "$cpu_target_pct")
row() { printf '%-38s %s\n' "$1" "$2"; }
row "machine load (1, 5, 15 min):" "$(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
row "first start to LAN port accepting:" "$(ms "$first_us") ms (makes the TLS identity; not judged)"
row "start to LAN port accepting, $n starts:" \
  "median $(ms "$median_us") ms, max $(ms "$max_us") ms (target: max <= $start_target_ms ms) $start_ok"
row "idle resident memory (VmRSS):" "$rss_mb MiB (target <= 30 MiB) $rss_ok; peak $hwm_mb MiB, $threads threads"
row "idle CPU over $idle_seconds s (utime+stime):" "$cpu_pct % of one core (target <= $cpu_target_pct %) $cpu_ok"
if [[ $start_ok == ok && $rss_ok == ok && $cpu_ok == ok ]]; then echo "PASS"; else echo "FAIL"; exit 1; fi
