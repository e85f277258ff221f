#!/usr/bin/env bash
# A large file played through the module as a pipeline plays it (every
# buffer's bytes touched), natively and under Wine, beside ffmpeg's demuxer
# and a plain read of the same file, all in one run:
#
#   bench/pipeline.sh [DEPTH]     (requests outstanding per stream, default 1)
#
# Makes build/bench/pipeline-720p.webm once (about 300 MB: 120 s of 1280x720
# VP8 at 20 Mbit/s and stereo Vorbis, from lavfi sources; cached), builds
# pipeline_bench in the native and mingw64 presets, and prints wall time,
# MB/s, samples/s, BeginRead calls, peak RSS (GNU time), the time to load and
# the time to the first samples after a seek. Figures only: nothing fails on
# a slow run.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
depth=${1:-1}
out=$root/build/bench
mkdir -p "$out"
file=$out/pipeline-720p.webm
timer=/usr/bin/time
[[ -x $timer ]] || { echo "pipeline.sh: GNU time not found (package time)" >&2; exit 1; }

for preset in native mingw64; do
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" --target pipeline_bench tesselsource32 >/dev/null
done

if [[ ! -s $file ]]; then
  # Noise keeps the encoder at its bit rate; a key frame every 5 s gives cues.
  ffmpeg -v error -y \
    -f lavfi -i "testsrc2=size=1280x720:rate=25,noise=alls=20:allf=t+u" \
    -f lavfi -i "sine=frequency=440:sample_rate=48000" -t 120 -map 0:v -map 1:a \
    -c:v libvpx -b:v 20M -minrate 20M -maxrate 20M -bufsize 20M -deadline realtime \
    -cpu-used 8 -threads 8 -g 125 -auto-alt-ref 0 -c:a libvorbis -ac 2 -q:a 5 \
    -f webm "$file.tmp"
  mv "$file.tmp" "$file"
fi
size=$(stat -c %s "$file")
cat "$file" >/dev/null  # every run below reads from the page cache

# measure RESULTS COMMAND...: the command's output and GNU time's figures
# ("wall_s", "rss_kb") go to RESULTS.
measure() {
  local results=$1
  shift
  "$timer" -f 'wall_s %e\nrss_kb %M' -o "$out/time.txt" "$@" >"$results" 2>&1
  cat "$out/time.txt" >>"$results"
}

report() {
  local name=$1 results=$2
  awk -v name="$name" -v size="$size" '
    { v[$1] = $2 }
    END {
      play = (v["play_ms"] != "") ? v["play_ms"] / 1000 : v["wall_s"]
      printf "%-22s %8.2f s  %7.0f MB/s", name, play, size / 1e6 / play
      if (v["samples"] != "") printf "  %7.0f samples/s", v["samples"] / play
      printf "  peak RSS %6.0f MB", v["rss_kb"] / 1024
      if (v["begin_reads"] != "") printf "  BeginRead %d (%.0f MB)", v["begin_reads"], v["read_mb"]
      if (v["load_ms"] != "") printf "  load %.1f ms", v["load_ms"]
      if (v["seek_first_ms_median"] != "")
        printf "  first sample after seek %.1f ms median, %.1f max (%d seeks)",
               v["seek_first_ms_median"], v["seek_first_ms_max"], v["seeks"]
      printf "\n"
    }' "$results"
}

echo "file: $file, $(awk -v s="$size" 'BEGIN { printf "%.1f MB", s / 1e6 }'), depth $depth"
measure "$out/cat.txt" sh -c 'cat "$1" >/dev/null' cat "$file"
report "cat" "$out/cat.txt"
measure "$out/ffmpeg.txt" ffmpeg -v error -i "$file" -map 0 -c copy -f null -
report "ffmpeg -c copy" "$out/ffmpeg.txt"
measure "$out/native.txt" "$root/build/native/bin/pipeline_bench" "$file" "$depth"
report "driver, native" "$out/native.txt"
measure "$out/wine.txt" "$root/cmake/wine-run.sh" "$root/build/mingw64/bin/pipeline_bench.exe" \
  "$file" "$depth"
report "driver, Wine" "$out/wine.txt"
