#!/usr/bin/env bash
# The parser's speed beside ffmpeg's demuxer on the same large file:
#
#   bench/parse.sh [BUILD_DIR]     (default build/native)
#
# Makes build/bench/large.webm (about 200 MB, ffmpeg, stream copy of a corpus
# file looped; cached), runs bench_parse on it and times
# `ffmpeg -v error -i FILE -map 0 -c copy -f null -`, then prints the ratio.
# Figures only: nothing here fails on a slow run.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$root/build/native}
out=$root/build/bench
mkdir -p "$out"
file=$out/large.webm

cmake --build "$build" --target bench_parse >/dev/null
ctest --test-dir "$build" -R '^corpus\.generate$' >/dev/null
if [[ ! -s $file ]]; then
  # 900 loops of a 3 s, 220 KB file with a key frame per video frame.
  ffmpeg -v error -y -stream_loop 899 -i "$root/build/corpus/ffmpeg-keyint-1.webm" -map 0 -c copy \
    -f webm "$file.tmp" && mv "$file.tmp" "$file"
fi
size=$(stat -c %s "$file")

"$build/bin/bench_parse" "$file" --benchmark_repetitions=3 --benchmark_report_aggregates_only=true \
  | tee "$out/bench_parse.txt"
ours=$(awk '/BM_ParseEveryBlock_median/ {print $2}' "$out/bench_parse.txt")

best=
for i in 1 2 3; do
  start=$(date +%s.%N)
  ffmpeg -v error -i "$file" -map 0 -c copy -f null -
  t=$(echo "$(date +%s.%N) - $start" | bc -l)
  [[ -z $best || $(echo "$t < $best" | bc -l) == 1 ]] && best=$t
done
awk -v ours="$ours" -v ff="$best" -v size="$size" 'BEGIN {
  printf "file: %.1f MB\n", size / 1e6
  printf "parser (median): %.1f ms, %.0f MB/s\n", ours, size / 1e6 / (ours / 1000)
  printf "ffmpeg -c copy -f null (best of 3): %.1f ms, %.0f MB/s\n", ff * 1000, size / 1e6 / ff
  printf "ratio ffmpeg time / parser time: %.1f\n", ff * 1000 / ours
}'
