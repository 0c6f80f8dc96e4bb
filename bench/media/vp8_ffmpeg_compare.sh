#!/usr/bin/env bash
# Our VP8 encoder through its interface against ffmpeg's libvpx encoder, both fed the same
# BGRA frames (the encoder benchmarks' synthetic and screen content) from the same raw
# file: per row, pairs of rounds, one of each in turn with the order alternating, and the
# medians of the pair ratios (see PairedRounds.h for why pairs). Both sides convert BGRA to
# I420 themselves, and both figures span the same work: the encoder's set-up, reading,
# converting and encoding every frame, and the tear-down (ffmpeg's -benchmark; ours is
# timed the same way by vp8_ffmpeg_compare encode). Process start-up counts for neither.
# libvpx's VP8 in real time with a positive cpu-used picks its speed from how long frames
# take, so a side slowed by the machine does less work per frame: kbit/frame apart says so.
#
# A benchmark, not a test: it needs ffmpeg with libvpx (without it, it says so and exits 0)
# and a build configured with -DQVR_BENCH=ON. Pin it to quiet cores:
#   taskset -c 6-7 bench/media/vp8_ffmpeg_compare.sh [pairs, or seconds per row as 60s]
#       [frames per round=48] [only the rows whose label holds this]
# Each round starts a fresh encoder on frame 0 (a key frame on both sides); 48 frames keep
# that start a few per cent of a round while leaving room for many pairs in a minute.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
tool="${QVR_VP8_FFMPEG_COMPARE:-$root/build/bench/media/vp8_ffmpeg_compare}"
length=${1:-60s}
frames=${2:-48}
only=${3:-}
min_pairs=5  # a slow row gets these even past its time budget
if [[ "$length" == *s ]]; then
  seconds=${length%s}
  pairs=0
else
  seconds=0
  pairs=$length
fi
if ! [[ "$seconds$pairs$frames" =~ ^[0-9]+$ ]] || ((frames == 0 || seconds + pairs == 0)); then
  echo "usage: $0 [pairs, or seconds per row as 60s] [frames per round] [row filter]" >&2
  exit 2
fi

if ! command -v ffmpeg >/dev/null 2>&1; then
  echo "vp8-ffmpeg: ffmpeg is not installed; nothing measured"
  exit 0
fi
if ! ffmpeg -hide_banner -h encoder=libvpx 2>/dev/null | grep -q 'libvpx-vp8'; then
  echo "vp8-ffmpeg: this ffmpeg has no libvpx VP8 encoder; nothing measured"
  exit 0
fi
if [ ! -x "$tool" ]; then
  echo "vp8-ffmpeg: no $tool; configure with -DQVR_BENCH=ON and build" >&2
  exit 1
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
file="$work/frames.bgra"

# media/Vp8Settings.cpp in ffmpeg's options. One setting has no option: ffmpeg puts the rate
# control buffer's optimal level at 5/6 of its size (833 ms), where ours is 600 ms. The
# minimum key-frame distance is libvpx's default, 0, on both.
vp8_options() {  # kbps
  local kbps=$1
  options=(-c:v libvpx -deadline realtime -cpu-used 8 -threads 4
    -b:v "${kbps}k" -qmin 2 -qmax 56 -undershoot-pct 95 -overshoot-pct 15
    -bufsize "${kbps}k" -rc_init_occupancy "$((kbps / 2))k"
    -error-resilient default -lag-in-frames 0 -g 300
    -static-thresh 300 -sharpness 0 -max-intra-rate 300)
}

# ffmpeg reads the file's cycle of frames over and over, as ours does, until `frames`.
ffmpeg_command() {  # width height
  command=(ffmpeg -hide_banner -nostdin -nostats -benchmark
    -stream_loop -1 -f rawvideo -pix_fmt bgra -video_size "$1x$2" -framerate 30 -i "$file"
    -frames:v "$frames" "${options[@]}" -pix_fmt yuv420p -f null -)
}

# Each appends "PAIR ours|ffmpeg FRAMES WALL_S CPU_S BYTES" to the rounds file.
ffmpeg_round() {  # pair
  if ! timeout 600 "${command[@]}" 2>"$work/ffmpeg.log"; then
    cat "$work/ffmpeg.log" >&2
    return 1
  fi
  awk -v pair="$1" -v n="$frames" '
    /^bench: utime=/ { for (i = 2; i <= NF; i++) { split($i, kv, "="); t[kv[1]] = kv[2] + 0 } }
    /^video:/ { split($1, v, ":"); kb = v[2] + 0 }
    END {
      if (!("rtime" in t)) exit 1
      printf "%d ffmpeg %d %.6f %.6f %.0f\n", pair, n, t["rtime"], t["utime"] + t["stime"], kb * 1024
    }' "$work/ffmpeg.log" >>"$work/rounds"
}
ours_round() {  # pair width height kbps
  local figures
  if ! figures=$(timeout 600 "$tool" encode "$file" "$2" "$3" "$4" "$frames" 2>"$work/ours.log"); then
    cat "$work/ours.log" >&2
    return 1
  fi
  echo "$1 ours $figures" >>"$work/rounds"
}

vp8_options 4000
ffmpeg_command 1280 720
echo "ffmpeg, per round (1280x720 at 4000 kbps; 1920x1080 at 8000 kbps alike):"
echo "  ${command[*]}"
if ((pairs > 0)); then
  echo "$pairs pairs of $frames-frame rounds per row, ours and ffmpeg in turn."
else
  echo "Pairs of $frames-frame rounds, ours and ffmpeg in turn, for $seconds s per row."
fi
"$tool" heading

status=0
for row in "1280 720 4000 synthetic" "1280 720 4000 screen" "1920 1080 8000 synthetic" "1920 1080 8000 screen"; do
  read -r width height kbps content <<<"$row"
  label="VP8 ${width}x${height} $content"
  [[ "$label" == *"$only"* ]] || continue
  "$tool" frames "$content" "$width" "$height" "$file"
  vp8_options "$kbps"
  ffmpeg_command "$width" "$height"
  : >"$work/rounds"
  # A warm-up round each, not counted: page cache, libraries, first key frame.
  ok=true
  ffmpeg_round -1 && ours_round -1 "$width" "$height" "$kbps" || ok=false
  start=$SECONDS
  for ((pair = 0; ; ++pair)); do
    $ok || break
    if ((pairs > 0 ? pair >= pairs : pair >= min_pairs && SECONDS - start >= seconds)); then break; fi
    if ((pair % 2 == 0)); then
      ffmpeg_round "$pair" && ours_round "$pair" "$width" "$height" "$kbps" || ok=false
    else
      ours_round "$pair" "$width" "$height" "$kbps" && ffmpeg_round "$pair" || ok=false
    fi
  done
  if ! $ok; then
    echo "$label: a round failed" >&2
    status=1
    continue
  fi
  grep -v '^-1 ' "$work/rounds" | "$tool" row "$label" || status=1
done
exit $status
