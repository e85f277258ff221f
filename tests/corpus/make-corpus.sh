#!/usr/bin/env bash
# Real-muxer corpus: small WebM/Matroska files written by ffmpeg and mkvmerge
# from synthetic sources, plus their reference listings. See README.md.
#
#   make-corpus.sh OUTDIR        build into OUTDIR (no-op when already current)
#   make-corpus.sh --demo FILE   write one small VP8+Vorbis WebM to FILE
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
me=make-corpus.sh

die() { printf '%s: %s\n' "$me" "$*" >&2; exit 1; }

need() {
    local t
    for t in "$@"; do
        command -v "$t" >/dev/null 2>&1 ||
            die "'$t' not found; the corpus needs ffmpeg/ffprobe (package ffmpeg) and mkvmerge/mkvinfo (package mkvtoolnix)"
    done
}

# The output must not depend on the run: bitexact drops version strings and
# random UIDs, metadata is dropped, and a single thread keeps libvpx's rate
# control reproducible.
FF=(ffmpeg -nostdin -hide_banner -v error -y)
EXACT=(-fflags +bitexact -flags:v +bitexact -flags:a +bitexact -map_metadata -1 -threads 1)
# No alt-ref or lag so every VP8 frame in the file is a shown frame.
VP8=(-c:v libvpx -deadline good -cpu-used 4 -b:v 150k -auto-alt-ref 0 -lag-in-frames 0)
VORBIS=(-c:a libvorbis -q:a 1)
# One-second clusters so even 3 s files have several clusters and cue points.
CLUSTER=(-cluster_time_limit 1000)
MKVMERGE=(mkvmerge -q --deterministic 1234 --no-date --disable-track-statistics-tags --cluster-length 1000ms)

video() { printf 'testsrc=size=%s:rate=%s:duration=%s' "$1" "$2" "$3"; }
tone() { printf 'sine=frequency=440:sample_rate=%s:duration=%s' "$1" "$2"; }
# Different content per channel, so swapped or folded channels would show.
stereo() { printf 'aevalsrc=sin(440*2*PI*t)|sin(660*2*PI*t):s=%s:d=%s' "$1" "$2"; }

ff() { # OUT ARGS... : ffmpeg ARGS with the determinism flags, into OUT
    local out=$1
    shift
    "${FF[@]}" "$@" "${EXACT[@]}" "$out"
}

# mkvmerge exits 1 on warnings; those fail too unless every warning line
# matches $MKVM_WARN_OK.
mkvm() {
    local log rc=0
    log=$("${MKVMERGE[@]}" "$@" 2>&1) || rc=$?
    if ((rc == 1)) && [[ -n ${MKVM_WARN_OK-} ]] && ! grep -v -e "$MKVM_WARN_OK" <<<"$log" | grep -q .; then
        return 0
    fi
    ((rc == 0)) || die "mkvmerge failed (exit $rc): $*"$'\n'"$log"
}

# Rewrites every Cluster size as "unknown" (8-byte 0x01FF..FF), the layout live
# recorders write. No installed muxer produces it: ffmpeg -live still sizes its
# clusters. Growing the headers shifts the clusters, which is only safe in a
# file without Cues, where nothing points past the first cluster.
unknown_cluster_sizes() { # IN OUT
    local in=$1 out=$2 pos prev=0 b0 vlen
    local -a clusters
    mapfile -t clusters < <(mkvinfo -a -P "$in" | sed -n 's/^|+ Cluster at \([0-9][0-9]*\).*/\1/p')
    [[ ${#clusters[@]} -gt 0 ]] || die "no clusters found in $in"
    # (no grep -q: an early exit would make pipefail hide the match)
    if mkvinfo -a "$in" | grep '^|+ Cues' >/dev/null; then die "$in has Cues; shifting clusters would break them"; fi
    {
        for pos in "${clusters[@]}"; do
            b0=$(od -An -tu1 -j $((pos + 4)) -N 1 "$in" | tr -d ' ')
            vlen=1
            while ((vlen <= 8 && (b0 & (0x80 >> (vlen - 1))) == 0)); do vlen=$((vlen + 1)); done
            ((vlen <= 8)) || die "bad cluster size at $pos in $in"
            head -c $((pos + 4)) "$in" | tail -c +$((prev + 1))
            printf '\001\377\377\377\377\377\377\377'
            prev=$((pos + 4 + vlen))
        done
        tail -c +$((prev + 1)) "$in"
    } >"$out"
}

srt() {
    cat <<'EOF'
1
00:00:00,200 --> 00:00:00,900
first line

2
00:00:01,000 --> 00:00:02,000
café, naïve – UTF-8

3
00:00:02,100 --> 00:00:02,800
two
lines
EOF
}

demo() { # FILE
    local file=$1 tmp
    need ffmpeg
    tmp=$(mktemp "$file.XXXXXX")
    # shellcheck disable=SC2064
    trap "rm -f '$tmp'" EXIT
    ff "$tmp" -f lavfi -i "$(video 320x240 25 8)" -f lavfi -i "$(stereo 44100 8)" \
        "${VP8[@]}" -b:v 180k -g 50 "${VORBIS[@]}" "${CLUSTER[@]}" -f webm
    chmod "$(printf '%o' $((0666 & ~$(umask))))" "$tmp" # mktemp made it 0600
    mv -f "$tmp" "$file"
    trap - EXIT
}

# Writes every file and its MANIFEST line into directory $1.
build() {
    local d=$1 m=$1/MANIFEST
    : >"$m"
    add() { printf '%s\t%s\n' "$1" "$2" >>"$m"; }

    local av=(-f lavfi -i "$(video 160x120 25 3)" -f lavfi -i "$(tone 44100 3)")
    local webm_av=muxer=ffmpeg,doctype=webm,doctypeversions=2+2,timecodescale=1000000,tracks=2,video,audio,fps=25,simpleblocks

    ff "$d/ffmpeg-cues-end.webm" "${av[@]}" "${VP8[@]}" -g 25 "${VORBIS[@]}" "${CLUSTER[@]}"
    add ffmpeg-cues-end.webm "$webm_av,cues,cues-end"

    # cues_to_front shifts the clusters itself; no space reservation needed.
    ff "$d/ffmpeg-cues-front.webm" "${av[@]}" "${VP8[@]}" -g 25 "${VORBIS[@]}" "${CLUSTER[@]}" -cues_to_front 1
    add ffmpeg-cues-front.webm "$webm_av,cues,cues-front"

    ff "$d/ffmpeg-live.webm" "${av[@]}" "${VP8[@]}" -g 25 "${VORBIS[@]}" "${CLUSTER[@]}" -live 1
    add ffmpeg-live.webm "$webm_av,live"

    unknown_cluster_sizes "$d/ffmpeg-live.webm" "$d/patched-live-unknown-clusters.webm"
    add patched-live-unknown-clusters.webm "muxer=ffmpeg,patched,doctype=webm,doctypeversions=2+2,timecodescale=1000000,tracks=2,video,audio,fps=25,simpleblocks,live,unknown-cluster-size,from=ffmpeg-live.webm"

    ff "$d/ffmpeg-video-only.webm" -f lavfi -i "$(video 320x240 25 3)" "${VP8[@]}" -g 25 "${CLUSTER[@]}"
    add ffmpeg-video-only.webm muxer=ffmpeg,doctype=webm,doctypeversions=2+2,timecodescale=1000000,tracks=1,video,fps=25,simpleblocks,cues,cues-end

    ff "$d/ffmpeg-audio-mono-8k.webm" -f lavfi -i "$(tone 8000 3)" "${VORBIS[@]}" "${CLUSTER[@]}"
    add ffmpeg-audio-mono-8k.webm muxer=ffmpeg,doctype=webm,doctypeversions=2+2,timecodescale=1000000,tracks=1,audio,simpleblocks,cues,cues-end

    ff "$d/ffmpeg-audio-stereo-48k.webm" -f lavfi -i "$(stereo 48000 3)" "${VORBIS[@]}" "${CLUSTER[@]}"
    add ffmpeg-audio-stereo-48k.webm muxer=ffmpeg,doctype=webm,doctypeversions=2+2,timecodescale=1000000,tracks=1,audio,simpleblocks,cues,cues-end

    ff "$d/ffmpeg-keyint-1.webm" "${av[@]}" "${VP8[@]}" -g 1 -b:v 300k "${VORBIS[@]}" "${CLUSTER[@]}"
    add ffmpeg-keyint-1.webm "$webm_av,cues,cues-end,keyint=1"

    # 13 s at 25 fps: 325 frames, so the second key frame (frame 300) is in.
    ff "$d/ffmpeg-keyint-300.webm" -f lavfi -i "$(video 64x48 25 13)" "${VP8[@]}" -b:v 40k -g 300 -keyint_min 300 "${CLUSTER[@]}"
    add ffmpeg-keyint-300.webm muxer=ffmpeg,doctype=webm,doctypeversions=2+2,timecodescale=1000000,tracks=1,video,fps=25,simpleblocks,cues,cues-end,keyint=300

    ff "$d/ffmpeg-29.97fps.webm" -f lavfi -i "$(video 160x120 30000/1001 3)" -f lavfi -i "$(tone 44100 3)" \
        "${VP8[@]}" -g 30 "${VORBIS[@]}" "${CLUSTER[@]}"
    add ffmpeg-29.97fps.webm muxer=ffmpeg,doctype=webm,doctypeversions=2+2,timecodescale=1000000,tracks=2,video,audio,fps=30000/1001,simpleblocks,cues,cues-end

    # DASH mode lets the track number be chosen: here it is not 1.
    ff "$d/ffmpeg-dash-track5.webm" -f lavfi -i "$(video 160x120 25 3)" "${VP8[@]}" -g 25 "${CLUSTER[@]}" \
        -dash 1 -dash_track_number 5
    add ffmpeg-dash-track5.webm muxer=ffmpeg,doctype=webm,doctypeversions=2+2,timecodescale=1000000,tracks=1,video,fps=25,simpleblocks,cues,cues-end,track-numbers=5

    # The matroska muxer (unlike webm) puts a CRC-32 first in each top-level element.
    ff "$d/ffmpeg-crc32.mkv" "${av[@]}" "${VP8[@]}" -g 25 "${VORBIS[@]}" "${CLUSTER[@]}" -f matroska
    add ffmpeg-crc32.mkv muxer=ffmpeg,doctype=matroska,doctypeversions=4+2,timecodescale=1000000,tracks=2,video,audio,fps=25,simpleblocks,cues,cues-end,crc32

    local src=$d/ffmpeg-cues-end.webm
    local mm=muxer=mkvmerge,doctype=webm,doctypeversions=4+2,timecodescale=1000000,tracks=2,video,audio,fps=25,cues,cues-end,from=ffmpeg-cues-end.webm

    # Left to itself mkvmerge picks the smaller lacing per block (see 2v2a),
    # so both kinds are forced here.
    mkvm --webm --engage lacing_ebml -o "$d/mkvmerge-lacing-ebml.webm" "$src"
    add mkvmerge-lacing-ebml.webm "$mm,simpleblocks,laced-ebml"

    mkvm --webm --engage lacing_xiph -o "$d/mkvmerge-lacing-xiph.webm" "$src"
    add mkvmerge-lacing-xiph.webm "$mm,simpleblocks,laced-xiph"

    mkvm --webm --disable-lacing -o "$d/mkvmerge-no-lacing.webm" "$src"
    add mkvmerge-no-lacing.webm "$mm,simpleblocks"

    # Without SimpleBlocks mkvmerge asks only for DocTypeReadVersion 1.
    local mmgroups=${mm/doctypeversions=4+2/doctypeversions=4+1}
    mkvm --webm --engage no_simpleblocks -o "$d/mkvmerge-blockgroups.webm" "$src"
    add mkvmerge-blockgroups.webm "$mmgroups,blockgroups,laced-ebml"

    # 1 us ticks: the ReferenceBlock of a frame 40 ms after its reference is
    # -40000 ticks, which takes 3 bytes; 16-bit block offsets keep clusters
    # below ~33 ms.
    mkvm --webm --timestamp-scale 1000 --engage no_simpleblocks -o "$d/mkvmerge-blockgroups-scale-1000.webm" "$src"
    add mkvmerge-blockgroups-scale-1000.webm "${mmgroups/timecodescale=1000000/timecodescale=1000},blockgroups,laced-ebml,laced-fixed,long-references"

    mkvm --webm --no-cues -o "$d/mkvmerge-no-cues.webm" "$src"
    add mkvmerge-no-cues.webm "${mm/,cues,cues-end/},simpleblocks,laced-ebml"

    # 10 us ticks: block offsets are 16-bit, so clusters are at most ~327 ms.
    mkvm --webm --timestamp-scale 10000 -o "$d/mkvmerge-timestamp-scale-10000.webm" "$src"
    add mkvmerge-timestamp-scale-10000.webm "${mm/timecodescale=1000000/timecodescale=10000},simpleblocks,laced-ebml"

    # Audio first and the types interleaved, so track order != "video first".
    # Every bitexact ffmpeg file numbers its track UIDs from 1; mkvmerge
    # replaces the clashing ones (from its seeded generator) and warns.
    MKVM_WARN_OK="Could not keep a track's UID" mkvm --webm -o "$d/mkvmerge-2v2a.webm" "$src" "$d/ffmpeg-video-only.webm" "$d/ffmpeg-audio-stereo-48k.webm" \
        --track-order 0:1,0:0,2:0,1:0
    add mkvmerge-2v2a.webm muxer=mkvmerge,doctype=webm,doctypeversions=4+2,timecodescale=1000000,tracks=4,video,audio,fps=25,cues,cues-end,simpleblocks,laced-ebml,laced-xiph

    srt >"$d/subtitles.srt"
    mkvm -o "$d/mkvmerge-subtitles.mkv" "$src" --sub-charset 0:UTF-8 --language 0:en "$d/subtitles.srt"
    rm -f "$d/subtitles.srt"
    add mkvmerge-subtitles.mkv muxer=mkvmerge,doctype=matroska,doctypeversions=4+2,timecodescale=1000000,tracks=3,video,audio,subtitle,fps=25,cues,cues-end,simpleblocks,blockgroups,laced-ebml,from=ffmpeg-cues-end.webm

    # The oracle is mostly ffmpeg start-up time, so files run side by side;
    # failures are collected in a file since a bare wait drops exit codes.
    local name jobs=0 max
    max=$(nproc 2>/dev/null || echo 2)
    while IFS=$'\t' read -r -u 3 name _; do
        {
            "$here/expect.sh" "$d/$name" >"$d/$name.expect" &&
                "$here/expect.sh" --tracks "$d/$name" >"$d/$name.tracks" &&
                "$here/expect.sh" --private "$d/$name" >"$d/$name.private"
        } 2>"$d/$name.err" || echo "$name" >>"$d/failed" &
        if ((++jobs >= max)); then
            wait -n || true
            jobs=$((jobs - 1))
        fi
    done 3<"$m"
    wait
    if [[ -s $d/failed ]]; then
        while read -r name; do
            printf '%s: expect.sh failed on %s:\n%s\n' "$me" "$name" "$(cat "$d/$name.err")" >&2
        done <"$d/failed"
        exit 1
    fi
    rm -f "$d"/*.err
}

stamp_of() {
    # Tool versions are in too: another ffmpeg or mkvmerge writes other bytes.
    cat "$here/make-corpus.sh" "$here/expect.sh" | sha256sum | cut -d' ' -f1
    ffmpeg -hide_banner -version | head -n 1
    mkvmerge --version | head -n 1
}

main() {
    [[ $# -eq 2 && $1 == --demo ]] && { demo "$2"; return; }
    [[ $# -eq 1 && $1 != -* ]] || die "usage: $me OUTDIR | $me --demo FILE"
    need ffmpeg ffprobe mkvmerge mkvinfo flock sha256sum od
    local out stamp
    out=$(realpath -m "$1")
    [[ $out != / ]] || die "refusing to use / as OUTDIR"
    mkdir -p "$(dirname "$out")"
    stamp=$(stamp_of)

    # Concurrent callers queue here; the later ones then find the stamp current.
    exec 9>"$out.lock"
    flock -w 600 9 || die "timed out waiting for $out.lock"

    if [[ -f $out/STAMP && $(cat "$out/STAMP") == "$stamp" ]]; then
        return 0
    fi
    if [[ -e $out && ! -f $out/MANIFEST ]] && [[ -n $(ls -A "$out" 2>/dev/null) || ! -d $out ]]; then
        die "$out exists and is not a corpus directory; not replacing it"
    fi

    # Leftovers of runs that were killed outright; none can be live while we
    # hold the lock.
    rm -rf "$out".tmp.?????? "$out".old.??????
    local tmp old
    tmp=$(mktemp -d "$out.tmp.XXXXXX")
    # shellcheck disable=SC2064
    trap "rm -rf '$tmp'" EXIT
    build "$tmp"
    printf '%s\n' "$stamp" >"$tmp/STAMP"
    chmod "$(printf '%o' $((0777 & ~$(umask))))" "$tmp" # mktemp made it 0700
    # Swap whole directories: readers see the old corpus, the new one or
    # (for an instant) none, never a mix; a killed run leaves only a temp dir.
    if [[ -e $out ]]; then
        old=$(mktemp -d "$out.old.XXXXXX")
        mv "$out" "$old/"
        mv "$tmp" "$out"
        rm -rf "$old"
    else
        mv "$tmp" "$out"
    fi
    trap - EXIT
}

main "$@"
