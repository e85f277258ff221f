#!/usr/bin/env bash
# Reference oracle for one Matroska/WebM file, built from ffmpeg/ffprobe and
# mkvinfo and cross-checked between them. Formats are in README.md.
#
#   expect.sh FILE              one line per frame   (the .expect files)
#   expect.sh --tracks FILE     one line per track   (the .tracks files)
#   expect.sh --container FILE  container facts that check-structure.sh tests
#                               (header and track lines first, then the rest)
#   expect.sh --private FILE    each track's codec private data in hex
#                               (the .private files)
#   expect.sh --durations FILE  each Opus packet's duration (the .durations
#                               files)
#   expect.sh --span FILE       each track's first pts and last end, per
#                               ffprobe (the .span files)
set -euo pipefail
export LC_ALL=C

me=expect.sh
die() { printf '%s: %s\n' "$me" "$*" >&2; exit 1; }

mode=frames
case ${1-} in
--tracks) mode=tracks; shift ;;
--container) mode=container; shift ;;
--private) mode=private; shift ;;
--durations) mode=durations; shift ;;
--span) mode=span; shift ;;
esac
[[ $# -eq 1 && -f $1 ]] || die "usage: $me [--tracks|--container|--private|--durations|--span] FILE"
file=$1
for t in ffmpeg ffprobe mkvinfo od; do
    command -v "$t" >/dev/null 2>&1 || die "'$t' not found (packages ffmpeg, mkvtoolnix)"
done

# In the C locale mkvinfo loses the rest of a line after a non-ASCII
# character (the ellipsis ending a shortened dump), line break included.
mkvinfo() { LC_ALL=C.UTF-8 command mkvinfo "$@"; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

mkvinfo -a -z -P "$file" </dev/null >"$tmp/info" || die "$file: mkvinfo failed"

if [[ $mode == private ]]; then
    # mkvinfo's full hex dump of CodecPrivate per TrackEntry, against ffmpeg's
    # extradata of the stream made from it (stream i is TrackEntry i+1).
    mkvinfo -X "$file" </dev/null | awk '
        /^\|  \+ Track number: / { n++; split($0, a, ": "); num[n] = a[2] + 0 }
        /^\|  \+ Codec ID: / { codec[n] = $0; sub(/^.*: /, "", codec[n]) }
        /^\|  \+ Codec.s private data: size [0-9]+ hexdump / {
            h = $0; sub(/^.* hexdump /, "", h); gsub(/ /, "", h); hex[n] = h
        }
        END { for (i = 1; i <= n; i++) print num[i] "\t" codec[i] "\t" hex[i] }' >"$tmp/mkvinfo-private" ||
        die "$file: mkvinfo -X failed"
    ffprobe -v error -show_streams -show_data "$file" </dev/null | awk '
        /^\[STREAM\]/ { s++; hex[s] = ""; dump = 0; next }
        /^extradata=/ { dump = 1; next }
        dump && /^[0-9a-f]+: / { h = substr($0, 11, 39); gsub(/ /, "", h); hex[s] = hex[s] h; next }
        { dump = 0 }
        END { for (i = 1; i <= s; i++) print hex[i] }' >"$tmp/ffprobe-private" ||
        die "$file: ffprobe -show_data failed"
    paste "$tmp/mkvinfo-private" "$tmp/ffprobe-private" | awk -F'\t' -v who="$me: $file: " '
        NF != 4 { print who "mkvinfo and ffprobe list different numbers of tracks" > "/dev/stderr"; exit 1 }
        # ffmpeg keeps no extradata for VP9: its CodecPrivate is listed unchecked.
        $3 != $4 && !($4 == "" && $2 == "V_VP9") {
            print who "track " $1 ": CodecPrivate and ffmpeg extradata differ" > "/dev/stderr"; exit 1
        }
        $3 != "" { print $1 "\t" $3 }'
    exit 0
fi

if [[ $mode == durations ]]; then
    # ffmpeg's Opus parser reads each packet's duration from its TOC byte,
    # given in the track's time base: every Opus duration is a multiple of
    # 2.5 ms, the nearest such multiple is the packet's (the time bases of
    # the corpus err by far less). The skip side data of the last says how
    # much of it is padding, in samples at 48 kHz. Stream i is TrackEntry i+1.
    sed -n 's/^|  + Track number: \([0-9][0-9]*\).*/\1/p' "$tmp/info" >"$tmp/numbers"
    ffprobe -v error -show_entries stream=index,codec_name,time_base -of compact=p=0 "$file" \
        </dev/null >"$tmp/codecs" || die "$file: ffprobe -show_streams failed"
    ffprobe -v error -show_entries packet=stream_index,duration:packet_side_data=discard_padding \
        -of compact=p=0 "$file" </dev/null >"$tmp/opus" || die "$file: ffprobe -show_packets failed"
    awk -F'|' -v who="$me: $file: " '
    FILENAME == ARGV[1] { number[FNR - 1] = $0; next }
    function field(k,   i) { for (i = 1; i <= NF; i++) if (index($i, k "=") == 1) return substr($i, length(k) + 2); return "" }
    FILENAME == ARGV[2] {
        if (field("codec_name") == "opus") {
            split(field("time_base"), tb, "/")
            scale[field("index")] = tb[1] * 1e9 / tb[2]
        }
        next
    }
    NF && (field("stream_index") in scale) {
        s = field("stream_index")
        if (field("duration") == "" || field("duration") == "N/A") { print who "an Opus packet without a duration" > "/dev/stderr"; exit 1 }
        d = int(field("duration") * scale[s] / 2500000 + 0.5) * 2500000
        p = field("discard_padding")
        if (p != "") d -= p * 1e9 / 48000
        if (d < 0) d = 0
        printf "%s\t%d\t%.0f\n", number[s], n[s]++, d
    }' "$tmp/numbers" "$tmp/codecs" "$tmp/opus"
    exit 0
fi

if [[ $mode == span ]]; then
    # Where each track's presentation starts and ends as ffmpeg sees it: the
    # earliest pts and the latest pts + duration, in the stream's time base
    # (TimestampScale / 1e9 s, so the product is a whole number of ns).
    # ffprobe's own start_time (µs) of each audio or video stream must agree
    # with the first; a subtitle stream gets the file's start in its place.
    sed -n 's/^|  + Track number: \([0-9][0-9]*\).*/\1/p' "$tmp/info" >"$tmp/numbers"
    ffprobe -v error -show_entries stream=index,codec_type,time_base,start_time -of compact=p=0 "$file" \
        </dev/null >"$tmp/streams" || die "$file: ffprobe -show_streams failed"
    ffprobe -v error -show_entries packet=stream_index,pts,duration -of compact=p=0 "$file" \
        </dev/null >"$tmp/packets" || die "$file: ffprobe -show_packets failed"
    awk -F'|' -v who="$me: $file: " '
    function fail(m) { print who m > "/dev/stderr"; bad = 1; exit 1 }
    function field(k,   i) { for (i = 1; i <= NF; i++) if (index($i, k "=") == 1) return substr($i, length(k) + 2); return "" }
    FILENAME == ARGV[1] { number[nt++] = $0; next }
    FILENAME == ARGV[2] {
        if (!NF) next
        s = field("index"); split(field("time_base"), tb, "/")
        scale[s] = tb[1] * 1e9 / tb[2]; start[s] = field("start_time"); type[s] = field("codec_type"); ns++
        next
    }
    # Side data (DiscardPadding, BlockAdditions) leaves lines of its own.
    $0 !~ /^stream_index=/ { next }
    {
        s = field("stream_index"); p = field("pts"); d = field("duration")
        if (p == "" || p == "N/A") fail("a packet of stream " s " without a pts")
        if (d == "" || d == "N/A") d = 0
        b = p * scale[s]; e = (p + d) * scale[s]
        if (!(s in first) || b < first[s]) first[s] = b
        if (!(s in end) || e > end[s]) end[s] = e
    }
    END {
        if (bad) exit 1
        if (ns != nt) fail("file has " nt " tracks, ffmpeg " ns " streams")
        for (s = 0; s < ns; s++) {
            if (!(s in first)) fail("track " number[s] " has no packets")
            if (type[s] != "subtitle" && (start[s] == "N/A" || (first[s] - start[s] * 1e9) ^ 2 >= 1e6))
                fail("track " number[s] ": earliest pts " first[s] " ns, ffprobe start_time " start[s] " s")
            printf "%s\t%.0f\t%.0f\n", number[s], first[s], end[s]
            if (s == 0 || first[s] < all1) all1 = first[s]
            if (s == 0 || end[s] > all2) all2 = end[s]
        }
        printf "all\t%.0f\t%.0f\n", all1, all2
    }' "$tmp/numbers" "$tmp/streams" "$tmp/packets"
    exit 0
fi

# mkvinfo's tree -> records, in file order:
#   H key value | S pos | E name pos | T num type codec cps w h rate ch dd
#   X num key=value (further track properties, in a fixed order)
#   B track ns key nframes kind datapos cluster additions discard_ns
#   F track ns key idx size
# A BlockGroup's key flag and its BlockAdditions and DiscardPadding are only
# known after its later children, so a block is held until the next element
# at or above its level.
awk -F'\t' -v file="$file" '
function ns(t,   neg, a, f) {
    neg = sub(/^-/, "", t)
    split(t, a, /[:.]/)
    f = substr(a[4] "000000000", 1, 9)
    t = ((a[1] * 60 + a[2]) * 60 + a[3]) * 1e9 + f
    return neg ? -t : t
}
function value(s) { sub(/^[^:]*: /, "", s); sub(/ at [0-9]+ size .*$/, "", s); return s }
function prop(k, v) { P[nt, k] = v }
# mkvinfo names elements it does not know without their value: read it from
# the file (an unsigned integer of data size bytes).
function rawuint(text,   a, n, v, cmd, line, b, i) {
    match(text, / at [0-9]+ size [0-9]+ data size [0-9]+$/)
    n = split(substr(text, RSTART + 1), a, " ")
    cmd = "od -An -tu1 -j " (a[2] + a[4] - a[7]) " -N " a[7] " \"" file "\""
    v = 0
    while ((cmd | getline line) > 0) { n = split(line, b, " "); for (i = 1; i <= n; i++) v = v * 256 + b[i] }
    close(cmd)
    return v
}
function first(s) { sub(/[ ,(].*$/, "", s); return s }
function flush(   i) {
    if (!pend) return
    # A BlockGroup child may come before or after its Block (GStreamer
    # writes DiscardPadding first).
    if (pkind == "group") { pkey = !gref; padd = gadd; pdiscard = gdiscard }
    printf "B\t%s\t%.0f\t%d\t%d\t%s\t%.0f\t%d\t%d\t%s\n", ptrack, pns, pkey, pframes, pkind, pdata, cluster, padd, pdiscard
    for (i = 0; i < pn; i++)
        printf "F\t%s\t%.0f\t%d\t%d\t%s\n", ptrack, pns, pkey, i, psize[i]
    pend = 0
}
function block(text, kind, keyflag,   s, a) {
    pend = 1; pkind = kind; pkey = keyflag; pn = 0; padd = 0; pdiscard = "-"
    s = text; sub(/^.*track number /, "", s); ptrack = first(s)
    s = text; sub(/ frame\(s\).*$/, "", s); sub(/^.* /, "", s); pframes = s
    s = text; sub(/^.*timestamp /, "", s); pns = ns(first(s))
    match(text, / at [0-9]+ size [0-9]+ data size [0-9]+$/)
    split(substr(text, RSTART + 1), a, " ")
    pdata = a[2] + a[4] - a[7]
}
{
    d = index($0, "+") - 1
    text = substr($0, d + 3)
    if (pend && d <= pdepth) flush()
    pos = ""
    if (match(text, / at [0-9]+( |$)/)) { pos = substr(text, RSTART + 4, RLENGTH - 4); sub(/ $/, "", pos) }
}
d == 0 { top = text; if (text ~ /^Segment/) print "S\t" pos; next }
d == 1 && top ~ /^EBML head/ && text ~ /^Document type: / { print "H\tdoctype\t" value(text); next }
d == 1 && top ~ /^EBML head/ && text ~ /^Document type version: / { dtv = value(text); next }
d == 1 && top ~ /^EBML head/ && text ~ /^Document type read version: / { dtrv = value(text); next }
d == 1 && top ~ /^Segment/ {
    name = text; sub(/( at |:).*$/, "", name); l1 = name
    gsub(/ /, "", name); name = tolower(name)
    if (name == "cluster") cluster++
    print "E\t" name "\t" pos
    next
}
l1 == "Segment information" && text ~ /^Timestamp scale: / { tcs = value(text); next }
l1 == "Segment information" && text ~ /^Duration: / { print "H\tduration\t" sprintf("%.0f", ns(value(text))); next }
l1 == "Segment information" && text ~ /^Writing application: / { print "H\twritingapp\t" value(text); next }
l1 == "Tracks" && d == 2 && text ~ /^Track( at|$)/ { nt++; num[nt] = type[nt] = codec[nt] = ""; cps[nt] = 0; w[nt] = h[nt] = rate[nt] = ch[nt] = dd[nt] = "-"; next }
l1 == "Tracks" && nt {
    if (text ~ /^Track number: /) num[nt] = first(value(text))
    else if (text ~ /^Track type: /) type[nt] = value(text)
    else if (text ~ /^Codec ID: /) codec[nt] = value(text)
    else if (text ~ /^Codec.s private data: size /) { s = value(text); sub(/^size /, "", s); cps[nt] = first(s) }
    else if (text ~ /^Default duration: /) dd[nt] = sprintf("%.0f", ns(first(value(text))))
    else if (text ~ /^Pixel width: /) w[nt] = value(text)
    else if (text ~ /^Pixel height: /) h[nt] = value(text)
    else if (text ~ /^Sampling frequency: /) rate[nt] = value(text)
    else if (text ~ /^Channels: /) ch[nt] = value(text)
    else if (text ~ /^Codec-inherent delay: /) prop("codec_delay_ns", sprintf("%.0f", ns(value(text))))
    else if (text ~ /^Seek pre-roll: /) prop("seek_preroll_ns", sprintf("%.0f", ns(value(text))))
    else if (text ~ /^Language: /) prop("language", value(text))
    else if (text ~ /^Language \(IETF BCP 47\): /) prop("language_ietf", value(text))
    else if (d == 3 && text ~ /^Name: /) prop("name", value(text))
    else if (text ~ /^Bit depth: /) prop("bit_depth", value(text))
    else if (text ~ /^Display width: /) prop("display_width", value(text))
    else if (text ~ /^Display height: /) prop("display_height", value(text))
    else if (text ~ /^Display unit: /) prop("display_unit", first(value(text)))
    else if (text ~ /^Pixel crop (left|top|right|bottom): /) { s = text; sub(/^Pixel crop /, "", s); sub(/:.*$/, "", s); prop("crop_" s, value(text)) }
    else if (text ~ /^Interlaced: /) prop("interlaced", value(text))
    else if (text ~ /^Field order: /) prop("field_order", first(value(text)))
    else if (text ~ /^\(Unknown element: VideoAlphaMode;/) prop("alpha_mode", rawuint(text))
    else if (text ~ /^Alpha mode: /) prop("alpha_mode", first(value(text)))
    else if (text ~ /^Color matrix coefficients: /) prop("colour_matrix", first(value(text)))
    else if (text ~ /^Color range: /) prop("colour_range", first(value(text)))
    else if (text ~ /^Color transfer: /) prop("colour_transfer", first(value(text)))
    else if (text ~ /^Color primaries: /) prop("colour_primaries", first(value(text)))
    else if (text ~ /^Bits per channel: /) prop("colour_bits", first(value(text)))
    else if (text ~ /^Maximum content light: /) prop("max_cll", value(text))
    else if (text ~ /^Maximum frame light: /) prop("max_fall", value(text))
    else if (text ~ /^(Red|Green|Blue|White) color coordinate [xy]: /) {
        s = tolower(text); sub(/ color coordinate /, "_", s); sub(/:.*$/, "", s); prop("mastering_" s, value(text))
    }
    else if (text ~ /^Maximum luminance: /) prop("luminance_max", value(text))
    else if (text ~ /^Minimum luminance: /) prop("luminance_min", value(text))
    next
}
l1 != "Cluster" { next }
text ~ /^Simple block: / { pdepth = d; block(text, "simple", text ~ /^Simple block: [^t]*key/); next }
text ~ /^Block group/ { gdepth = d; gref = gadd = 0; gdiscard = "-"; next }
text ~ /^Block: / { block(text, "group", 1); pdepth = gdepth; next }
text ~ /^Reference block/ {
    gref = 1
    if (match(text, /data size [0-9]+$/)) { s = substr(text, RSTART + 10) + 0; if (s > refbytes) refbytes = s }
    next
}
text ~ /^Additions/ { gadd = 1; next }
text ~ /^Discard padding: / { gdiscard = value(text); next }
text ~ /^Frame at / && pend {
    s = text; sub(/^.* size /, "", s); psize[pn++] = s
    next
}
BEGIN {
    nkeys = split("codec_delay_ns seek_preroll_ns bit_depth language language_ietf name " \
                  "display_width display_height display_unit crop_left crop_top crop_right crop_bottom " \
                  "interlaced field_order alpha_mode colour_bits colour_matrix colour_range colour_transfer colour_primaries " \
                  "max_cll max_fall mastering_red_x mastering_red_y mastering_green_x mastering_green_y " \
                  "mastering_blue_x mastering_blue_y mastering_white_x mastering_white_y luminance_max luminance_min", keys, " ")
}
END {
    flush()
    # Elements left out take their default values; mkvmerge omits Channels: 1.
    print "H\ttimecodescale\t" (tcs == "" ? 1000000 : tcs)
    print "H\tdoctypeversions\t" (dtv == "" ? 1 : dtv) "+" (dtrv == "" ? 1 : dtrv)
    print "H\treferencebytes\t" (refbytes + 0)
    for (i = 1; i <= nt; i++) {
        t = type[i]; if (t == "subtitles") t = "subtitle"
        if (t == "audio" && rate[i] == "-") rate[i] = 8000
        if (t == "audio" && ch[i] == "-") ch[i] = 1
        print "T\t" num[i] "\t" t "\t" codec[i] "\t" cps[i] "\t" w[i] "\t" h[i] "\t" rate[i] "\t" ch[i] "\t" dd[i]
        for (k = 1; k <= nkeys; k++) if ((i, keys[k]) in P) print "X\t" num[i] "\t" keys[k] "=" P[i, keys[k]]
    }
}' "$tmp/info" >"$tmp/rec"

grep -q '^T' "$tmp/rec" || die "$file: mkvinfo shows no tracks"

# Frame lines that do not add up to the blocks' own counts would make every
# later check lie.
awk -F'\t' '$1 == "B" { want += $5 } $1 == "F" { got++ } END { exit want != got }' "$tmp/rec" ||
    die "$file: mkvinfo frame lines do not match the blocks' frame counts"

if [[ $mode == container ]]; then
    # Header bytes that mkvinfo does not show: element size fields (to tell
    # "unknown" from a size mkvinfo inferred), CRC-32 children, lacing bits.
    awk -F'\t' '$1 == "S" { print $2 } $1 == "E" { print $3 } $1 == "B" { print $7 }' "$tmp/rec" >"$tmp/offsets"
    od -An -v -tu1 -w16 "$file" | awk '
        FNR == NR { for (i = 0; i < 14; i++) want[$1 + i] = 1; next }
        { for (i = 1; i <= NF; i++) if ((base + i - 1) in want) print base + i - 1, $i; base += NF }
    ' "$tmp/offsets" - >"$tmp/bytes"
    awk -F'\t' '
    function vlen(b) { return b >= 128 ? 1 : b >= 64 ? 2 : b >= 32 ? 3 : b >= 16 ? 4 : b >= 8 ? 5 : b >= 4 ? 6 : b >= 2 ? 7 : b >= 1 ? 8 : 0 }
    # "pos size crc": size is "unknown" when every value bit is set.
    function header(p,   il, sl, v, i, all) {
        il = vlen(by[p]); sl = vlen(by[p + il])
        if (!il || !sl) return "bad"
        v = by[p + il] - 2 ^ (8 - sl); all = (v == 2 ^ (8 - sl) - 1)
        for (i = 1; i < sl; i++) { v = v * 256 + by[p + il + i]; if (by[p + il + i] != 255) all = 0 }
        return (all ? "unknown" : v) "\t" (by[p + il + sl] == 191 && by[p + il + sl + 1] == 132)
    }
    FNR == NR { split($0, a, " "); by[a[1]] = a[2]; next }
    $1 == "H" { print $2 "\t" $3 }
    $1 == "S" { split(header($2), a, "\t"); print "segment\t" $2 "\t" a[1] }
    $1 == "E" { print "element\t" $2 "\t" $3 "\t" header($3) }
    $1 == "T" { print "track\t" $2 "\t" $3 "\t" $4 "\t" $5 "\t" $6 "\t" $7 "\t" $8 "\t" $9 "\t" $10 }
    $1 == "X" { k = $3; sub(/=.*/, "", k); v = $3; sub(/^[^=]*=/, "", v); print "trackprop\t" $2 "\t" k "\t" v }
    $1 == "B" {
        f = by[$7 + vlen(by[$7]) + 2]
        lace = int(f / 2) % 4
        print "block\t" $2 "\t" $3 "\t" $4 "\t" $5 "\t" $6 "\t" (lace == 0 ? "none" : lace == 1 ? "xiph" : lace == 2 ? "fixed" : "ebml") "\t" $8 "\t" $9 "\t" $10
    }' "$tmp/bytes" <(grep '^[HTX]' "$tmp/rec"; grep -v '^[HTX]' "$tmp/rec")
    exit 0
fi

ffprobe -v error -show_entries stream=index,codec_type,time_base,width,height,sample_rate,channels,extradata_size,sample_aspect_ratio,color_range,color_space,color_transfer,color_primaries:stream_tags=language,title \
    -of compact=p=0 "$file" </dev/null >"$tmp/streams.all" || die "$file: ffprobe -show_streams failed"
# A stream with side data (HDR metadata) adds an empty line for it.
awk 'NF' "$tmp/streams.all" >"$tmp/streams"

if [[ $mode == tracks ]]; then
    # Matroska track i is ffmpeg stream i-1: the demuxer makes its streams in
    # TrackEntry order and ffprobe has no track number (its id is N/A).
    awk -F'\t' -v who="$me: $file: " '
    function fail(m) { print who m > "/dev/stderr"; bad = 1; exit 1 }
    BEGIN {
        split("1 bt709 2 unknown 4 bt470m 5 bt470bg 6 smpte170m 9 bt2020", m, " "); for (i = 1; i in m; i += 2) prim[m[i]] = m[i + 1]
        split("1 bt709 2 unknown 6 smpte170m 16 smpte2084 18 arib-std-b67", m, " "); for (i = 1; i in m; i += 2) trc[m[i]] = m[i + 1]
        split("0 gbr 1 bt709 2 unknown 5 bt470bg 6 smpte170m 9 bt2020nc", m, " "); for (i = 1; i in m; i += 2) mat[m[i]] = m[i + 1]
        split("0 unknown 1 tv 2 pc", m, " "); for (i = 1; i in m; i += 2) rng[m[i]] = m[i + 1]
    }
    # A Colour value against the name ffprobe gives it, where both are known.
    function colour(what, key, names, ffkey,   v) {
        if (!((t, key) in X) || !(X[t, key] in names)) return
        v = names[X[t, key]]
        # BT.601 has two names; ffmpeg may give either for a VP9 stream.
        if (v == "smpte170m" && S[ffkey] == "bt470bg") return
        if (S[ffkey] != v) fail("track " T[t, 2] " " what " " X[t, key] " (" v ") vs ffprobe " S[ffkey])
    }
    FNR == NR {
        if ($1 == "T") { nt++; for (i = 1; i <= 10; i++) T[nt, i] = $i; nx[nt] = 0 }
        if ($1 == "X") { k = $3; sub(/=.*/, "", k); v = $3; sub(/^[^=]*=/, "", v); X[nt, k] = v; xs[nt, ++nx[nt]] = $3 }
        next
    }
    {
        n = split($0, kv, "|"); delete S
        for (i = 1; i <= n; i++) { k = kv[i]; sub(/=.*/, "", k); v = kv[i]; sub(/^[^=]*=/, "", v); S[k] = v }
        ns++; t = ns
        if (t > nt) fail("ffmpeg has more streams than the file has tracks")
        if (S["codec_type"] != T[t, 3]) fail("track " T[t, 2] " is " T[t, 3] " but ffmpeg stream " S["index"] " is " S["codec_type"])
        if (T[t, 3] == "video" && (S["width"] != T[t, 6] || S["height"] != T[t, 7]))
            fail("track " T[t, 2] " size " T[t, 6] "x" T[t, 7] " vs ffprobe " S["width"] "x" S["height"])
        # ffmpeg reports the rate Opus decodes at, 48 kHz, whatever the track says.
        ffrate = T[t, 4] == "A_OPUS" ? 48000 : T[t, 8]
        if (T[t, 3] == "audio" && (S["sample_rate"] != ffrate || S["channels"] != T[t, 9]))
            fail("track " T[t, 2] " audio " T[t, 8] "/" T[t, 9] " vs ffprobe " S["sample_rate"] "/" S["channels"])
        if (S["extradata_size"] + 0 > 0 && S["extradata_size"] != T[t, 5])
            fail("track " T[t, 2] " codec private " T[t, 5] " bytes vs ffprobe extradata " S["extradata_size"])
        if (T[t, 3] == "video" && X[t, "display_unit"] + 0 == 0) {
            # The display size is the pixel size stretched by the sample aspect ratio.
            dw = (t, "display_width") in X ? X[t, "display_width"] : T[t, 6]
            dh = (t, "display_height") in X ? X[t, "display_height"] : T[t, 7]
            sar = S["sample_aspect_ratio"]; if (sar == "" || sar == "N/A" || sar ~ /^0:/) sar = "1:1"
            split(sar, r, ":")
            if (dw * T[t, 7] * r[2] != T[t, 6] * dh * r[1])
                fail("track " T[t, 2] " display " dw "x" dh " for " T[t, 6] "x" T[t, 7] " vs ffprobe sample aspect ratio " sar)
        }
        # The default language is eng; ffmpeg lists und as no language at all.
        lang = (t, "language") in X ? X[t, "language"] : "eng"
        fflang = "tag:language" in S ? S["tag:language"] : "und"
        if (lang != fflang) fail("track " T[t, 2] " language " lang " vs ffprobe " fflang)
        if (X[t, "name"] != S["tag:title"]) fail("track " T[t, 2] " name \"" X[t, "name"] "\" vs ffprobe title \"" S["tag:title"] "\"")
        colour("colour primaries", "colour_primaries", prim, "color_primaries")
        colour("colour transfer", "colour_transfer", trc, "color_transfer")
        colour("colour matrix", "colour_matrix", mat, "color_space")
        colour("colour range", "colour_range", rng, "color_range")
        a = b = "-"
        if (T[t, 3] == "video") { a = T[t, 6]; b = T[t, 7] }
        if (T[t, 3] == "audio") { a = T[t, 8]; b = T[t, 9] }
        out[t] = T[t, 2] "\t" T[t, 3] "\t" T[t, 4] "\t" T[t, 5] "\t" a "\t" b "\t" T[t, 10]
        for (i = 1; i <= nx[t]; i++) out[t] = out[t] "\t" xs[t, i]
    }
    END {
        if (bad) exit 1
        if (ns != nt) fail("file has " nt " tracks, ffmpeg " ns " streams")
        for (t = 1; t <= nt; t++) print out[t]
    }' "$tmp/rec" "$tmp/streams"
    exit 0
fi

# Packets in demuxer order (= block order; framemd5 itself is interleaved
# by dts across streams, so it only serves as a per-stream cross-check).
ffprobe -v error -show_data_hash MD5 -show_entries packet=stream_index,pts,size,flags,data_hash \
    -of compact=p=0 "$file" </dev/null >"$tmp/packets.all" || die "$file: ffprobe -show_packets failed"
# A packet with side data (Opus DiscardPadding) goes on after a line break.
awk '/^\|/ { last = last $0; next } NR > 1 { print last } { last = $0 } END { if (NR) print last }' \
    "$tmp/packets.all" >"$tmp/packets"
# -copyinkf: stream copy would drop the frames before a video track's first
# key frame.
ffmpeg -nostdin -v error -i "$file" -map 0 -c copy -copyinkf -f framemd5 - >"$tmp/framemd5" 2>"$tmp/ffmpeg.err" ||
    die "$file: ffmpeg framemd5 failed: $(head -c 500 "$tmp/ffmpeg.err")"

# Before time zero ffmpeg's demuxer gives some blocks no pts of its own (Vorbis
# here), and ffprobe fills in an estimate from the packet durations. Which
# packets those are shows only without the parser's fill-in.
: >"$tmp/raw-pts"
if awk -F'\t' '$1 == "X" && $3 ~ /^codec_delay_ns=/ { d[$2] = substr($3, 16) }
                $1 == "B" { b[++n] = $2; t[n] = $3 }
                END { for (i = 1; i <= n; i++) if (t[i] - d[b[i]] < 0) exit 0; exit 1 }' "$tmp/rec" "$tmp/rec"; then
    ffprobe -v error -fflags +noparse -show_entries packet=pts -of csv=p=0 "$file" </dev/null >"$tmp/raw-pts" ||
        die "$file: ffprobe -fflags +noparse failed"
fi

awk -F'\t' -v who="$me: $file: " '
BEGIN { nt = 0 }
function fail(m) { print who m > "/dev/stderr"; bad = 1; exit 1 }
function kv(line,   n, i, k, v, p) {
    delete R; n = split(line, p, "|")
    for (i = 1; i <= n; i++) { k = p[i]; sub(/=.*/, "", k); v = p[i]; sub(/^[^=]*=/, "", v); R[k] = v }
}
FILENAME == ARGV[1] {
    if ($1 == "T") { track[nt] = $2; type[nt] = $3; nt++ }
    if ($1 == "F") { nf++; ft[nf] = $2; fns[nf] = $3; fkey[nf] = $4; fidx[nf] = $5; fsize[nf] = $6; cnt[$2]++ }
    if ($1 == "X" && $3 ~ /^codec_delay_ns=/) delay[$2] = substr($3, 16)
    if ($1 == "H" && $2 == "timecodescale") tcs = $3
    next
}
FILENAME == ARGV[5] { raw[FNR] = $1; next }
FILENAME == ARGV[2] {
    kv($0); split(R["time_base"], tb, "/"); s = R["index"]
    num[s] = tb[1]; den[s] = tb[2]; ctype[s] = R["codec_type"]; nst++
    next
}
FILENAME == ARGV[3] {
    kv($0); np++
    s = R["stream_index"]; ps[np] = s; pts[np] = R["pts"]; psize[np] = R["size"]; pkey[np] = (R["flags"] ~ /K/)
    h = R["data_hash"]; sub(/^MD5:/, "", h); pmd5[np] = h
    seq[s] = seq[s] " " psize[np] ":" h
    next
}
/^#/ { next }
{ gsub(/ /, ""); split($0, c, ","); mseq[c[1]] = mseq[c[1]] " " c[5] ":" c[6] }
END {
    if (bad) exit 1
    if (nst != nt) fail("file has " nt " tracks, ffmpeg " nst " streams")
    for (s = 0; s < nst; s++) {
        if (ctype[s] != type[s]) fail("track " track[s] " is " type[s] " but ffmpeg stream " s " is " ctype[s])
        if (seq[s] != mseq[s]) fail("ffprobe and framemd5 disagree on the packets of stream " s)
        n = split(seq[s], junk, " ")
        if (n != cnt[track[s]] + 0) fail("track " track[s] ": " cnt[track[s]] + 0 " frames in the container, " n " ffmpeg packets")
    }
    if (np != nf) fail(nf " frames in the container, " np " ffmpeg packets")
    for (i = 1; i <= np; i++) {
        t = track[ps[i]]
        if (t != ft[i]) fail("frame " i ": ffmpeg packet is track " t ", container frame is track " ft[i])
        if (psize[i] != fsize[i]) fail("frame " i " (track " t "): ffmpeg size " psize[i] ", container " fsize[i])
        tn = "-"
        if (pts[i] != "N/A") tn = sprintf("%.0f", pts[i] * num[ps[i]] * 1e9 / den[ps[i]])
        # A track with a CodecDelay plays that much earlier than its blocks
        # say. ffmpeg subtracts the delay rounded to whole ticks; the listing
        # gives the exact difference.
        d = delay[t] + 0
        if (fidx[i] == 0) {
            ct = sprintf("%.0f", fns[i] - d)
            want = sprintf("%.0f", fns[i] - tcs * int(d / tcs + 0.5))
            estimate = ct + 0 < 0 && raw[i] == "N/A"
            if (tn != want && !estimate)
                fail("frame " i " (track " t "): ffmpeg time " tn " ns, block time " fns[i] " ns" (d ? " less the codec delay " d " ns" : ""))
            # Later laces keep ffmpeg estimate, moved as their first frame was.
            shift = tn == "-" ? 0 : ct - tn
            tn = ct
        } else if (tn != "-") {
            tn = sprintf("%.0f", tn + shift)
        }
        if (type[ps[i]] == "video" && pkey[i] != fkey[i]) fail("frame " i " (track " t "): key flag " fkey[i] " in the container, " pkey[i] " from ffmpeg")
        line[i] = t "\t" tn "\t" fkey[i] "\t" fidx[i] "\t" fsize[i] "\t" pmd5[i]
    }
    for (i = 1; i <= np; i++) print line[i]
}' "$tmp/rec" "$tmp/streams" "$tmp/packets" "$tmp/framemd5" "$tmp/raw-pts"
