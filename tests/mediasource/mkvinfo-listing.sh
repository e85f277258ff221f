#!/usr/bin/env bash
# What mkvinfo (mkvtoolnix, run as a black box) says of each corpus file that
# the playback and seeking tests need beyond the frame oracle: the cue points,
# the clusters and which cluster holds each block, the segment's duration.
#
#   mkvinfo-listing.sh CORPUS_DIR OUT_DIR
#
# Writes OUT_DIR/NAME.mkvinfo for every file in CORPUS_DIR/MANIFEST, lines of
# tab-separated fields:
#   duration  NS                        only when the segment has a Duration
#   framerate TRACK RATE                only for a video track with FrameRate
#   cue       TIME_NS TRACK CLUSTER_POS one per cue track position; the
#                                       CueTime as stored
#   cluster   POS TIME_NS               in file order; POS relative to the
#                                       segment's payload, as cues give it;
#                                       TIME_NS its Cluster timestamp
#   block     TRACK TIME_NS CLUSTER     in file order; CLUSTER counts from 0;
#                                       TIME_NS as in .expect: the block's
#                                       time less its track's CodecDelay
# A file without Duration, Cues or sizes (live, recorder layouts) has no
# duration or cue lines; mkvinfo infers the clusters' ends.
set -euo pipefail
export LC_ALL=C

me=mkvinfo-listing.sh
die() { printf '%s: %s\n' "$me" "$*" >&2; exit 1; }
[[ $# -eq 2 && -f $1/MANIFEST ]] || die "usage: $me CORPUS_DIR OUT_DIR"
corpus=$1
out=$2
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
command -v mkvinfo >/dev/null 2>&1 || die "'mkvinfo' not found (package mkvtoolnix)"

# In the C locale mkvinfo loses the rest of a line after a non-ASCII
# character (the ellipsis ending a shortened dump), line break included.
mkvinfo() { LC_ALL=C.UTF-8 command mkvinfo "$@"; }

mkdir -p "$out"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

while IFS=$'\t' read -r name _; do
    [[ -z $name || $name == \#* ]] && continue
    file=$corpus/$name
    mkvinfo -a "$file" </dev/null >"$tmp/info" || die "$name: mkvinfo failed"
    bash "$here/../corpus/expect.sh" --container "$file" >"$tmp/container" ||
        die "$name: expect.sh --container failed"
    rm -f "$tmp/times"
    {
        awk -F'\t' '
        function ns(t,   a, f) {
            split(t, a, /[:.]/)
            f = substr(a[4] "000000000", 1, 9)
            return ((a[1] * 60 + a[2]) * 60 + a[3]) * 1e9 + f
        }
        function value(s) { sub(/^[^:]*: /, "", s); return s }
        {
            d = index($0, "+") - 1
            text = substr($0, d + 3)
        }
        d == 1 { l1 = text }
        l1 == "Segment information" && text ~ /^Duration: / { printf "duration\t%.0f\n", ns(value(text)) }
        l1 == "Tracks" && text ~ /^Track number: / { track = value(text); sub(/ .*$/, "", track) }
        l1 == "Tracks" && text ~ /^Frame rate: / { printf "framerate\t%s\t%s\n", track, value(text) }
        l1 == "Cues" && text ~ /^Cue time: / { time = ns(value(text)) }
        l1 == "Cues" && text ~ /^Cue track: / { cuetrack = value(text) }
        l1 == "Cues" && text ~ /^Cue cluster position: / {
            printf "cue\t%.0f\t%s\t%s\n", time, cuetrack, value(text)
        }
        l1 == "Cluster" && text ~ /^Cluster timestamp: / {
            printf "%.0f\n", ns(value(text)) >"'"$tmp/times"'"
        }' "$tmp/info"
        # The segment's first child starts its payload.
        awk -F'\t' '
        $1 == "trackprop" && $3 == "codec_delay_ns" { delay[$2] = $4 }
        $1 == "element" && payload == "" { payload = $3 }
        $1 == "element" && $2 == "cluster" {
            if ((getline time <"'"$tmp/times"'") <= 0) time = "-"
            printf "cluster\t%.0f\t%s\n", $3 - payload, time
        }
        $1 == "block" { printf "block\t%s\t%.0f\t%d\n", $2, $3 - delay[$2], $8 - 1 }' "$tmp/container"
    } >"$tmp/listing"
    grep -q '^block' "$tmp/listing" || die "$name: no blocks listed"
    mv "$tmp/listing" "$out/$name.mkvinfo"
done <"$corpus/MANIFEST"
