#!/usr/bin/env bash
# Real-muxer corpus: small WebM/Matroska files written by ffmpeg and mkvmerge
# from synthetic sources, plus their reference listings. See README.md.
#
#   make-corpus.sh OUTDIR        build into OUTDIR (no-op when already current)
#   make-corpus.sh --demo FILE   write one small VP8+Vorbis WebM to FILE
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
me=make-corpus.sh

# In the C locale mkvinfo loses the rest of a line after a non-ASCII
# character (the ellipsis ending a shortened dump), line break included.
mkvinfo() { LC_ALL=C.UTF-8 command mkvinfo "$@"; }

die() { printf '%s: %s\n' "$me" "$*" >&2; exit 1; }

need() {
    local t
    for t in "$@"; do
        command -v "$t" >/dev/null 2>&1 ||
            die "'$t' not found; the corpus needs ffmpeg/ffprobe (package ffmpeg), mkvmerge/mkvinfo (package mkvtoolnix) and gst-launch-1.0/gst-inspect-1.0 (packages gstreamer1.0-tools, gstreamer1.0-plugins-base, gstreamer1.0-plugins-good)"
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
# 4:2:0 asked for: from testsrc's RGB libvpx-vp9 and libaom would pick 4:4:4
# (profile 1). The VP9 options mirror VP8's: one thread, no alt-ref, no lag.
VP9=(-c:v libvpx-vp9 -pix_fmt yuv420p -deadline good -cpu-used 4 -b:v 150k -row-mt 0 -tile-columns 0 -auto-alt-ref 0 -lag-in-frames 0)
AV1=(-c:v libaom-av1 -pix_fmt yuv420p -cpu-used 8 -b:v 100k -row-mt 0 -tiles 1x1 -lag-in-frames 0)
OPUS=(-c:a libopus -b:a 32k)
# One-second clusters so even 3 s files have several clusters and cue points.
CLUSTER=(-cluster_time_limit 1000)
MKVMERGE=(mkvmerge -q --deterministic 1234 --no-date --disable-track-statistics-tags --cluster-length 1000ms)
# GStreamer's muxer dates the file unless told a date; its track UIDs are
# random whatever it is told (see fixed_uids).
GST=(gst-launch-1.0 -q -e)
GSTMUX=(creation-time=2020-01-01T00:00:00Z)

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
    # Seek positions count from the Segment's data, where its first child is.
    mkvinfo -a -P "$in" | awk -v first="${clusters[0]}" -v who="$in" '
        /^\+ Segment/ { seg = 1; next }
        seg && /^\|\+ / && base == "" { match($0, / at [0-9]+/); base = substr($0, RSTART + 4, RLENGTH - 4) }
        /^\|  \+ Seek position: / { p = $5 + base; if (p >= first) { print who ": the SeekHead points to " p ", past the first cluster at " first; bad = 1 } }
        END { exit bad }' >&2 || die "shifting the clusters of $in would break its SeekHead"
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

# Overwrites each random 8-byte Track UID (and the tag targets naming it) with
# its track's number, in place of size: the muxer's layout is kept byte for
# byte and two runs give the same file.
fixed_uids() { # IN OUT
    local in=$1 out=$2 line pos size dsize uid num=0 i v
    local -A number=()
    cp "$in" "$out"
    while read -r uid pos size dsize; do
        [[ -n ${number[$uid]-} ]] || number[$uid]=$((++num))
        ((dsize == 8)) || die "$in: a Track UID of $dsize bytes"
        v=${number[$uid]}
        for ((i = 0; i < 7; i++)); do printf '\000'; done >"$out.uid"
        printf "\\$(printf '%03o' "$v")" >>"$out.uid"
        dd if="$out.uid" of="$out" bs=1 seek=$((pos + size - dsize)) conv=notrunc status=none
    done < <(mkvinfo -a -z -P "$in" | sed -n 's/^|  *+ Track UID: \([0-9]*\) at \([0-9]*\) size \([0-9]*\) data size \([0-9]*\)$/\1 \2 \3 \4/p')
    rm -f "$out.uid"
    ((num > 0)) || die "$in: no Track UID found"
}

# gst-launch-1.0 PIPELINE... : a GStreamer pipeline run to its end.
gst() {
    local log
    log=$("${GST[@]}" "$@" 2>&1) || die "gst-launch-1.0 failed: $*"$'\n'"$log"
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
    local webm_av=muxer=ffmpeg,doctype=webm,doctypeversions=2+2,timecodescale=1000000,tracks=2,video,audio,vp8,vorbis,fps=25,simpleblocks

    ff "$d/ffmpeg-cues-end.webm" "${av[@]}" "${VP8[@]}" -g 25 "${VORBIS[@]}" "${CLUSTER[@]}"
    add ffmpeg-cues-end.webm "$webm_av,cues,cues-end"

    # cues_to_front shifts the clusters itself; no space reservation needed.
    ff "$d/ffmpeg-cues-front.webm" "${av[@]}" "${VP8[@]}" -g 25 "${VORBIS[@]}" "${CLUSTER[@]}" -cues_to_front 1
    add ffmpeg-cues-front.webm "$webm_av,cues,cues-front"

    ff "$d/ffmpeg-live.webm" "${av[@]}" "${VP8[@]}" -g 25 "${VORBIS[@]}" "${CLUSTER[@]}" -live 1
    add ffmpeg-live.webm "$webm_av,live,no-duration"

    unknown_cluster_sizes "$d/ffmpeg-live.webm" "$d/patched-live-unknown-clusters.webm"
    add patched-live-unknown-clusters.webm "muxer=ffmpeg,patched,doctype=webm,doctypeversions=2+2,timecodescale=1000000,tracks=2,video,audio,vp8,vorbis,fps=25,simpleblocks,live,unknown-cluster-size,no-duration,from=ffmpeg-live.webm"

    ff "$d/ffmpeg-video-only.webm" -f lavfi -i "$(video 320x240 25 3)" "${VP8[@]}" -g 25 "${CLUSTER[@]}"
    add ffmpeg-video-only.webm muxer=ffmpeg,doctype=webm,doctypeversions=2+2,timecodescale=1000000,tracks=1,video,vp8,fps=25,simpleblocks,cues,cues-end

    ff "$d/ffmpeg-audio-mono-8k.webm" -f lavfi -i "$(tone 8000 3)" "${VORBIS[@]}" "${CLUSTER[@]}"
    add ffmpeg-audio-mono-8k.webm muxer=ffmpeg,doctype=webm,doctypeversions=2+2,timecodescale=1000000,tracks=1,audio,vorbis,simpleblocks,cues,cues-end

    ff "$d/ffmpeg-audio-stereo-48k.webm" -f lavfi -i "$(stereo 48000 3)" "${VORBIS[@]}" "${CLUSTER[@]}"
    add ffmpeg-audio-stereo-48k.webm muxer=ffmpeg,doctype=webm,doctypeversions=2+2,timecodescale=1000000,tracks=1,audio,vorbis,simpleblocks,cues,cues-end

    ff "$d/ffmpeg-keyint-1.webm" "${av[@]}" "${VP8[@]}" -g 1 -b:v 300k "${VORBIS[@]}" "${CLUSTER[@]}"
    add ffmpeg-keyint-1.webm "$webm_av,cues,cues-end,keyint=1"

    # 13 s at 25 fps: 325 frames, so the second key frame (frame 300) is in.
    ff "$d/ffmpeg-keyint-300.webm" -f lavfi -i "$(video 64x48 25 13)" "${VP8[@]}" -b:v 40k -g 300 -keyint_min 300 "${CLUSTER[@]}"
    add ffmpeg-keyint-300.webm muxer=ffmpeg,doctype=webm,doctypeversions=2+2,timecodescale=1000000,tracks=1,video,vp8,fps=25,simpleblocks,cues,cues-end,keyint=300

    ff "$d/ffmpeg-29.97fps.webm" -f lavfi -i "$(video 160x120 30000/1001 3)" -f lavfi -i "$(tone 44100 3)" \
        "${VP8[@]}" -g 30 "${VORBIS[@]}" "${CLUSTER[@]}"
    add ffmpeg-29.97fps.webm muxer=ffmpeg,doctype=webm,doctypeversions=2+2,timecodescale=1000000,tracks=2,video,audio,vp8,vorbis,fps=30000/1001,simpleblocks,cues,cues-end

    # DASH mode lets the track number be chosen: here it is not 1.
    ff "$d/ffmpeg-dash-track5.webm" -f lavfi -i "$(video 160x120 25 3)" "${VP8[@]}" -g 25 "${CLUSTER[@]}" \
        -dash 1 -dash_track_number 5
    add ffmpeg-dash-track5.webm muxer=ffmpeg,doctype=webm,doctypeversions=2+2,timecodescale=1000000,tracks=1,video,vp8,fps=25,simpleblocks,cues,cues-end,track-numbers=5

    # The matroska muxer (unlike webm) puts a CRC-32 first in each top-level element.
    ff "$d/ffmpeg-crc32.mkv" "${av[@]}" "${VP8[@]}" -g 25 "${VORBIS[@]}" "${CLUSTER[@]}" -f matroska
    add ffmpeg-crc32.mkv muxer=ffmpeg,doctype=matroska,doctypeversions=4+2,timecodescale=1000000,tracks=2,video,audio,vp8,vorbis,fps=25,simpleblocks,cues,cues-end,crc32

    local src=$d/ffmpeg-cues-end.webm
    local mm=muxer=mkvmerge,doctype=webm,doctypeversions=4+2,timecodescale=1000000,tracks=2,video,audio,vp8,vorbis,fps=25,cues,cues-end,from=ffmpeg-cues-end.webm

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
    add mkvmerge-2v2a.webm muxer=mkvmerge,doctype=webm,doctypeversions=4+2,timecodescale=1000000,tracks=4,video,audio,vp8,vorbis,fps=25,cues,cues-end,simpleblocks,laced-ebml,laced-xiph

    srt >"$d/subtitles.srt"
    mkvm -o "$d/mkvmerge-subtitles.mkv" "$src" --sub-charset 0:UTF-8 --language 0:en "$d/subtitles.srt"
    rm -f "$d/subtitles.srt"
    add mkvmerge-subtitles.mkv muxer=mkvmerge,doctype=matroska,doctypeversions=4+2,timecodescale=1000000,tracks=3,video,audio,subtitle,vp8,vorbis,fps=25,cues,cues-end,simpleblocks,blockgroups,laced-ebml,from=ffmpeg-cues-end.webm

    build_more "$d"
    build_long "$d"

    # The oracle is mostly ffmpeg start-up time, so files run side by side;
    # failures are collected in a file since a bare wait drops exit codes.
    local name jobs=0 max
    max=$(nproc 2>/dev/null || echo 2)
    while IFS=$'\t' read -r -u 3 name _; do
        {
            "$here/expect.sh" "$d/$name" >"$d/$name.expect" &&
                "$here/expect.sh" --tracks "$d/$name" >"$d/$name.tracks" &&
                "$here/expect.sh" --private "$d/$name" >"$d/$name.private" &&
                "$here/expect.sh" --durations "$d/$name" >"$d/$name.durations" &&
                "$here/expect.sh" --span "$d/$name" >"$d/$name.span"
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

# The codecs and layouts beside VP8 and Vorbis: VP9, AV1, Opus; GStreamer's
# muxer; what players trip on (aspect ratio, times before zero, a late first
# key frame, languages, cropping, interlacing, HDR, alpha) and what seeking
# has to cope with (recorder layouts, audio only, no Cues).
build_more() {
    local d=$1
    local ffv=muxer=ffmpeg,doctype=webm,doctypeversions=2+2,timecodescale=1000000
    local mmv=muxer=mkvmerge,doctype=webm,doctypeversions=4+2,timecodescale=1000000
    local v48=(-f lavfi -i "$(video 160x120 25 3)" -f lavfi -i "$(tone 48000 3)")
    # With Opus (its last block a BlockGroup with DiscardPadding) ffmpeg
    # declares DocTypeVersion 4.
    local ffo=${ffv/doctypeversions=2+2/doctypeversions=4+2}

    # 216 = 27 * 8: 32/27 pixels make a whole display width (256).
    ff "$d/ffmpeg-anamorphic.webm" -f lavfi -i "$(video 216x120 25 3)" -vf setsar=32/27 "${VP8[@]}" -g 25 "${CLUSTER[@]}"
    add ffmpeg-anamorphic.webm "$ffv,tracks=1,video,vp8,fps=25,simpleblocks,cues,cues-end,anamorphic"

    # The audio's first block at -100 ms, the video's at -97 ms.
    ff "$d/ffmpeg-negative-times.webm" -itsoffset -0.1 -i "$d/ffmpeg-cues-end.webm" -c copy -avoid_negative_ts disabled "${CLUSTER[@]}"
    add ffmpeg-negative-times.webm "$ffv,tracks=2,video,audio,vp8,vorbis,fps=25,simpleblocks,cues,cues-end,negative-times,from=ffmpeg-cues-end.webm"

    # A stream joined mid-way: cut 0.6 s into a file with key frames 4 s
    # apart, keeping the frames before the next key frame (-copyinkf), with
    # clusters of 150 ms, so that key frame comes in cluster 23 (from 0).
    ff "$d/keyint-100.tmp.webm" -f lavfi -i "$(video 64x48 25 5)" -f lavfi -i "$(tone 44100 5)" \
        "${VP8[@]}" -b:v 40k -g 100 -keyint_min 100 "${VORBIS[@]}" -f webm
    ff "$d/ffmpeg-joined-late-key.webm" -i "$d/keyint-100.tmp.webm" -ss 0.6 -c copy -copyinkf -cluster_time_limit 150 -f webm
    rm -f "$d/keyint-100.tmp.webm"
    add ffmpeg-joined-late-key.webm "$ffv,tracks=2,video,audio,vp8,vorbis,fps=25,simpleblocks,cues,cues-end,first-key-cluster=23"

    # The webm muxer writes FlagInterlaced 1 but, as WebM has none, no FieldOrder.
    ff "$d/ffmpeg-interlaced.webm" -i "$d/ffmpeg-cues-end.webm" -c copy -field_order tt "${CLUSTER[@]}"
    add ffmpeg-interlaced.webm "$ffv,tracks=2,video,audio,vp8,vorbis,fps=25,simpleblocks,cues,cues-end,interlaced,from=ffmpeg-cues-end.webm"

    # Two audio tracks with names and languages (Language and LanguageIETF);
    # English is left out of Language, being its default.
    MKVM_WARN_OK="Could not keep a track's UID" mkvm --webm -o "$d/mkvmerge-languages.webm" \
        --language 1:en --track-name 1:English "$d/ffmpeg-cues-end.webm" \
        --language 0:de --track-name 0:Deutsch "$d/ffmpeg-audio-stereo-48k.webm"
    add mkvmerge-languages.webm "$mmv,tracks=3,video,audio,vp8,vorbis,fps=25,simpleblocks,laced-ebml,laced-xiph,cues,cues-end,named,languages"

    mkvm --webm --cropping 0:2,4,6,8 -o "$d/mkvmerge-crop.webm" "$d/ffmpeg-cues-end.webm"
    add mkvmerge-crop.webm "$mmv,tracks=2,video,audio,vp8,vorbis,fps=25,simpleblocks,laced-ebml,cues,cues-end,crop,from=ffmpeg-cues-end.webm"

    ff "$d/ffmpeg-vp9-opus.webm" "${v48[@]}" "${VP9[@]}" -g 25 "${OPUS[@]}" "${CLUSTER[@]}"
    add ffmpeg-vp9-opus.webm "$ffo,tracks=2,video,audio,vp9,opus,fps=25,simpleblocks,blockgroups,cues,cues-end,codec-delay,discard-padding"

    ff "$d/ffmpeg-vp9-opus-cues-front.webm" "${v48[@]}" "${VP9[@]}" -g 25 "${OPUS[@]}" "${CLUSTER[@]}" -cues_to_front 1
    add ffmpeg-vp9-opus-cues-front.webm "$ffo,tracks=2,video,audio,vp9,opus,fps=25,simpleblocks,blockgroups,cues,cues-front,codec-delay,discard-padding"

    ff "$d/ffmpeg-vp9-opus-live.webm" "${v48[@]}" "${VP9[@]}" -g 25 "${OPUS[@]}" "${CLUSTER[@]}" -live 1
    add ffmpeg-vp9-opus-live.webm "$ffo,tracks=2,video,audio,vp9,opus,fps=25,simpleblocks,blockgroups,live,no-duration,codec-delay,discard-padding"

    ff "$d/ffmpeg-av1-opus.webm" "${v48[@]}" "${AV1[@]}" -g 25 "${OPUS[@]}" "${CLUSTER[@]}"
    add ffmpeg-av1-opus.webm "$ffo,tracks=2,video,audio,av1,opus,fps=25,simpleblocks,blockgroups,cues,cues-end,codec-delay,discard-padding"

    ff "$d/ffmpeg-vp8-opus.webm" "${v48[@]}" "${VP8[@]}" -g 25 "${OPUS[@]}" "${CLUSTER[@]}"
    add ffmpeg-vp8-opus.webm "$ffo,tracks=2,video,audio,vp8,opus,fps=25,simpleblocks,blockgroups,cues,cues-end,codec-delay,discard-padding"

    # mkvmerge laces Opus (8 frames a block) and writes VP9's CodecPrivate.
    mkvm --webm -o "$d/mkvmerge-vp9-opus.webm" "$d/ffmpeg-vp9-opus.webm"
    add mkvmerge-vp9-opus.webm "$mmv,tracks=2,video,audio,vp9,opus,fps=25,simpleblocks,blockgroups,laced-ebml,laced-fixed,cues,cues-end,codec-delay,discard-padding,vp9-private,from=ffmpeg-vp9-opus.webm"

    mkvm --webm --no-cues -o "$d/mkvmerge-vp9-opus-no-cues.webm" "$d/ffmpeg-vp9-opus.webm"
    add mkvmerge-vp9-opus-no-cues.webm "$mmv,tracks=2,video,audio,vp9,opus,fps=25,simpleblocks,blockgroups,laced-ebml,laced-fixed,codec-delay,discard-padding,vp9-private,from=ffmpeg-vp9-opus.webm"

    # Profile 2 (10 bits) tagged BT.2020 and PQ by ffmpeg; mkvmerge adds the
    # light levels and the mastering display.
    ff "$d/ffmpeg-vp9-10bit.webm" -f lavfi -i "$(video 160x120 25 3)" "${VP9[@]}" -pix_fmt yuv420p10le -profile:v 2 -g 25 \
        -color_primaries bt2020 -color_trc smpte2084 -colorspace bt2020nc -color_range tv "${CLUSTER[@]}"
    add ffmpeg-vp9-10bit.webm "$ffv,tracks=1,video,vp9,fps=25,simpleblocks,cues,cues-end,hdr"
    mkvm --webm -o "$d/mkvmerge-vp9-hdr.webm" --max-content-light 0:1000 --max-frame-light 0:400 \
        --max-luminance 0:1000 --min-luminance 0:0.005 \
        --chromaticity-coordinates 0:0.708,0.292,0.170,0.797,0.131,0.046 --white-color-coordinates 0:0.3127,0.3290 \
        "$d/ffmpeg-vp9-10bit.webm"
    add mkvmerge-vp9-hdr.webm "$mmv,tracks=1,video,vp9,fps=25,simpleblocks,cues,cues-end,hdr,hdr-metadata,vp9-private,from=ffmpeg-vp9-10bit.webm"

    # Alpha goes in BlockAdditions, so every frame is a BlockGroup.
    ff "$d/ffmpeg-vp9-alpha.webm" -f lavfi -i "testsrc2=size=160x120:rate=25:duration=3,format=yuva420p" \
        "${VP9[@]}" -pix_fmt yuva420p -g 25 "${CLUSTER[@]}"
    add ffmpeg-vp9-alpha.webm "$ffv,tracks=1,video,vp9,fps=25,blockgroups,cues,cues-end,alpha"

    # Opus 5.1 is channel mapping family 1 (4 streams, 2 coupled).
    ff "$d/ffmpeg-opus-5.1.webm" -f lavfi \
        -i "aevalsrc=sin(300*2*PI*t)|sin(400*2*PI*t)|sin(500*2*PI*t)|0.5*sin(60*2*PI*t)|sin(700*2*PI*t)|sin(800*2*PI*t):s=48000:d=2:c=5.1" \
        -c:a libopus -b:a 96k "${CLUSTER[@]}"
    add ffmpeg-opus-5.1.webm "$ffo,tracks=1,audio,opus,simpleblocks,blockgroups,cues,cues-end,codec-delay,discard-padding"

    # From 24 kHz ffmpeg writes SamplingFrequency 24000, the input rate 24000
    # in the OpusHead and a CodecDelay of 3.25 ms, half the pre-skip's 6.5 ms.
    ff "$d/ffmpeg-opus-24k.webm" -f lavfi -i "$(tone 24000 2)" -c:a libopus -b:a 24k "${CLUSTER[@]}"
    add ffmpeg-opus-24k.webm "$ffo,tracks=1,audio,opus,simpleblocks,blockgroups,cues,cues-end,codec-delay,discard-padding"

    ff "$d/ffmpeg-audio-opus-48k.webm" -f lavfi -i "$(stereo 48000 3)" "${OPUS[@]}" "${CLUSTER[@]}"
    add ffmpeg-audio-opus-48k.webm "$ffo,tracks=1,audio,opus,simpleblocks,blockgroups,cues,cues-end,codec-delay,discard-padding"

    # Audio only, mkvmerge ticks in about one sample of 48 kHz (20832 ns).
    local mma=${mmv/timecodescale=1000000/timecodescale=20832}
    mkvm --webm --no-cues -o "$d/mkvmerge-audio-opus-no-cues.webm" "$d/ffmpeg-audio-opus-48k.webm"
    add mkvmerge-audio-opus-no-cues.webm "$mma,tracks=1,audio,opus,simpleblocks,blockgroups,laced-xiph,codec-delay,discard-padding,from=ffmpeg-audio-opus-48k.webm"

    mkvm --webm --no-cues -o "$d/mkvmerge-audio-vorbis-no-cues.webm" "$d/ffmpeg-audio-stereo-48k.webm"
    add mkvmerge-audio-vorbis-no-cues.webm "$mma,tracks=1,audio,vorbis,simpleblocks,laced-ebml,laced-xiph,from=ffmpeg-audio-stereo-48k.webm"

    # GStreamer, not live (every buffer is taken in timestamp order, so the
    # interleaving does not depend on thread timing), one encoder thread.
    local gvp9=(vp9enc threads=1 deadline=1 cpu-used=4 target-bitrate=150000 keyframe-max-dist=25 lag-in-frames=0)
    local gvp8=(vp8enc threads=1 deadline=1 cpu-used=4 target-bitrate=150000 keyframe-max-dist=25 lag-in-frames=0)
    local graw=(video/x-raw,format=I420,width=160,height=120,framerate=25/1)
    gst videotestsrc is-live=false num-buffers=75 ! "${graw[@]}" ! "${gvp9[@]}" ! queue ! webmmux name=m "${GSTMUX[@]}" ! \
        filesink location="$d/gst.tmp.webm" \
        audiotestsrc is-live=false num-buffers=150 samplesperbuffer=960 ! audio/x-raw,rate=48000,channels=1 ! opusenc bitrate=32000 ! queue ! m.
    fixed_uids "$d/gst.tmp.webm" "$d/gstreamer-vp9-opus.webm"
    add gstreamer-vp9-opus.webm "muxer=gstreamer,patched,doctype=webm,doctypeversions=2+2,timecodescale=1000000,tracks=2,video,audio,vp9,opus,fps=25,simpleblocks,blockgroups,cues,cues-end,codec-delay,discard-padding,named"

    # A recorder's layout: streamable=true writes neither sizes nor Cues nor
    # a Duration, and the sources start at 300 ms as a capture joined late.
    local rec=(is-live=false timestamp-offset=300000000)
    gst videotestsrc "${rec[@]}" num-buffers=75 ! "${graw[@]}" ! "${gvp8[@]}" ! queue ! webmmux name=m streamable=true "${GSTMUX[@]}" ! \
        filesink location="$d/gst.tmp.webm" \
        audiotestsrc "${rec[@]}" num-buffers=130 samplesperbuffer=1024 ! audio/x-raw,rate=44100,channels=1 ! vorbisenc quality=0.1 ! queue ! m.
    fixed_uids "$d/gst.tmp.webm" "$d/gstreamer-recorder-vp8-vorbis.webm"
    add gstreamer-recorder-vp8-vorbis.webm "muxer=gstreamer,patched,doctype=webm,doctypeversions=2+2,timecodescale=1000000,tracks=2,video,audio,vp8,vorbis,fps=25,simpleblocks,blockgroups,live,unknown-cluster-size,no-duration,late-start,named"

    gst videotestsrc "${rec[@]}" num-buffers=75 ! "${graw[@]}" ! "${gvp9[@]}" ! queue ! webmmux name=m streamable=true "${GSTMUX[@]}" ! \
        filesink location="$d/gst.tmp.webm" \
        audiotestsrc "${rec[@]}" num-buffers=150 samplesperbuffer=960 ! audio/x-raw,rate=48000,channels=1 ! opusenc bitrate=32000 ! queue ! m.
    fixed_uids "$d/gst.tmp.webm" "$d/gstreamer-recorder-vp9-opus.webm"
    rm -f "$d/gst.tmp.webm"
    add gstreamer-recorder-vp9-opus.webm "muxer=gstreamer,patched,doctype=webm,doctypeversions=2+2,timecodescale=1000000,tracks=2,video,audio,vp9,opus,fps=25,simpleblocks,blockgroups,live,unknown-cluster-size,no-duration,late-start,codec-delay,discard-padding,named"
}

# A minute in small clusters, for seeking without an index and for the end
# read from the file's tail. Key frames come every 2 s, so most clusters do
# not start with one. The parser's read-failure tests walk every cluster again
# for each read a seek makes, a cost that grows with the square of the
# cluster count: files with video or Opus have clusters of 400 ms (some 150);
# the Vorbis-only file and the recorder's, cheap there, 200 ms (some 300).
build_long() {
    local d=$1
    local ffv=muxer=ffmpeg,doctype=webm,doctypeversions=2+2,timecodescale=1000000
    local mmv=muxer=mkvmerge,doctype=webm,doctypeversions=4+2,timecodescale=1000000
    local ffo=${ffv/doctypeversions=2+2/doctypeversions=4+2}
    local av=(-f lavfi -i "$(video 64x48 25 60)" -f lavfi -i "$(tone 44100 60)")
    local lvp8=("${VP8[@]}" -b:v 12k -g 50 -keyint_min 50)
    local short=(-cluster_time_limit 400)
    local tags=tracks=2,video,audio,vp8,vorbis,fps=25,simpleblocks,keyint=50

    ff "$d/ffmpeg-long.webm" "${av[@]}" "${lvp8[@]}" "${VORBIS[@]}" "${short[@]}"
    add ffmpeg-long.webm "$ffv,$tags,cues,cues-end"

    ff "$d/ffmpeg-live-long.webm" "${av[@]}" "${lvp8[@]}" "${VORBIS[@]}" "${short[@]}" -live 1
    add ffmpeg-live-long.webm "$ffv,$tags,live,no-duration"

    unknown_cluster_sizes "$d/ffmpeg-live-long.webm" "$d/patched-live-long-unknown-clusters.webm"
    add patched-live-long-unknown-clusters.webm "${ffv/muxer=ffmpeg/muxer=ffmpeg,patched},$tags,live,unknown-cluster-size,no-duration,from=ffmpeg-live-long.webm"

    # A later --cluster-length wins over the one in MKVMERGE.
    mkvm --webm --no-cues --cluster-length 400ms -o "$d/mkvmerge-long-no-cues.webm" "$d/ffmpeg-long.webm"
    add mkvmerge-long-no-cues.webm "$mmv,$tags,laced-ebml,laced-fixed,from=ffmpeg-long.webm"

    # ffmpeg refuses -live with AV1; mkvmerge gives AV1 without an index.
    mkvm --webm --no-cues -o "$d/mkvmerge-av1-opus-no-cues.webm" "$d/ffmpeg-av1-opus.webm"
    add mkvmerge-av1-opus-no-cues.webm "$mmv,tracks=2,video,audio,av1,opus,fps=25,simpleblocks,blockgroups,laced-ebml,laced-fixed,codec-delay,discard-padding,from=ffmpeg-av1-opus.webm"

    ff "$d/ffmpeg-audio-opus-live-long.webm" -f lavfi -i "$(tone 48000 60)" -c:a libopus -b:a 16k "${short[@]}" -live 1
    add ffmpeg-audio-opus-live-long.webm "$ffo,tracks=1,audio,opus,simpleblocks,blockgroups,live,no-duration,codec-delay,discard-padding"

    # The long file's Vorbis track alone (-D: no video), in mkvmerge's audio
    # ticks of about one sample at 44.1 kHz.
    mkvm --webm --no-cues --cluster-length 200ms -D -o "$d/mkvmerge-audio-vorbis-long-no-cues.webm" "$d/ffmpeg-long.webm"
    add mkvmerge-audio-vorbis-long-no-cues.webm "${mmv/timecodescale=1000000/timecodescale=22674},tracks=1,audio,vorbis,simpleblocks,laced-ebml,laced-fixed"

    # The recorder's layout at length: unknown sizes, first cluster at 300 ms.
    local rec=(is-live=false timestamp-offset=300000000)
    gst videotestsrc "${rec[@]}" num-buffers=1500 ! video/x-raw,format=I420,width=64,height=48,framerate=25/1 ! \
        vp8enc threads=1 deadline=1 cpu-used=4 target-bitrate=12000 keyframe-max-dist=50 lag-in-frames=0 ! queue ! \
        webmmux name=m streamable=true min-cluster-duration=200000000 max-cluster-duration=200000000 "${GSTMUX[@]}" ! \
        filesink location="$d/gst.tmp.webm" \
        audiotestsrc "${rec[@]}" num-buffers=2584 samplesperbuffer=1024 ! audio/x-raw,rate=44100,channels=1 ! vorbisenc quality=0.1 ! queue ! m.
    fixed_uids "$d/gst.tmp.webm" "$d/gstreamer-recorder-long.webm"
    rm -f "$d/gst.tmp.webm"
    add gstreamer-recorder-long.webm "muxer=gstreamer,patched,doctype=webm,doctypeversions=2+2,timecodescale=1000000,tracks=2,video,audio,vp8,vorbis,fps=25,simpleblocks,blockgroups,live,unknown-cluster-size,no-duration,late-start,named,keyint=50"
}

stamp_of() {
    # Tool versions are in too: another ffmpeg or mkvmerge writes other bytes.
    cat "$here/make-corpus.sh" "$here/expect.sh" | sha256sum | cut -d' ' -f1
    ffmpeg -hide_banner -version | head -n 1
    mkvmerge --version | head -n 1
    gst-inspect-1.0 --version | sed -n 2p
    gst-inspect-1.0 matroska | sed -n 's/^ *Version *//p'
}

main() {
    [[ $# -eq 2 && $1 == --demo ]] && { demo "$2"; return; }
    # Internal: the build alone, into an empty directory the caller made.
    [[ $# -eq 2 && $1 == --build ]] && { build "$2"; return; }
    [[ $# -eq 1 && $1 != -* ]] || die "usage: $me OUTDIR | $me --demo FILE"
    need ffmpeg ffprobe mkvmerge mkvinfo gst-launch-1.0 gst-inspect-1.0 flock sha256sum od dd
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
    # A build that fails is said, and made once more from nothing before the
    # corpus counts as failed: the first run on a fresh machine has failed
    # where the next one passed (tools setting themselves up on first use).
    # (A process of its own: in a condition bash would ignore set -e in it.)
    if ! "$BASH" "$here/make-corpus.sh" --build "$tmp"; then
        printf '%s: building the corpus failed (above); building it once more\n' "$me" >&2
        rm -rf "$tmp"
        tmp=$(mktemp -d "$out.tmp.XXXXXX")
        # shellcheck disable=SC2064
        trap "rm -rf '$tmp'" EXIT
        "$BASH" "$here/make-corpus.sh" --build "$tmp" || die "building the corpus failed twice"
    fi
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
