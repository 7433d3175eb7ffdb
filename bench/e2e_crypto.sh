#!/usr/bin/env bash
# E2ECrypto sealing and opening of 64 KiB against `openssl speed` for
# AES-256-GCM on the same block size.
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
pct() { awk -v a="$1" -v b="$openssl_bps" 'BEGIN { printf "%.0f", 100 * a / b }'; }
echo "openssl speed aes-256-gcm 64 KiB: $openssl_bps B/s"
echo "E2ECrypto seal 64 KiB:            $seal B/s ($(pct "$seal") %)"
echo "E2ECrypto open 64 KiB:            $open B/s ($(pct "$open") %)"
awk -v s="$(pct "$seal")" -v o="$(pct "$open")" 'BEGIN { exit !(s >= 90 && o >= 90) }' && echo "PASS" || { echo "FAIL"; exit 1; }
