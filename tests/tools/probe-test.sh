#!/usr/bin/env bash
# tesselprobe as its users run it, in each build:
#
#   probe-test.sh oracle CORPUS [--register DLL] -- PROBE...
#       every good corpus file's --framemd5 against the oracle, stream by
#       stream; with --register, DLL is registered with regsvr32 first (and
#       unregistered after) and the probe goes through the source resolver
#   probe-test.sh same CORPUS PRESET... -- PROBE...
#       --framemd5 and --samples of every corpus file equal those of the
#       probe of each other build (built first), stream by stream
#   probe-test.sh behaviour CORPUS MKVINFO -- PROBE...
#       the listing, the output modes and the driving options (MKVINFO:
#       mkvinfo's listings of the corpus, for the duration)
#   probe-test.sh refusals CORPUS -- PROBE...
#       files the handler refuses, and damaged ones: exit 1, one error line,
#       never a crash or a hang
#   probe-test.sh readme README -- PROBE...
#       the run the README shows is what the probe prints on the demo file
#   probe-test.sh demo
#       scripts/demo and scripts/demo --windows print the same
#
# PROBE... is the command that runs the probe: the native binary, or Wine's
# runner and the .exe (then, unless the resolver is wanted, --dll and the
# module). Prints "ok ..." / "FAIL ..." per check; non-zero on any failure;
# 77 when a build to compare with is not configured.
set -uo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
mode=${1:?usage: probe-test.sh MODE ...}
shift
args=()
while (($#)) && [[ $1 != -- ]]; do
  args+=("$1")
  shift
done
(($#)) && shift
probe=("$@")

failures=0
ok() { echo "ok $*"; }
fail() {
  echo "FAIL $*"
  failures=$((failures + 1))
}
finish() {
  if ((failures == 0)); then
    echo "probe-test $mode: all passed"
    exit 0
  fi
  echo "probe-test $mode: $failures failed"
  exit 1
}

work=$(mktemp -d "${TMPDIR:-/tmp}/probe-test.XXXXXX")
cleanups=("rm -rf '$work'")
trap 'for c in "${cleanups[@]}"; do eval "$c"; done' EXIT

# Wine's runner and the Windows probe: paths go as Windows paths, and the
# prefix is the probe's build's own, as wine-run.sh takes it.
windows=0
emulator=()
for word in "${probe[@]}"; do
  if [[ $word == *.exe ]]; then
    windows=1
    export WINEPREFIX=${WINEPREFIX:-$(cd "$(dirname "$word")/.." && pwd)/wineprefix}
    break
  fi
  emulator+=("$word")
done
path() {
  if ((windows)); then
    local p
    p=$(realpath -m "$1")
    echo "Z:${p//\//\\}"
  else
    echo "$1"
  fi
}

# invoke COMMAND OUT ARGS... FILE: the probe of the array named COMMAND on
# FILE (the last argument, a path here; a Windows path for a Windows probe,
# run in the prefix of its own build); stdout in OUT, stderr in OUT.err;
# returns the exit code.
invoke() {
  local -n command=$1
  local out=$2
  shift 2
  local n=$(($# - 1)) file=${!#} word exe=
  local opts=("${@:1:$n}")
  for word in "${command[@]}"; do [[ $word == *.exe ]] && exe=$word && break; done
  if [[ -n $exe ]]; then
    local p
    p=$(realpath -m "$file")
    WINEPREFIX=$(cd "$(dirname "$exe")/.." && pwd)/wineprefix \
      timeout 300 "${command[@]}" "${opts[@]}" "Z:${p//\//\\}" >"$out" 2>"$out.err"
  else
    timeout 300 "${command[@]}" "${opts[@]}" "$file" >"$out" 2>"$out.err"
  fi
}
# run OUT ARGS... FILE: this build's probe.
run() { invoke probe "$@"; }

# Lines grouped by their first field (the stream), each stream's in order.
by_stream() { sort -s -t $'\t' -k1,1n "$1"; }

oracle_check() { # NAME OUTPUT: prints the verdict, fails when it differs
  awk -f "$here/probe-oracle.awk" "$corpus/$1.tracks" "$corpus/$1.expect" "$corpus/$1.durations" "$2"
}

corpus_files() { cut -f1 "$corpus/MANIFEST"; }

error_line_re='^tesselprobe: .+: .+ failed: 0x[0-9a-f]{8}( \([A-Za-z0-9_()]+\))?(: [a-zA-Z ,-]+)?$'

# --- oracle -------------------------------------------------------------------------

mode_oracle() {
  corpus=${args[0]:?corpus}
  local dll=
  [[ ${args[1]:-} == --register ]] && dll=${args[2]:?dll}
  [[ -s $corpus/MANIFEST ]] || { fail "no corpus manifest in $corpus"; return; }
  if [[ -n $dll ]]; then
    "${emulator[@]}" regsvr32 /s "$(path "$dll")" >/dev/null 2>&1 || { fail "regsvr32 $dll"; return; }
    cleanups+=("\"\${emulator[@]}\" regsvr32 /u /s \"\$(path '$dll')\" >/dev/null 2>&1")
  fi

  local name verdict n=0 rc by_type=0
  for name in $(corpus_files); do
    # The resolver goes by the extension, and the module is registered for
    # ".webm" only: other files go as byte streams of the WebM MIME type.
    local how=()
    [[ -n $dll && $name != *.webm ]] && how=(--mime video/webm) && by_type=$((by_type + 1))
    run "$work/$name.md5" "${how[@]}" --framemd5 --select all "$corpus/$name"
    rc=$?
    if ((rc != 0)); then
      fail "$name: exit $rc ($(head -c 300 "$work/$name.md5.err"))"
      continue
    fi
    [[ -s $work/$name.md5.err ]] && fail "$name: standard error: $(head -c 300 "$work/$name.md5.err")"
    if verdict=$(oracle_check "$name" "$work/$name.md5"); then
      n=$((n + 1))
    else
      fail "$name: $verdict"
    fi
  done
  if [[ -n $dll ]]; then
    ok "$n corpus files through the source resolver ($by_type by MIME type): --framemd5 equals the oracle"
  else
    ok "$n corpus files: --framemd5 equals the oracle"
  fi

  # The comparison itself finds a wrong digest, time, flag or order.
  name=ffmpeg-cues-end.webm
  local doctor
  for doctor in 'NR == 5 { $6 = "0" $6 }' 'NR == 5 { $2 = $2 + 1 }' \
    '$1 == 1 && $4 == 0 && $3 == 1 && !done { $3 = 0; done = 1 }' \
    '$1 == 2 && !held { held = $0; next } $1 == 2 && held { print; print held; held = ""; next }'; do
    awk -F'\t' -v OFS='\t' "$doctor { print }" "$work/$name.md5" >"$work/doctored"
    if oracle_check "$name" "$work/doctored" >/dev/null; then
      fail "the comparison takes a doctored listing ($doctor)"
    fi
  done
  ok "the comparison refuses doctored listings"

  if [[ -n $dll ]]; then
    # The resolver handed out the registered module's source, nobody else's.
    run "$work/json" --json "$corpus/$name" || fail "--json $name: exit $?"
    local served
    served=$(sed -n 's/^  "module": "\(.*\)",$/\1/p' "$work/json" | sed 's/\\\\/\\/g')
    [[ $served == "$(path "$dll")" ]] && ok "the resolver serves $name from $served" ||
      fail "the source of $name comes from '${served}', not from $(path "$dll")"
    grep -q '"opened_by": "source resolver"' "$work/json" || fail "not opened by the source resolver"
    # A file ours refuses: the resolver tries the others, the probe reports.
    head -c 3000 /dev/zero >"$work/zeros.webm"
    run "$work/zeros" "$work/zeros.webm"
    local rc=$?
    if [[ $rc == 1 && ! -s $work/zeros ]] &&
      tail -1 "$work/zeros.err" | grep -Eq "$error_line_re"; then
      ok "a refused file through the resolver: exit 1, $(tail -1 "$work/zeros.err")"
    else
      fail "a refused file through the resolver: exit $rc, $(cat "$work/zeros.err")"
    fi
  fi
}

# --- same -----------------------------------------------------------------------------

# The command of another build's probe (its module by path), built first.
peer_command() { # PRESET -> sets peer=(...)
  local dir=$root/build/$1
  if [[ ! -f $dir/build.ninja ]]; then
    echo "SKIP: the $1 build is not configured (cmake --preset $1)"
    exit 77
  fi
  cmake --build "$dir" --target tesselprobe tesselsource32 >"$work/build-$1.log" 2>&1 ||
    { cat "$work/build-$1.log"; fail "building tesselprobe in $dir"; finish; }
  case $1 in
    mingw64) peer=("$root/cmake/wine-run.sh" "$dir/bin/tesselprobe.exe" --dll "$dir/bin/tesselsource32.dll") ;;
    mingw32) peer=(/usr/bin/env TESSEL_WINE_LOADER=/usr/lib/wine/wine "$root/cmake/wine-run.sh"
      "$dir/bin/tesselprobe.exe" --dll "$dir/bin/tesselsource32.dll") ;;
    *) peer=("$dir/bin/tesselprobe") ;;
  esac
}

mode_same() {
  corpus=${args[0]:?corpus}
  local presets=("${args[@]:1}") preset name what
  for preset in "${presets[@]}"; do
    local peer=()
    peer_command "$preset"
    local n=0 bad=0
    for name in $(corpus_files); do
      for what in --framemd5 --samples; do
        run "$work/own" "$what" --select all "$corpus/$name" || fail "$name $what: exit $?"
        invoke peer "$work/peer" "$what" --select all "$corpus/$name" ||
          fail "$name $what ($preset): exit $?"
        if [[ -s $work/own ]] && cmp -s "$work/own" "$work/peer"; then
          n=$((n + 1))
        else
          bad=$((bad + 1))
          fail "$name $what: differs from the $preset build's:"
          diff "$work/own" "$work/peer" | head -5
        fi
      done
    done
    ((bad == 0)) && ok "$n listings (--framemd5 and --samples of every corpus file) equal the $preset build's, byte for byte"
  done
}

# --- behaviour ---------------------------------------------------------------------------

# The frames of a track in the oracle: "time_ns key" of each block's first frame.
oracle_blocks() { awk -F'\t' -v t="$2" '$1 == t && $4 == 0 { print $2 "\t" $3 }' "$corpus/$1.expect"; }

mode_behaviour() {
  corpus=${args[0]:?corpus}
  local mkvinfo=${args[1]:?mkvinfo listings}
  local file=ffmpeg-cues-end.webm f=$corpus/ffmpeg-cues-end.webm rc

  # Usage errors: exit 2 and the usage, before anything is opened.
  local bad
  for bad in "" "--framemd5 --samples $f" "--depth 0 $f" "--seek 1x $f" "--select 1,x $f" \
    "--frobnicate 1 $f" "$f $f" "--rate"; do
    # shellcheck disable=SC2086
    timeout 60 "${probe[@]}" $bad >"$work/usage" 2>&1
    rc=$?
    [[ $rc == 2 ]] && grep -q '^usage: tesselprobe' "$work/usage" ||
      fail "usage error '$bad': exit $rc, $(head -2 "$work/usage")"
  done
  ok "usage errors exit 2 with the usage"

  # The listing: what the corpus says of the file, then the play.
  run "$work/listing" "$f" || fail "listing: exit $?"
  [[ -s $work/listing.err ]] && fail "listing: standard error: $(cat "$work/listing.err")"
  local size private comment
  size=$(stat -c %s "$f")
  private=$(awk -F'\t' '$1 == 2 { print $4 }' "$f.tracks")
  local want duration
  duration=$(awk -F'\t' '$1 == "duration" { printf "%d.%07d", int($2 / 1e9), int($2 / 100) % 10000000 }' \
    "$mkvinfo/$file.mkvinfo")
  [[ -n $duration ]] || fail "no duration in $mkvinfo/$file.mkvinfo"
  want=$(
    cat <<EOF
file      $(path "$f")
duration  $duration s
size      $size bytes
source    seekable, pausable
stream 1  selected      VP8 160x120 25 fps, pixel aspect 1:1
stream 2  selected      Vorbis 44100 Hz 1 ch 32 bit, headers 30/68/3006 bytes
EOF
  )
  if [[ $(head -6 "$work/listing") == "$want" ]]; then
    ok "listing of $file: descriptor, characteristics, media types"
  else
    fail "listing of $file:"
    diff <(echo "$want") <(head -6 "$work/listing")
  fi
  # The Vorbis header sizes are those of the codec private data: Xiph-laced
  # id and comment packets (count byte, one size byte for 30, the comment's
  # size in 255s) and the setup packet.
  comment=68
  [[ $private == $((1 + 1 + comment / 255 + 1 + 30 + comment + 3006)) ]] ||
    fail "the header sizes 30/$comment/3006 do not add up to the codec private data ($private bytes)"
  # The summary counts what the oracle has.
  local frames keys last
  frames=$(oracle_blocks "$file" 1 | wc -l)
  keys=$(oracle_blocks "$file" 1 | awk -F'\t' '$2 == 1' | wc -l)
  last=$(oracle_blocks "$file" 1 | tail -1 | awk '{ printf "%d.%07d", int($1 / 1e9), int($1 / 100) % 10000000 }')
  grep -Eq "^play      end of presentation, [0-9]+ ms$" "$work/listing" || fail "listing: no play line"
  grep -Eq "^stream 1  $frames samples, [0-9]+ bytes, 0\.0030000 s to $last s, $keys key frames, [0-9]+ ms$" \
    "$work/listing" && ok "listing: the play summary of the video stream matches the oracle" ||
    fail "listing: video summary, want $frames samples to $last s, $keys key frames: $(grep '^stream 1' "$work/listing" | tail -1)"

  # --samples and --framemd5 tell the same samples.
  run "$work/md5" --framemd5 "$f" || fail "--framemd5: exit $?"
  run "$work/samples" --samples "$f" || fail "--samples: exit $?"
  awk -F'\t' -v OFS='\t' '
    $4 == 0 { if (line) print line; n = 0; bytes = 0 }
    { n++; bytes += $5; line = $1 OFS $2 OFS ($3 ? "K" : "-") OFS n OFS bytes }
    END { if (line) print line }' "$work/md5" | by_stream /dev/stdin >"$work/from-md5"
  awk -F'\t' -v OFS='\t' '{
      split($2, t, "."); print $1, t[1] * 10000000 + t[2], ($4 ~ /K/ ? "K" : "-"), $5, $6 }' \
    "$work/samples" | by_stream /dev/stdin >"$work/from-samples"
  if [[ -s $work/from-md5 ]] && cmp -s "$work/from-md5" "$work/from-samples" &&
    awk -F'\t' 'function sec(x) { return x ~ /^[0-9]+\.[0-9]+$/ && length(x) - index(x, ".") == 7 }
      NF != 6 || !sec($2) || ($3 != "-" && !sec($3)) { exit 1 }' "$work/samples"; then
    ok "--samples: $(wc -l <"$work/samples") samples, as --framemd5 lists their buffers"
  else
    fail "--samples and --framemd5 differ"
    diff "$work/from-md5" "$work/from-samples" | head -5
  fi
  grep -Eq $'^1\t0\\.0030000\t0\\.0400000\tKD\t1\t[0-9]+$' "$work/samples" &&
    ok "--samples: the first video sample is a clean point and a discontinuity, 40 ms long" ||
    fail "--samples: first video sample: $(grep -m1 $'^1\t' "$work/samples")"

  # --select: only the chosen stream plays.
  local two=$corpus/mkvmerge-2v2a.webm
  run "$work/sel" --framemd5 --select 4 "$two" || fail "--select 4: exit $?"
  [[ -s $work/sel && -z $(awk -F'\t' '$1 != 4' "$work/sel") ]] && ok "--select 4: only stream 4" ||
    fail "--select 4: streams $(cut -f1 "$work/sel" | sort -u | paste -sd,)"
  run "$work/sel" --select 3,4 "$two" || fail "--select 3,4: exit $?"
  grep -q '^stream 1  not played$' "$work/sel" && grep -q '^stream 3  not selected' "$work/sel" &&
    grep -Eq '^stream 4  75 samples' "$work/sel" && ok "--select 3,4: the listing shows the descriptor's choice, the summary the play" ||
    fail "--select 3,4: $(cat "$work/sel")"

  # --depth, --pause-at and --rate change how the source is driven, not
  # what each stream delivers.
  local variant
  for variant in "--depth 8" "--pause-at 10" "--rate 2" "--rate 0.5 --depth 3 --pause-at 0"; do
    # shellcheck disable=SC2086
    run "$work/variant" --framemd5 $variant "$f" || fail "$variant: exit $?"
    cmp -s <(by_stream "$work/md5") <(by_stream "$work/variant") && ok "$variant: the same buffers per stream" ||
      fail "$variant: other buffers than a plain play"
  done
  run "$work/ev" --events --pause-at 10 --rate 2 "$f" || fail "--events: exit $?"
  local e
  for e in $'^source\tMESourceRateChanged\t0x00000000 \\(S_OK\\)\t2$' \
    $'^source\tMENewStream\t0x00000000 \\(S_OK\\)\tstream 1$' \
    $'^source\tMESourceStarted\t0x00000000 \\(S_OK\\)\t0$' \
    $'^source\tMESourcePaused\t' $'^stream 2\tMEStreamPaused\t' \
    $'^stream 1\tMEMediaSample\t0x00000000 \\(S_OK\\)\tsample 0\\.0030000 s KD, 1 buffers, [0-9]+ bytes$' \
    $'^stream 1\tMEEndOfStream\t' $'^stream 2\tMEEndOfStream\t' $'^source\tMEEndOfPresentation\t'; do
    grep -Eq "$e" "$work/ev" || fail "--events: no line like $e"
  done
  [[ $(grep -c $'^source\tMESourceStarted\t' "$work/ev") == 2 ]] || fail "--events --pause-at: not started twice"
  [[ $(grep -c $'\tMEMediaSample\t' "$work/ev") == $(grep -c $'\t0\t[0-9]*\t[0-9a-f]*$' "$work/md5") ]] ||
    fail "--events: other MEMediaSample count than the samples of --framemd5"
  ok "--events: rate change, streams, starts, pause, samples, ends"

  # --seek: the first starts there, each further one seeks once the
  # previous part has ended.
  local key15 key05
  key15=$(oracle_blocks "$file" 1 | awk -F'\t' '$2 == 1 && $1 <= 1500000000 { t = int($1 / 100) } END { print t }')
  key05=$(oracle_blocks "$file" 1 | awk -F'\t' '$2 == 1 && $1 <= 500000000 { t = int($1 / 100) } END { print t }')
  run "$work/seek" --framemd5 --seek 1.5 --seek 0.5 "$f" || fail "--seek: exit $?"
  local times
  times=$(awk -F'\t' '$1 == 1 && $4 == 0 { print $2 }' "$work/seek")
  local first back
  first=$(head -1 <<<"$times")
  back=$(awk 'NR > 1 && $1 < prev { n++; at = $1 } { prev = $1 } END { print n + 0, at }' <<<"$times")
  local span=$((frames - $(oracle_blocks "$file" 1 | awk -F'\t' -v k="$key15" 'int($1 / 100) < k' | wc -l)))
  if [[ $first == "$key15" && $back == "1 $key05" && $(wc -l <<<"$times") == $((span + frames)) ]]; then
    ok "--seek 1.5 --seek 0.5: video from the key frame at $key15, then again from $key05 to the end"
  else
    fail "--seek 1.5 --seek 0.5: video starts at $first (want $key15), goes back '$back' (want 1 $key05), $(wc -l <<<"$times") samples (want $((span + frames)))"
  fi
  # The video samples before the target are decoded only to reach it.
  run "$work/seek" --samples --seek 1.5 "$f" || fail "--samples --seek: exit $?"
  local marks
  marks=$(awk -F'\t' '$1 == 1 { split($2, t, "."); early = t[1] * 10000000 + t[2] < 15000000
      if (early != ($4 ~ /P/)) bad++; if (early) n++ } END { print bad + 0, n + 0 }' "$work/seek")
  [[ $marks == "0 "[1-9]* ]] && ok "--samples --seek 1.5: the ${marks#* } video samples before 1.5 s, and only they, are marked P" ||
    fail "--samples --seek 1.5: preroll marks wrong ($marks)"
  run "$work/ev" --events --seek 1.5 --seek 0.5 "$f" || fail "--events --seek: exit $?"
  grep -Eq $'^source\tMESourceStarted\t0x00000000 \\(S_OK\\)\t15000000' "$work/ev" &&
    grep -Eq $'^source\tMESourceSeeked\t0x00000000 \\(S_OK\\)\t5000000' "$work/ev" &&
    ok "--seek: a start at 1.5 s, then a seek to 0.5 s" || fail "--seek: $(grep -E 'MESource(Started|Seeked)' "$work/ev")"

  # --json: the listing and the summary, for scripts.
  run "$work/json" --json "$f" || fail "--json: exit $?"
  if jq -e --argjson size "$size" --argjson duration "${duration/./}" --argjson frames "$frames" --argjson keys "$keys" '
      .file_size == $size and .duration == $duration and .characteristics.seekable and
      (.characteristics.live | not) and ([.streams[].id] == [1, 2]) and
      .streams[0].width == 160 and .streams[0].subtype == "VP8" and
      .streams[1].headers == [30, 68, 3006] and .streams[1].samples_per_second == 44100 and
      .streams[0].play.samples == $frames and .streams[0].play.key_frames == $keys and
      .streams[0].play.end_of_stream and .play.end == "end of presentation" and
      .play.samples == (.streams[0].play.samples + .streams[1].play.samples)' "$work/json" >/dev/null; then
    ok "--json: one object with the listing and the summary"
  else
    fail "--json: $(head -c 600 "$work/json")"
  fi

  # A file that loads and fails while it plays: the MEError and its message.
  local third
  third=$(LC_ALL=C grep -obUaP '\x1f\x43\xb6\x75' "$f" | sed -n 3p | cut -d: -f1)
  cp "$f" "$work/broken.webm"
  printf '\x00' | dd of="$work/broken.webm" bs=1 seek=$((third + 4)) conv=notrunc status=none
  run "$work/broken" "$work/broken.webm"
  rc=$?
  if [[ $rc == 1 && $(wc -l <"$work/broken.err") == 1 ]] &&
    grep -Eq '^tesselprobe: .*broken\.webm: MEError "[^"]+": 0x80004005 \(E_FAIL\)$' "$work/broken.err" &&
    grep -q '^play      MEError, 0x80004005 (E_FAIL), ' "$work/broken"; then
    ok "a cluster that does not parse: exit 1, $(cat "$work/broken.err")"
  else
    fail "a cluster that does not parse: exit $rc, $(cat "$work/broken.err")"
  fi

  # The progress line: on a terminal only, for a play longer than a second,
  # here from the start (600 plays of the file, one after the other, outlast
  # the driver's first progress report, a quarter of a second, on any machine).
  if ((!windows)) && command -v script >/dev/null; then
    local seeks=()
    for _ in $(seq 600); do seeks+=(--seek 0); done
    local cmd
    printf -v cmd '%q ' env TESSELPROBE_PROGRESS_AFTER_MS=0 "${probe[@]}" "${seeks[@]}" "$f"
    script -qec "$cmd" /dev/null >"$work/tty" 2>&1
    rc=$?
    if [[ $rc == 0 ]] && grep -aEq $'\rtesselprobe: [0-9]+ samples, [0-9.]+ MB, [0-9.]+ s' "$work/tty" &&
      grep -aq "^stream 1  $((600 * frames)) samples" <(tr -d '\r' <"$work/tty"); then
      ok "a long play on a terminal shows its progress on standard error"
    else
      fail "progress on a terminal: exit $rc, $(tr '\r' '\n' <"$work/tty" | tail -3)"
    fi
  fi
}

# --- refusals ------------------------------------------------------------------------------

mode_refusals() {
  corpus=${args[0]:?corpus}
  local f=$corpus/ffmpeg-cues-end.webm rc name
  # Deterministic noise: the same bytes in every run.
  noise() { LC_ALL=C awk -v n="$1" -v seed="$2" 'BEGIN { srand(seed); for (i = 0; i < n; i++) printf "%c", int(rand() * 256) }'; }
  : >"$work/empty.webm"
  printf 'x' >"$work/one.webm"
  noise 4096 7 >"$work/noise.webm"
  printf 'not a media file\n' >"$work/text.webm"
  head -c 40 "$f" >"$work/header-only.webm"
  # Sound, but with codecs the source does not play (the ids renamed, their
  # lengths kept).
  LC_ALL=C sed -e 's/V_VP8/V_XYZ/' -e 's/A_VORBIS/A_XYZXYZ/' "$f" >"$work/other-codecs.webm"
  mkdir -p "$work/folder.webm"
  local invalid="0xc00d36be (MF_E_INVALID_FILE_FORMAT): not a WebM file, or its headers are damaged"
  local expect=(
    "empty.webm|$invalid"
    "one.webm|$invalid"
    "noise.webm|$invalid"
    "text.webm|$invalid"
    "header-only.webm|$invalid"
    "other-codecs.webm|0xc00d3e98 (MF_E_UNSUPPORTED_FORMAT): no track of the file has a codec the source plays"
    "missing.webm|0x80070002 (HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND))"
    "folder.webm|"
  )
  local entry code
  for entry in "${expect[@]}"; do
    name=${entry%%|*} code=${entry#*|}
    run "$work/out" "$work/$name"
    rc=$?
    local good=0
    if [[ $rc == 1 && ! -s $work/out && $(wc -l <"$work/out.err") == 1 ]] &&
      grep -Eq "$error_line_re" "$work/out.err"; then
      good=1
      [[ -n $code ]] && ! grep -qF "$code" "$work/out.err" && good=0
    fi
    if ((good)); then
      ok "$name: exit 1, $(cat "$work/out.err")"
    else
      fail "$name: exit $rc, stdout $(wc -c <"$work/out") bytes, stderr: $(head -c 300 "$work/out.err")"
    fi
  done

  # A module that is not there.
  local others=()
  for word in "${probe[@]}"; do [[ $word == --dll ]] && break; others+=("$word"); done
  timeout 60 "${others[@]}" --dll "$(path "$work/nothing.dll")" "$(path "$f")" >"$work/out" 2>"$work/out.err"
  rc=$?
  [[ $rc == 1 ]] && grep -Eq "$error_line_re" "$work/out.err" && grep -q 'loading .*nothing\.dll failed' "$work/out.err" &&
    ok "--dll of a missing module: exit 1, $(cat "$work/out.err")" ||
    fail "--dll of a missing module: exit $rc, $(cat "$work/out.err")"

  # Damaged files, truncated anywhere or with bytes overwritten: they play
  # (exit 0) or are refused or fail (exit 1, the last line says why); no
  # crash, no hang.
  local size n=0 played=0
  size=$(stat -c %s "$f")
  # The verdict on a damaged copy in $work/damaged.webm, described by $1.
  damaged() {
    run "$work/out" "$work/damaged.webm"
    local rc=$?
    n=$((n + 1))
    if ((rc == 0)); then
      played=$((played + 1))
    elif ((rc != 1)) || ! tail -1 "$work/out.err" | grep -Eq "$error_line_re|MEError"; then
      fail "$f $1: exit $rc, $(tail -c 300 "$work/out.err")"
    fi
  }
  local k seed at
  for k in $(seq 1 24); do
    head -c $((size * k * k / 625)) "$f" >"$work/damaged.webm"
    damaged "cut at $((size * k * k / 625)) bytes"
  done
  for seed in $(seq 1 24); do
    cp "$f" "$work/damaged.webm"
    for at in $(awk -v s="$seed" -v n="$size" 'BEGIN { srand(s); for (i = 0; i < 6; i++) print int(rand() * n) }'); do
      noise 4 $((seed * 7 + at)) | dd of="$work/damaged.webm" bs=1 seek="$at" conv=notrunc status=none
    done
    damaged "with bytes overwritten (seed $seed)"
  done
  ok "$n damaged files: $played played, $((n - played)) refused or failed with their reason, none crashed or hung"
}

# --- readme ----------------------------------------------------------------------------------

# Times of a run (they differ from run to run) as N.
mask_times() { sed -E 's/[0-9]+ ms/N ms/g'; }

mode_readme() {
  local readme=${args[0]:?readme}
  # The block that follows the line "$ scripts/demo" in the README.
  awk '/^\$ scripts\/demo$/ { on = 1; next } on && /^```/ { exit } on { print }' "$readme" >"$work/shown"
  [[ -s $work/shown ]] || { fail "the README shows no run after '\$ scripts/demo'"; return; }
  (cd "$root/tests/corpus" && timeout 120 "${probe[@]}" demo.webm) >"$work/actual" 2>"$work/actual.err" ||
    fail "tesselprobe demo.webm: exit $?"
  if cmp -s <(mask_times <"$work/shown") <(mask_times <"$work/actual"); then
    ok "the README shows the probe's output on the demo file ($(wc -l <"$work/shown") lines)"
  else
    fail "the README's run differs from the probe's output:"
    diff <(mask_times <"$work/shown") <(mask_times <"$work/actual")
  fi
}

# --- demo -------------------------------------------------------------------------------------

mode_demo() {
  "$root/scripts/demo" >"$work/native" 2>"$work/native.err" || fail "scripts/demo: exit $? ($(tail -3 "$work/native.err"))"
  "$root/scripts/demo" --windows >"$work/windows" 2>"$work/windows.err" ||
    fail "scripts/demo --windows: exit $? ($(tail -3 "$work/windows.err"))"
  if [[ -s $work/native ]] && cmp -s <(mask_times <"$work/native") <(mask_times <"$work/windows"); then
    ok "scripts/demo and scripts/demo --windows print the same ($(wc -l <"$work/native") lines, times aside)"
  else
    fail "scripts/demo and scripts/demo --windows differ:"
    diff <(mask_times <"$work/native") <(mask_times <"$work/windows")
  fi
}

case $mode in
  oracle | same | behaviour | refusals | readme | demo) "mode_$mode" ;;
  *)
    echo "probe-test: unknown mode $mode" >&2
    exit 2
    ;;
esac
finish
