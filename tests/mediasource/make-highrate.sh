#!/usr/bin/env bash
# A high-rate WebM for the page-cache test, made once with ffmpeg from lavfi
# sources: 80 s of 1280x720 VP8 at one frame a second and 8 Mbit/s (frames
# of about 600 KB, some 140 pages each), about 46 MB in all.
#
#   make-highrate.sh FILE     (kept while the script is unchanged)
set -euo pipefail
[[ $# -eq 1 ]] || { echo "usage: make-highrate.sh FILE" >&2; exit 1; }
file=$1
command -v ffmpeg >/dev/null 2>&1 || { echo "make-highrate.sh: 'ffmpeg' not found" >&2; exit 1; }
stamp=$(sha256sum "${BASH_SOURCE[0]}" | cut -d' ' -f1)
[[ -s $file && $(cat "$file.stamp" 2>/dev/null) == "$stamp" ]] && exit 0
mkdir -p "$(dirname "$file")"
# Noise keeps every frame at the bit rate.
ffmpeg -v error -y -f lavfi -i "testsrc2=size=1280x720:rate=1,noise=alls=30:allf=t+u" -t 80 \
  -c:v libvpx -b:v 8M -minrate 8M -maxrate 8M -bufsize 8M -deadline realtime -cpu-used 8 \
  -threads 8 -g 10 -auto-alt-ref 0 -f webm "$file.tmp"
mv "$file.tmp" "$file"
echo "$stamp" >"$file.stamp"
