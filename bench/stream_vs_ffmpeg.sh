#!/usr/bin/env bash
# The screen stream at 1080p30 and 6 Mbit/s beside ffmpeg's x11grab with
# libx264 on the same Xvfb screen and the same moving picture, both encoding
# alike: ultrafast and zerolatency, 4:2:0 Main profile with CABAC, no
# B-frames, a keyframe every 90 frames, the same slice threads, constant
# quality 18 under a 6 Mbit/s VBV with a 6 Mbit buffer, and the pointer drawn.
# Both hold that rate for the whole run: our encoder's raise of its rate while
# the socket keeps up is off here (STREAM_BENCH_ADAPTIVE=1 turns it on).
# The two run by turns, BEXIL_ROUNDS rounds (default 3), and each figure is
# the median of its rounds, with every round printed.
# Targets: our CPU <= 1.0x ffmpeg's, our frame rate >= ffmpeg's, capture ->
# frame on the socket p50 < 30 ms, bit rate within 15 % of the target.
# Usage: bench/stream_vs_ffmpeg.sh [release build folder]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
bench=$build/bench/StreamPipelineBench
seconds=${STREAM_BENCH_SECONDS:-10}
[[ -x $bench ]] || { echo "missing $bench (build the release preset)"; exit 1; }
command -v Xvfb >/dev/null || { echo "Xvfb is not installed"; exit 1; }
command -v ffmpeg >/dev/null || { echo "ffmpeg is not installed"; exit 1; }

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3>"$work/display" 2>/dev/null &
pids+=($!)
for _ in $(seq 50); do [[ -s $work/display ]] && break; sleep 0.1; done
export DISPLAY=":$(cat "$work/display")"
"$bench" --paint &
pids+=($!)
sleep 1

# ffmpeg: CPU from its own rusage, frames from its progress, bit rate from
# what it wrote. Its output runs at a constant 30 fps: a grab that comes
# late is filled with a repeat of the previous frame, so the frames the
# viewer sees are its frames less the repeats.
# Our encoder runs min(cores, 4) threads.
threads=$(( $(nproc) < 4 ? $(nproc) : 4 ))
run_ffmpeg() {
  rm -f "$work/progress" "$work/ffmpeg.h264"
  /usr/bin/env time -f "%U %S %e" -o "$work/ffmpeg.time" \
    ffmpeg -hide_banner -nostdin -loglevel error -progress "$work/progress" \
      -f x11grab -draw_mouse 1 -framerate 30 -video_size 1920x1080 -i "$DISPLAY" -t "$seconds" \
      -c:v libx264 -preset ultrafast -tune zerolatency -bf 0 -pix_fmt yuv420p -profile:v main -coder cabac \
      -g 90 -threads "$threads" -crf 18 -maxrate 6M -bufsize 6M \
      -f h264 "$work/ffmpeg.h264"
  local fu fs fe frames repeats
  read -r fu fs fe <"$work/ffmpeg.time"
  frames=$(awk -F= '/^frame=/ { f = $2 } END { print f }' "$work/progress")
  repeats=$(awk -F= '/^dup_frames=/ { f = $2 } END { print f + 0 }' "$work/progress")
  ff_cpu+=("$(awk -v u="$fu" -v s="$fs" -v e="$fe" 'BEGIN { printf "%.3f", (u + s) / e }')")
  ff_fps+=("$(awk -v f="$frames" -v d="$repeats" -v t="$seconds" 'BEGIN { printf "%.1f", (f - d) / t }')")
  ff_fps_padded+=("$(awk -v f="$frames" -v t="$seconds" 'BEGIN { printf "%.1f", f / t }')")
  ff_mbit+=("$(awk -v b="$(stat -c %s "$work/ffmpeg.h264")" -v t="$seconds" 'BEGIN { printf "%.2f", b * 8 / t / 1e6 }')")
}
run_ours() {
  local json
  json=$(STREAM_BENCH_SECONDS=$seconds "$bench" --benchmark_format=json 2>/dev/null)
  field() { python3 -c 'import json,sys; b=json.load(sys.stdin)["benchmarks"][0]; print("%.3f" % b[sys.argv[1]])' "$1" <<<"$json"; }
  our_cpu+=("$(field cpu_cores)") our_fps+=("$(field fps)") our_p50+=("$(field p50_ms)") our_mbit+=("$(field mbit_per_s)")
}
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

rounds=${BEXIL_ROUNDS:-3}
ff_cpu=() ff_fps=() ff_fps_padded=() ff_mbit=() our_cpu=() our_fps=() our_p50=() our_mbit=()
for round in $(seq 1 "$rounds"); do
  # Turn by turn, the one that went second going first next time.
  if ((round % 2)); then run_ffmpeg; run_ours; else run_ours; run_ffmpeg; fi
  i=$((round - 1))
  echo "round $round: ours CPU ${our_cpu[i]} cores, ${our_fps[i]} fps, ${our_mbit[i]} Mbit/s;" \
    "ffmpeg CPU ${ff_cpu[i]} cores, ${ff_fps[i]} fps, ${ff_mbit[i]} Mbit/s"
done
if command -v ffprobe >/dev/null; then
  ff_format=$(ffprobe -v error -select_streams v:0 -show_entries stream=profile,pix_fmt \
    -of default=noprint_wrappers=1:nokey=1 "$work/ffmpeg.h264" | paste -sd' ')
  echo "ffmpeg wrote: $ff_format"
fi
oc=$(median "${our_cpu[@]}") of=$(median "${our_fps[@]}") om=$(median "${our_mbit[@]}") op=$(median "${our_p50[@]}")
fc=$(median "${ff_cpu[@]}") ff=$(median "${ff_fps[@]}") fm=$(median "${ff_mbit[@]}") fp=$(median "${ff_fps_padded[@]}")

echo "machine load (1, 5, 15 min): $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
printf '%-28s %10s %10s   (medians of %s rounds)\n' "" "ours" "ffmpeg" "$rounds"
printf '%-28s %10s %10s\n' "CPU (cores)" "$oc" "$fc"
printf '%-28s %10s %10s\n' "frames per second" "$of" "$ff"
printf '%-28s %10s %10s\n' "  with ffmpeg's repeats" "" "$fp"
printf '%-28s %10s %10s\n' "bit rate (Mbit/s, target 6)" "$om" "$fm"
printf '%-28s %10s\n' "capture -> socket p50 (ms)" "$op"
verdict() { if awk "BEGIN { exit !($2) }"; then echo "ok    $1"; else echo "MISS  $1"; status=1; fi; }
status=0
verdict "CPU <= 1.0x ffmpeg" "$oc <= $fc"
verdict "frame rate >= ffmpeg" "$of >= $ff"
verdict "p50 < 30 ms" "$op < 30"
verdict "bit rate within 15 % of 6 Mbit/s" "$om >= 5.1 && $om <= 6.9"
exit $status
