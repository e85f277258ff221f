#!/usr/bin/env bash
# The Windows Installer package under Wine, in prefixes of its own, each a
# copy of one fresh prefix kept in WORK/template:
#  - regsvr32 in one prefix and msiexec /i in another write the same keys and
#    values (the module path aside), in both registry views;
#  - the source resolver then hands out the installed module's source, whose
#    samples carry the frames of the oracle;
#  - a package of a higher version replaces the installed one (one entry in
#    the installed programs, its module in place), so does one higher in the
#    fourth number only; an older one is refused;
#  - msiexec /x removes the files and our values and keeps another handler's.
# Prints "ok ..." / "FAIL ..." per check; non-zero on any failure. The
# prefixes of a failed run stay in WORK for a look.
#
#   package-test.sh --arch x64|x86 --module DLL --probe EXE --corpus DIR --work DIR
set -uo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
arch= module= probe= corpus= work=
while (($# >= 2)); do
  case $1 in
    --arch) arch=$2 ;;
    --module) module=$2 ;;
    --probe) probe=$2 ;;
    --corpus) corpus=$2 ;;
    --work) work=$2 ;;
    *) break ;;
  esac
  shift 2
done
if (($# != 0)) || [[ -z $arch || -z $module || -z $probe || -z $corpus || -z $work ]]; then
  echo "usage: package-test.sh --arch x64|x86 --module DLL --probe EXE --corpus DIR --work DIR" >&2
  exit 2
fi
module=$(realpath -m "$module") probe=$(realpath -m "$probe")
corpus=$(realpath -m "$corpus") work=$(realpath -m "$work")
# The package's registry view (a 32-bit one writes where 32-bit processes
# look on 64-bit Windows) and program files folder.
case $arch in
  x64) program_files='Program Files' view='Software' ;;
  x86) program_files='Program Files (x86)' view='Software\Wow6432Node' ;;
  *) echo "package-test: unknown arch $arch" >&2; exit 2 ;;
esac

clsid='{DB9B38E5-E0F5-403C-8668-35D3578BBF8B}'
other='{0C7E1D35-8A0B-4F55-9A7E-3D1E5B3C6A11}'
handlers='Microsoft\Windows Media Foundation\ByteStreamHandlers'
# Both views of everything registration touches (HKCR writes of a process
# with administrator rights land in HKLM\Software\Classes).
keys=(
  "HKEY_LOCAL_MACHINE\\Software\\Classes\\CLSID\\$clsid"
  "HKEY_LOCAL_MACHINE\\Software\\Classes\\Wow6432Node\\CLSID\\$clsid"
  "HKEY_CURRENT_USER\\Software\\Classes\\CLSID\\$clsid"
  "HKEY_LOCAL_MACHINE\\Software\\$handlers"
  "HKEY_LOCAL_MACHINE\\Software\\Wow6432Node\\$handlers"
)
other_key="HKEY_LOCAL_MACHINE\\$view\\$handlers\\.webm"
uninstall_key="HKEY_LOCAL_MACHINE\\$view\\Microsoft\\Windows\\CurrentVersion\\Uninstall"
# Where the package puts the module: in Windows' terms, in .reg text, and
# in the prefix.
installed_module="C:\\$program_files\\Tessel\\tesselsource32.dll"
installed_module_reg=${installed_module//\\/\\\\}
installed_dir() { echo "$1/drive_c/$program_files/Tessel"; }
product_name="Tessel WebM Source ($arch)"

failures=0
ok() { echo "ok $*"; }
fail() {
  echo "FAIL $*"
  failures=$((failures + 1))
}
die() {
  echo "FAIL $*"
  exit 1
}
# The Windows name of a file of this machine (drive Z: is the root).
win() { local p; p=$(realpath -m "$1"); echo "Z:${p//\//\\}"; }

# Windows as a 64-bit system with WoW64, where packages of either kind apply:
# wine-run.sh's own 64-bit loader, whatever a 32-bit build's tests use.
unset TESSEL_WINE_LOADER
server=${TESSEL_WINE_SERVER:-/usr/lib/wine/wineserver}
prefixes=()
stop_servers() {
  local p
  for p in "${prefixes[@]}"; do WINEPREFIX=$p "$server" -k >/dev/null 2>&1 || true; done
}
trap stop_servers EXIT
# wine PREFIX PROGRAM ARGS...: headless, with one server kept up per prefix.
wine() {
  local p=$1
  shift
  WINEPREFIX=$p "$root/cmake/wine-run.sh" "$@"
}

# kept COMMAND...: runs it with its output in $run/kept.log, for the failure.
kept() { "$@" >"$run/kept.log" 2>&1 </dev/null; }

mkdir -p "$work"
# A run killed by its time limit may have left servers of its prefixes up,
# writing into them: end those before the folder goes.
for p in "$work"/run/prefix-*/; do
  [[ -d $p ]] && WINEPREFIX=${p%/} "$server" -k >/dev/null 2>&1 || true
done
rm -rf "$work/run"
mkdir -p "$work/run"
run=$work/run

# --- the packages: the release one; one of a higher version and one that
# differs from that in the fourth number only, whose modules differ from the
# release one's (another link time) as the next releases' would.
"$root/scripts/package" --output "$run/dist" --"$arch" "$module" >"$run/package.log" 2>&1 ||
  { cat "$run/package.log"; die "scripts/package"; }
old_pkg=$(ls "$run/dist"/tesselsource-*-"$arch".msi 2>/dev/null)
[[ $(wc -l <<<"$old_pkg") == 1 && -f $old_pkg ]] || die "scripts/package wrote no single $arch package"
old_version=$(basename "$old_pkg" | sed -E "s/^tesselsource-(.*)-$arch\.msi$/\1/")
IFS=. read -r major minor _ <<<"$old_version"
new_version=$major.$((minor + 1)).0.0
rev_version=$major.$((minor + 1)).0.1
pe=$(od -An -tu4 -j60 -N4 "$module" | tr -d ' ')
linked=$(od -An -tu4 -j$((pe + 8)) -N4 "$module" | tr -d ' ')
# later_package NAME VERSION LATER: the module linked LATER seconds after
# the release one, packaged as VERSION; sets NAME_pkg.
later_package() {
  local stamp=$(((linked + $3) & 0xffffffff))
  cp "$module" "$run/$1.dll"
  printf "$(printf '\\x%02x' $((stamp & 255)) $((stamp >> 8 & 255)) $((stamp >> 16 & 255)) $((stamp >> 24)))" |
    dd of="$run/$1.dll" bs=1 seek=$((pe + 8)) conv=notrunc status=none
  "$root/scripts/package" --output "$run/dist" --version "$2" --"$arch" "$run/$1.dll" \
    >>"$run/package.log" 2>&1 || { cat "$run/package.log"; die "scripts/package --version $2"; }
  printf -v "$1_pkg" '%s' "$run/dist/tesselsource-$2-$arch.msi"
}
later_package new "$new_version" 1
later_package rev "$rev_version" 2
# What each package holds, read back from the package itself.
for which in old new rev; do
  pkg=${which}_pkg
  mkdir -p "$run/extract-$which"
  msiextract -C "$run/extract-$which" "${!pkg}" >/dev/null || die "msiextract ${!pkg}"
  printf -v "${which}_dll" '%s' "$(find "$run/extract-$which" -name tesselsource32.dll)"
  dll=${which}_dll
  [[ -f ${!dll} ]] || die "${!pkg} holds no tesselsource32.dll"
done
cmp -s "$old_dll" "$new_dll" || cmp -s "$new_dll" "$rev_dll" && die "two packages hold the same module"
if [[ $(stat -c %s "$old_dll") -lt $(stat -c %s "$module") ]]; then
  ok "packages $old_version, $new_version and $rev_version built; the packaged module is stripped ($(stat -c %s "$old_dll") of $(stat -c %s "$module") bytes)"
else
  fail "the packaged module is not smaller than the build's"
fi
if "$root/scripts/package" --output "$run/bad" --"$arch" "$root/README.md" >/dev/null 2>&1 ||
  compgen -G "$run/bad/*.msi" >/dev/null; then
  fail "scripts/package packaged a file that is no module"
else
  ok "scripts/package refuses a file that is no module"
fi

# --- two fresh prefixes: copies of one made once by wine-run.sh, whose
# server then leaves at once, so that the copies take a registry on disk.
# Its system folders (1.2 GB, which nothing here writes) are hard links in
# the copies; the end of the run checks that they were left alone.
template=$work/template
system_dirs=(drive_c/windows/system32 drive_c/windows/syswow64 drive_c/windows/winsxs)
system_files() {
  (cd "$template" && find "${system_dirs[@]}" -printf '%p %s %T@\n' 2>/dev/null | LC_ALL=C sort)
}
if [[ ! -f $template/.tessel-ready || ! -f $template.system-files ]]; then
  rm -rf "$template" "$template.system-files"
  WINEPREFIX=$template TESSEL_WINESERVER_LINGER=0 \
    "$root/cmake/wine-run.sh" wineboot >/dev/null 2>&1 </dev/null
  WINEPREFIX=$template "$server" -w
  [[ -f $template/.tessel-ready ]] || die "could not make a Wine prefix in $template"
  system_files >"$template.system-files"
fi
fresh_prefix() {
  local d
  mkdir -p "$1" &&
    tar -C "$template" "${system_dirs[@]/#/--exclude=./}" -cf - . | tar -C "$1" -xf - || return 1
  for d in "${system_dirs[@]}"; do
    [[ ! -d $template/$d ]] || cp -al "$template/$d" "$1/$d" || return 1
  done
}
reg_prefix=$run/prefix-regsvr32
msi_prefix=$run/prefix-msiexec
for p in "$reg_prefix" "$msi_prefix"; do
  fresh_prefix "$p" || die "copying the prefix"
  prefixes+=("$p")
  # Another handler of the extension, there before ours.
  kept wine "$p" reg add "$other_key" /v "$other" /d "Other Handler" /f ||
    die "writing another handler's value (exit $?): $(tail -n 5 "$run/kept.log")"
done

# export PREFIX NAME: the keys as sorted "[key]<TAB>value" lines in NAME.txt
# (a key alone for each key, "absent" for a missing one); the module path of
# the class in NAME.module, replaced by <module> in the lines.
export_keys() {
  local p=$1 out=$run/$2 key i=0
  : >"$out.txt"
  for key in "${keys[@]}"; do
    i=$((i + 1))
    rm -f "$out.$i.reg"
    wine "$p" regedit /E "$(win "$out.$i.reg")" "$key" >/dev/null 2>&1
    if [[ ! -f $out.$i.reg ]]; then
      printf '[%s]\tabsent\n' "$key" >>"$out.txt"
      continue
    fi
    iconv -f UTF-16 -t UTF-8 "$out.$i.reg" | tr -d '\r' |
      awk -v m="$out.module" '
        /^\[/ { key = $0; print key "\t"; next }
        /^@=/ && key ~ /\\InprocServer32\]$/ { print substr($0, 3) > m; $0 = "@=\"<module>\"" }
        NF && key != "" { print key "\t" $0 }' >>"$out.txt"
  done
  LC_ALL=C sort -o "$out.txt" "$out.txt"
}

# The installed programs of this package: one "version" line per entry.
entries() {
  local p=$1 f=$run/uninstall.reg
  rm -f "$f"
  wine "$p" regedit /E "$(win "$f")" "$uninstall_key" >/dev/null 2>&1
  [[ -f $f ]] || return 0
  iconv -f UTF-16 -t UTF-8 "$f" | tr -d '\r' | awk -v name="\"DisplayName\"=\"$product_name\"" '
    /^\[/ { if (mine) print version; mine = 0; version = "?"; next }
    $0 == name { mine = 1 }
    /^"DisplayVersion"=/ { version = $0; sub(/^"DisplayVersion"="/, "", version); sub(/"$/, "", version) }
    END { if (mine) print version }'
}

# probe LABEL FILE [MIME]: tesselprobe plays a corpus file through the source
# resolver (by its name, or as a byte stream of that MIME type), as an
# application would, so that the installed registration decides which module
# serves: it must be the installed module, and every stream's buffers that
# track's frames in the oracle.
probe() {
  local label=$1 file=$2 out=$run/probe.$1 args=()
  [[ -n ${3:-} ]] && args=(--mime "$3")
  if ! wine "$msi_prefix" "$probe" "${args[@]}" --json "$(win "$corpus/$file")" >"$out.json" 2>"$out.err"; then
    fail "$label: tesselprobe ${args[*]} --json $file: $(tr -d '\r' <"$out.err")"
    return
  fi
  local served
  served=$(sed -n 's/^  "module": "\(.*\)",$/\1/p' "$out.json" | sed 's/\\\\/\\/g')
  if [[ $served != "$installed_module" ]]; then
    fail "$label: the source comes from ${served:-nowhere}, not from $installed_module"
    return
  fi
  if ! wine "$msi_prefix" "$probe" "${args[@]}" --framemd5 --select all "$(win "$corpus/$file")" \
    >"$out.txt" 2>"$out.err"; then
    fail "$label: tesselprobe ${args[*]} --framemd5 $file: $(tr -d '\r' <"$out.err")"
    return
  fi
  local verdict
  if verdict=$(awk -f "$root/tests/tools/probe-oracle.awk" "$corpus/$file.tracks" "$corpus/$file.expect" "$corpus/$file.durations" "$out.txt"); then
    ok "$label: $file played by the installed module; $verdict equal the oracle's frames"
  else
    fail "$label: $file: $verdict"
  fi
}

# --- regsvr32 in one prefix, the package in the other.
kept wine "$reg_prefix" regsvr32 /s "$(win "$old_dll")" ||
  die "regsvr32 of the module (exit $?): $(tail -n 5 "$run/kept.log")"
export_keys "$reg_prefix" regsvr32
grep -q "\"$clsid\"=" "$run/regsvr32.txt" || die "regsvr32 wrote no handler value (see $run/regsvr32.txt)"

if wine "$msi_prefix" msiexec /i "$(win "$old_pkg")" /qn >/dev/null 2>&1; then
  ok "msiexec /i $(basename "$old_pkg")"
else
  die "msiexec /i $(basename "$old_pkg") failed"
fi

# compare_keys WHEN: the package's keys against regsvr32's.
compare_keys() {
  export_keys "$msi_prefix" "msiexec-$1"
  if diff -u "$run/regsvr32.txt" "$run/msiexec-$1.txt" >"$run/keys-$1.diff"; then
    ok "$1: the keys and values are those of regsvr32 ($(wc -l <"$run/regsvr32.txt") lines)"
  else
    fail "$1: the keys and values differ from those of regsvr32:"
    cat "$run/keys-$1.diff"
  fi
  local path
  path=$(cat "$run/msiexec-$1.module" 2>/dev/null)
  [[ $path == "\"$installed_module_reg\"" ]] || fail "$1: the class's module is $path, not \"$installed_module_reg\""
}
# installed WHICH VERSION WHEN: one entry of that version, its module in place.
installed() {
  local dll=${1}_dll got
  got=$(entries "$msi_prefix" | paste -sd' ')
  [[ $got == "$2" ]] && ok "$3: one installed program, version $2" ||
    fail "$3: installed programs '$product_name': '${got}', not one of version $2"
  cmp -s "$(installed_dir "$msi_prefix")/tesselsource32.dll" "${!dll}" && ok "$3: the module of version $2 is in place" ||
    fail "$3: the installed module is not the one of version $2"
}

compare_keys installed
installed old "$old_version" installed
probe installed ffmpeg-cues-end.webm
probe installed mkvmerge-2v2a.webm
probe installed ffmpeg-audio-stereo-48k.webm audio/webm
probe installed ffmpeg-video-only.webm video/webm

# --- the next version over it, then the older one again.
if wine "$msi_prefix" msiexec /i "$(win "$new_pkg")" /qn >/dev/null 2>&1; then
  ok "msiexec /i $(basename "$new_pkg") over $old_version"
else
  fail "msiexec /i $(basename "$new_pkg") over $old_version failed"
fi
installed new "$new_version" upgraded
compare_keys upgraded
probe upgraded ffmpeg-cues-front.webm

if wine "$msi_prefix" msiexec /i "$(win "$old_pkg")" /qn >/dev/null 2>&1; then
  fail "msiexec /i $(basename "$old_pkg") over $new_version succeeded"
else
  ok "msiexec /i $(basename "$old_pkg") over $new_version is refused"
fi
installed new "$new_version" "after the refusal"

if wine "$msi_prefix" msiexec /i "$(win "$rev_pkg")" /qn >/dev/null 2>&1; then
  ok "msiexec /i $(basename "$rev_pkg") over $new_version"
else
  fail "msiexec /i $(basename "$rev_pkg") over $new_version failed"
fi
installed rev "$rev_version" "fourth number"

# --- removal.
if wine "$msi_prefix" msiexec /x "$(win "$rev_pkg")" /qn >/dev/null 2>&1; then
  ok "msiexec /x $(basename "$rev_pkg")"
else
  fail "msiexec /x $(basename "$rev_pkg") failed"
fi
export_keys "$msi_prefix" removed
left=$(grep -F -e "$clsid" "$run/removed.txt" | grep -v $'\tabsent$')
if [[ -z $left ]]; then ok "removed: no key or value of ours is left"; else fail "removed: left behind: $left"; fi
grep -qxF "[$other_key]"$'\t'"\"$other\"=\"Other Handler\"" "$run/removed.txt" &&
  ok "removed: the other handler's .webm value is in place" ||
  fail "removed: the other handler's .webm value is gone"
[[ -z $(entries "$msi_prefix") ]] && ok "removed: no installed program is left" ||
  fail "removed: an installed program is left"
dir=$(installed_dir "$msi_prefix")
[[ ! -e $dir ]] && ok "removed: the install folder is gone" || fail "removed: $dir is left"

stop_servers
prefixes=()
if ! system_files | cmp -s - "$template.system-files"; then
  fail "files of $template were written through a copy: the prefix is made anew next time"
  rm -rf "$template" "$template.system-files"
fi

if ((failures == 0)); then
  rm -rf "$run"
  echo "package-test: all passed"
  exit 0
fi
echo "package-test: $failures failed (see $run)"
exit 1
