#!/usr/bin/env bash
# E2ECrypto sealing and opening of 64 KiB against `openssl speed` for
# AES-256-GCM on the same block size, and the session key's derivation
# (import and check of the peer's point, ECDH, HKDF) against
# `openssl speed ecdhp256` (ECDH alone).
# Usage: bench/e2e_crypto.sh [release build folder]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
bench=$build/bench/E2ECryptoBench
[[ -x $bench ]] || { echo "missing $bench (build the release preset)"; exit 1; }

# Both on the same core, alternating, best of three rounds: the machine is
# shared, and a round that another process disturbs says nothing.
pin=""
command -v taskset >/dev/null && pin="taskset -c $(( $(nproc) - 1 ))"
best() { awk -v a="$1" -v b="$2" 'BEGIN { print (a > b ? a : b) }'; }
openssl_bps=0 seal=0 open=0
for _ in 1 2 3; do
  # openssl prints thousands of bytes per second.
  o=$($pin openssl speed -evp aes-256-gcm -bytes 65536 -seconds 2 2>/dev/null |
    awk '/^(AES-256-GCM|aes-256-gcm)/ { sub(/k$/, "", $2); printf "%.0f", $2 * 1000 }')
  json=$($pin "$bench" --benchmark_filter='Seal64KiB|Open64KiB' --benchmark_min_time=1 --benchmark_format=json 2>/dev/null)
  rate() { python3 -c 'import json,sys; d=json.load(sys.stdin); print(int(next(b["bytes_per_second"] for b in d["benchmarks"] if b["name"]==sys.argv[1])))' "$1" <<<"$json"; }
  openssl_bps=$(best "$openssl_bps" "$o")
  seal=$(best "$seal" "$(rate BM_Seal64KiB)")
  open=$(best "$open" "$(rate BM_Open64KiB)")
done
# The key derivation: alternating rounds, the ratio taken within each.
# `openssl speed` divides by its CPU time, so the derivation's CPU time per
# call is set beside it, which a busy machine leaves alike for both.
ratios=()
for _ in 1 2 3 4 5; do
  ops=$($pin openssl speed -seconds 1 ecdhp256 2>/dev/null | awk '/ecdh \(nistp256\)/ { print $NF }')
  json=$($pin "$bench" --benchmark_filter='DeriveSharedSecret' --benchmark_min_time=1 --benchmark_format=json 2>/dev/null)
  ns=$(python3 -c 'import json,sys; d=json.load(sys.stdin); b=d["benchmarks"][0]; print(b["cpu_time"] * {"ns": 1, "us": 1e3, "ms": 1e6}[b["time_unit"]])' <<<"$json")
  ratios+=("$(awk -v ns="$ns" -v ops="$ops" 'BEGIN { printf "%.3f", ns / (1e9 / ops) }')")
  echo "round: openssl ecdhp256 $(awk -v o="$ops" 'BEGIN { printf "%.1f", 1e6 / o }') us/op, derive ${ns} ns"
done
read -r derive_ratio derive_min derive_max < <(printf '%s\n' "${ratios[@]}" | sort -g |
  awk '{ v[NR] = $1 } END { printf "%.2f %.2f %.2f\n", v[(NR + 1) / 2], v[1], v[NR] }')
pct() { awk -v a="$1" -v b="$openssl_bps" 'BEGIN { printf "%.0f", 100 * a / b }'; }
echo "openssl speed aes-256-gcm 64 KiB: $openssl_bps B/s"
echo "E2ECrypto seal 64 KiB:            $seal B/s ($(pct "$seal") %)"
echo "E2ECrypto open 64 KiB:            $open B/s ($(pct "$open") %)"
echo "key derivation:                   median ${derive_ratio}x openssl ecdhp256, range ${derive_min}-${derive_max}x (target <= 1.5x)"
echo "machine load (1, 5, 15 min):      $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
awk -v s="$(pct "$seal")" -v o="$(pct "$open")" -v d="$derive_ratio" 'BEGIN { exit !(s >= 90 && o >= 90 && d <= 1.5) }' &&
  echo "PASS" || { echo "FAIL"; exit 1; }
