#!/usr/bin/env bash
# The workspace requests against the tools alone, in one run on the same
# trees, with each target checked: file tree <= 1.5x fdfind -H -I (in its
# default mode and with -j1; our reply stops at the packet's budget where
# fdfind lists every file), repository scan <= 0.1x find + git rev-parse, a
# home of 2,000 repositories and 20,000 plain folders scanned in < 1 s (its
# limit is 20 s), each git request <= 5 ms over its raw git calls, the head
# of a 1 GB file < 50 ms.
# Usage: bench/workspace.sh [release build folder]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
bench=$build/bench/WorkspaceBench
[[ -x $bench ]] || { echo "missing $bench (build the release preset)"; exit 1; }
command -v fdfind >/dev/null || { echo "fdfind is not installed (fd-find); skipping"; exit 0; }

out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$bench" --benchmark_format=json --benchmark_out="$out" --benchmark_out_format=json >/dev/null
python3 - "$out" <<'PY'
import json, sys
def key(name):
    return "/".join(p for p in name.split("/") if p != "real_time" and not p.startswith("min_time"))
runs = {key(b["name"]): b for b in json.load(open(sys.argv[1]))["benchmarks"]}
ms = lambda name: runs[name]["real_time"]  # in milliseconds
failed = False
def check(label, ours, limit, ok):
    global failed
    failed |= not ok
    print(f"{'ok  ' if ok else 'FAIL'} {label}: {ours} (target {limit})")
import os
print(f"     machine load (1, 5, 15 min): {' '.join(open('/proc/loadavg').read().split()[:3])} on {os.cpu_count()} cores")
tree, fd, fd1 = ms("FileTree_Ours"), ms("FileTree_Fdfind"), ms("FileTree_FdfindOneThread")
reply = runs["FileTree_Ours"]["reply_bytes"]
check("file tree of 100,000 files", f"{tree:.1f} ms vs fdfind {fd:.1f} ms = {tree / fd:.2f}x, "
      f"vs fdfind -j1 {fd1:.1f} ms = {tree / fd1:.2f}x", "<= 1.5x of both", tree <= 1.5 * min(fd, fd1))
print(f"     (our reply is capped at the packet's budget: {reply / 1024:.0f} KiB of entries; fdfind lists all 100,000)")
scan, find = ms("RepoScan_Ours"), ms("RepoScan_FindRevParse")
check("scan of 500 repositories", f"{scan:.1f} ms vs find + rev-parse {find:.1f} ms = {scan / find:.2f}x", "<= 0.1x",
      scan <= 0.1 * find)
large = runs["RepoScan_LargeHome"]
check(f"scan of 2,000 repositories and 20,000 plain folders ({large['repos']:.0f} found)", f"{large['real_time']:.1f} ms",
      "< 1000 ms", large["real_time"] < 1000 and large["repos"] == 2000)
both = ms("RepoScan_FindBothGitCalls")
print(f"     (find + git for both origin URL and branch per repository: {both:.1f} ms; the scanner = {scan / both:.2f}x)")
for i in range(4):
    ours, raw = runs[f"Git_Ours/{i}"], runs[f"Git_Raw/{i}"]
    over = ours["real_time"] - raw["real_time"]
    check(f"{ours.get('label', i)}", f"{ours['real_time']:.2f} ms vs raw git {raw['real_time']:.2f} ms, +{over:.2f} ms",
          "<= +5 ms", over <= 5)
head = ms("ReadHeadOf1GBFile")
check("head of a 1 GB file", f"{head:.1f} ms", "< 50 ms", head < 50)
sys.exit(1 if failed else 0)
PY
