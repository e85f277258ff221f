#!/usr/bin/env bash
# Checks that every corpus file really has the layout its MANIFEST tags
# claim, reading the container through mkvinfo (expect.sh --container) and
# the header bytes mkvinfo does not show. Tags are checked both ways: a
# layout that is present without its tag fails as well.
#
#   check-structure.sh OUTDIR
#
# The awk programs handed to q() are single-quoted on purpose.
# shellcheck disable=SC2016
set -euo pipefail
export LC_ALL=C

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
[[ $# -eq 1 ]] || { echo "usage: check-structure.sh OUTDIR" >&2; exit 2; }
dir=$1
name=corpus
fails=0

ok() { printf 'ok %s: %s\n' "$name" "$1"; }
fail() { printf 'FAIL %s: %s\n' "$name" "$1"; fails=$((fails + 1)); }
same() { # WHAT GOT WANT
    if [[ $2 == "$3" ]]; then ok "$1: $2"; else fail "$1: got '$2', want '$3'"; fi
}

[[ -f $dir/MANIFEST ]] || { fail "no MANIFEST in $dir"; exit 1; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# Every media file is listed and every listed file is there.
listed=$(cut -f1 "$dir/MANIFEST" | sort)
present=$(cd "$dir" && find . -maxdepth 1 -type f \( -name '*.webm' -o -name '*.mkv' \) | sed 's|^\./||' | sort)
same "media files listed in MANIFEST" "$(tr '\n' ' ' <<<"$present")" "$(tr '\n' ' ' <<<"$listed")"

flags='^(video|audio|subtitle|vp8|vp9|av1|vorbis|opus|simpleblocks|blockgroups|laced-xiph|laced-ebml|laced-fixed|long-references|cues|cues-front|cues-end|live|unknown-cluster-size|no-duration|crc32|patched|negative-times|late-start|anamorphic|crop|interlaced|named|languages|alpha|hdr|hdr-metadata|vp9-private|codec-delay|discard-padding)$'
keys='^(muxer|doctype|doctypeversions|timecodescale|tracks|fps|keyint|first-key-cluster|track-numbers|from)$'

while IFS=$'\t' read -r -u 3 name props; do
    f=$dir/$name
    [[ -f $f ]] || { fail "file missing"; continue; }
    c=$tmp/container
    if ! "$here/expect.sh" --container "$f" >"$c" 2>"$tmp/err"; then
        fail "expect.sh --container: $(head -c 300 "$tmp/err")"
        continue
    fi
    q() { local p=$1; shift; awk -F'\t' "$@" "$p" "$c"; }

    declare -A tag=()
    IFS=, read -ra list <<<"$props"
    for t in "${list[@]}"; do
        case $t in
        *=*) tag[${t%%=*}]=${t#*=} ;;
        *) tag[$t]=1 ;;
        esac
        if [[ $t == *=* && ! ${t%%=*} =~ $keys || $t != *=* && ! $t =~ $flags ]]; then
            fail "unknown tag '$t'"
        fi
    done

    # The stored listings are what the oracle says about the file today.
    for kind in expect tracks private durations span; do
        opt=()
        [[ $kind != expect ]] && opt=("--$kind")
        if ! "$here/expect.sh" "${opt[@]}" "$f" >"$tmp/fresh" 2>"$tmp/err"; then
            fail "expect.sh ${opt[*]}: $(head -c 300 "$tmp/err")"
        elif cmp -s "$tmp/fresh" "$f.$kind"; then
            ok "$name.$kind matches a fresh expect.sh run ($(wc -l <"$tmp/fresh") lines)"
        else
            fail "$name.$kind differs from a fresh expect.sh run"
        fi
    done

    case ${tag[muxer]-} in
    ffmpeg) same "writing application" "$(q '$1 == "writingapp" { print substr($2, 1, 4) }')" Lavf ;;
    mkvmerge) same "writing application" "$(q '$1 == "writingapp" { print substr($2, 1, 8) }')" mkvmerge ;;
    gstreamer) same "writing application" "$(q '$1 == "writingapp" { print substr($2, 1, 9) }')" GStreamer ;;
    *) fail "muxer tag '${tag[muxer]-}' is not ffmpeg, mkvmerge or gstreamer" ;;
    esac
    same "doc type" "$(q '$1 == "doctype" { print $2 }')" "${tag[doctype]-?}"
    same "DocTypeVersion+DocTypeReadVersion" "$(q '$1 == "doctypeversions" { print $2 }')" "${tag[doctypeversions]-?}"
    tcs=$(q '$1 == "timecodescale" { print $2 }')
    same "timecode scale" "$tcs" "${tag[timecodescale]-?}"
    same "track count" "$(q '$1 == "track" { n++ } END { print n + 0 }')" "${tag[tracks]-?}"
    same "track numbers" "$(q '$1 == "track" { s = s (s == "" ? "" : "+") $2 } END { print s }')" \
        "${tag[track-numbers]-$(seq -s+ 1 "${tag[tracks]-1}")}"

    want=""
    for t in video audio subtitle; do [[ -n ${tag[$t]-} ]] && want+="$t "; done
    same "track types" "$(q '$1 == "track" { s[$3] = 1 } END { for (t in s) print t }' | sort | tr '\n' ' ')" \
        "$(tr ' ' '\n' <<<"$want" | grep . | sort | tr '\n' ' ')"

    want=""
    for t in av1 opus vorbis vp8 vp9; do [[ -n ${tag[$t]-} ]] && want+="$t "; done
    same "codecs" "$(q '$1 == "track" { c = $4 == "V_VP8" ? "vp8" : $4 == "V_VP9" ? "vp9" : $4 == "V_AV1" ? "av1" : $4 == "A_VORBIS" ? "vorbis" : $4 == "A_OPUS" ? "opus" : ""; if (c != "") s[c] = 1 }
        END { for (c in s) print c }' | sort | tr '\n' ' ')" "$want"

    want=""
    [[ -n ${tag[blockgroups]-} ]] && want+="group "
    [[ -n ${tag[simpleblocks]-} ]] && want+="simple "
    same "block kinds" "$(q '$1 == "block" { s[$6] = 1 } END { if ("group" in s) printf "group "; if ("simple" in s) printf "simple " }')" "$want"

    same "a ReferenceBlock over 2 bytes" "$(q '$1 == "referencebytes" { print ($2 > 2 ? "yes" : "no") }')" \
        "$([[ -n ${tag[long-references]-} ]] && echo yes || echo no)"

    want=""
    for t in ebml fixed xiph; do [[ -n ${tag[laced-$t]-} ]] && want+="$t "; done
    same "lacing kinds" "$(q '$1 == "block" && $7 != "none" { s[$7] = 1 } END { for (t in s) print t }' | sort | tr '\n' ' ')" "${want:-}"

    got=$(q '$1 == "element" && $2 == "cluster" { if (first == "") first = $3 + 0; last = $3 + 0 }
             $1 == "element" && $2 == "cues" { at[++n] = $3 + 0 }
             END {
                 for (i = 1; i <= n; i++) { if (at[i] > last) end++; else if (at[i] < first) front++ }
                 print n == 0 ? "none" : first == "" ? "no clusters" : front == n ? "front" : end == n ? "end" : "between clusters"
             }')
    if [[ -n ${tag[cues-front]-} ]]; then want=front
    elif [[ -n ${tag[cues-end]-} ]]; then want=end
    elif [[ -n ${tag[cues]-} ]]; then want=$got
    else want=none; fi
    [[ -n ${tag[cues]-} && $want == none ]] && want="front or end"
    same "cues" "$got" "$want"

    same "segment size unknown (live)" "$(q '$1 == "segment" { print $3 == "unknown" ? "yes" : "no" }')" \
        "$([[ -n ${tag[live]-} ]] && echo yes || echo no)"

    same "clusters of unknown size" \
        "$(q '$1 == "element" && $2 == "cluster" { n++; u += $4 == "unknown" } END { print n == 0 ? "no clusters" : u == 0 ? "none" : u == n ? "all" : "some" }')" \
        "$([[ -n ${tag[unknown-cluster-size]-} ]] && echo all || echo none)"

    same "top-level elements with a CRC-32" \
        "$(q '$1 == "element" && $2 != "ebmlvoid" { n++; k += $5 } END { print k == 0 ? "none" : k == n ? "all" : "some" }')" \
        "$([[ -n ${tag[crc32]-} ]] && echo all || echo none)"

    yesno() { [[ -n ${tag[$1]-} ]] && echo yes || echo no; }
    same "Duration absent (no-duration)" "$(q '$1 == "duration" { d = 1 } END { print d ? "no" : "yes" }')" "$(yesno no-duration)"
    same "a block before time zero (negative-times)" "$(q '$1 == "block" && $3 < 0 { n++ } END { print n ? "yes" : "no" }')" "$(yesno negative-times)"
    same "first block at 100 ms or later (late-start)" \
        "$(q '$1 == "block" && (first == "" || $3 < first) { first = $3 } END { print (first != "" && first >= 1e8 ? "yes" : "no") }')" "$(yesno late-start)"
    # Track properties, from the trackprop lines (mkvinfo's values).
    tp() { q '$1 == "trackprop" { p[$2, $3] = $4 } $1 == "track" { t[++n] = $2; type[$2] = $3; codec[$2] = $4; cp[$2] = $5; w[$2] = $6; h[$2] = $7 }
        END { for (i = 1; i <= n; i++) { k = t[i]; if ('"$1"') { print "yes"; exit } } print "no" }'; }
    same "display size other than the pixel size (anamorphic)" \
        "$(tp 'type[k] == "video" && p[k, "display_unit"] + 0 == 0 && ((k, "display_width") in p) && p[k, "display_width"] * h[k] != w[k] * p[k, "display_height"]')" "$(yesno anamorphic)"
    same "PixelCrop (crop)" "$(tp 'p[k, "crop_left"] + p[k, "crop_top"] + p[k, "crop_right"] + p[k, "crop_bottom"] > 0')" "$(yesno crop)"
    same "FlagInterlaced 1 (interlaced)" "$(tp 'p[k, "interlaced"] == 1')" "$(yesno interlaced)"
    same "a track Name (named)" "$(tp '(k, "name") in p')" "$(yesno named)"
    same "two tracks of a type in different languages (languages)" "$(q '$1 == "track" { t[++n] = $2; type[$2] = $3; lang[$2] = "eng" }
        $1 == "trackprop" && $3 == "language" { lang[$2] = $4 }
        END { for (i = 1; i <= n; i++) for (j = 1; j < i; j++) if (type[t[i]] == type[t[j]] && lang[t[i]] != lang[t[j]]) { print "yes"; exit } print "no" }')" "$(yesno languages)"
    same "CodecDelay (codec-delay)" "$(tp 'p[k, "codec_delay_ns"] > 0')" "$(yesno codec-delay)"
    same "DiscardPadding (discard-padding)" "$(q '$1 == "block" && $10 != "-" { n++ } END { print n ? "yes" : "no" }')" "$(yesno discard-padding)"
    same "VP9 CodecPrivate (vp9-private)" "$(tp 'codec[k] == "V_VP9" && cp[k] > 0')" "$(yesno vp9-private)"
    same "PQ or HLG transfer (hdr)" "$(tp 'p[k, "colour_transfer"] == 16 || p[k, "colour_transfer"] == 18')" "$(yesno hdr)"
    same "light levels or mastering display (hdr-metadata)" \
        "$(tp '((k, "max_cll") in p) || ((k, "max_fall") in p) || ((k, "luminance_max") in p) || ((k, "mastering_white_x") in p)')" "$(yesno hdr-metadata)"
    # alpha: AlphaMode 1 and a BlockAddition with every block of that track;
    # without the tag, neither anywhere.
    same "alpha" "$(q '$1 == "trackprop" && $3 == "alpha_mode" && $4 == 1 { a[$2] = 1 }
        $1 == "block" { n[$2]++; add[$2] += $9; anyadd += $9 }
        END { for (t in a) { if (add[t] != n[t] || !n[t]) { print "AlphaMode 1 on track " t " but " add[t] + 0 " of " n[t] + 0 " blocks with additions"; exit } ok = 1 }
              print ok ? "yes" : anyadd ? anyadd " blocks with additions, no AlphaMode" : "no" }')" "$(yesno alpha)"

    if [[ -n ${tag[video]-} ]]; then
        # The cluster (from 0) holding each video track first key frame.
        same "first key frame of every video track in cluster ${tag[first-key-cluster]-0}" "$(q '
            $1 == "track" && $3 == "video" { v[$2] = 1 }
            $1 == "block" && ($2 in v) && $4 == 1 && !($2 in at) { at[$2] = $8 - 1 }
            END { for (t in v) { c = (t in at) ? at[t] : "none"; if (s == "") s = c; else if (s != c) s = s "/" c } print s }')" "${tag[first-key-cluster]-0}"
        if [[ -z ${tag[fps]-} ]]; then
            fail "video without an fps tag"
        else
            # DefaultDuration within a rounding step of 1/fps, and every frame
            # step within one timecode tick of it.
            same "fps ${tag[fps]}: default duration and frame steps" "$(q '
                BEGIN { n = split(fps, r, "/"); nominal = 1e9 * (n > 1 ? r[2] : 1) / r[1] }
                $1 == "track" && $3 == "video" { dd[$2] = $10; d = $10 - nominal; if (d < -1 || d > 1) bad = bad " track " $2 " default duration " $10 }
                $1 == "block" && ($2 in dd) {
                    if ($2 in prev) { d = $3 - prev[$2] - dd[$2]; if (d < -tcs || d > tcs) steps++ }
                    prev[$2] = $3
                }
                END { print bad != "" ? bad : steps ? steps " frame steps off" : "ok" }' -v fps="${tag[fps]}" -v tcs="$tcs")" ok
        fi
    fi

    if [[ -n ${tag[keyint]-} ]]; then
        n=${tag[keyint]}
        same "key frame every $n frames" "$(q '
            $1 == "track" && $3 == "video" { v[$2] = 1 }
            $1 == "block" && ($2 in v) { i = k[$2]++; if ($4 != (i % n == 0) && nbad++ < 3) bad = bad " frame " i " key=" $4 }
            END { for (t in k) if (n > 1 && k[t] <= n) bad = bad " track " t " has only " k[t] " frames"
                  print bad == "" ? "ok" : (nbad ? nbad " wrong, first:" : "") bad }' -v n="$n")" ok
    fi

    if [[ -n ${tag[from]-} ]]; then
        src=${tag[from]}
        # Remuxing may retime frames but must not touch their bytes.
        if [[ -f $dir/$src.expect ]]; then
            same "frame payloads per track equal to $src" "$(awk -F'\t' '
                FNR == NR { s[$1] = s[$1] " " $5 ":" $6; next }
                { d[$1] = d[$1] " " $5 ":" $6 }
                END { for (t in s) if (s[t] != d[t]) bad = bad " track " t; print bad == "" ? "ok" : "differ:" bad }' \
                "$dir/$src.expect" "$f.expect")" ok
        else
            fail "from=$src: no $src.expect"
        fi
    fi
    unset tag
done 3<"$dir/MANIFEST"

exit $((fails > 0))
