#!/usr/bin/env bash
# The module's linking surface. A Windows module exports exactly the five
# entry points of an in-process COM server and imports only from DLLs that
# every Windows system has (the runtime is linked in statically); the native
# shared object exports the same five and DllMain, which the stand-in's loader
# calls, and nothing else.
#
#   module_tables.sh pe OBJDUMP MODULE.dll
#   module_tables.sh elf NM MODULE.so
set -euo pipefail

die() { printf 'module_tables: %s\n' "$*" >&2; exit 1; }
[[ $# -eq 3 ]] || die "usage: module_tables.sh pe|elf TOOL MODULE"
kind=$1 tool=$2 module=$3
[[ -f $module ]] || die "no module at $module"

entry_points="DllCanUnloadNow DllGetClassObject DllGetVersion DllRegisterServer DllUnregisterServer"
system_dlls="advapi32.dll kernel32.dll mfplat.dll msvcrt.dll ole32.dll oleaut32.dll shlwapi.dll version.dll"

sorted() { tr ' ' '\n' | sed '/^$/d' | LC_ALL=C sort; }

case $kind in
pe)
  table=$("$tool" -p "$module") || die "$tool -p failed"
  # The name table lists "[   n] Name" after its heading.
  exports=$(awk '/^\[Ordinal\/Name Pointer\] Table/ { on = 1; next }
                 on && /^\t\[ *[0-9]+\] / { print $NF; next }
                 on { on = 0 }' <<<"$table" | LC_ALL=C sort)
  expected=$(sorted <<<"$entry_points")
  imports=$(sed -n 's/^\tDLL Name: //p' <<<"$table" | tr '[:upper:]' '[:lower:]' | LC_ALL=C sort)
  [[ -n $imports ]] || die "no import table found in $tool's output"
  foreign=$(LC_ALL=C comm -23 <(printf '%s\n' "$imports") <(sorted <<<"$system_dlls"))
  ;;
elf)
  exports=$("$tool" -D --defined-only "$module" | awk '{ print $NF }' | LC_ALL=C sort) ||
    die "$tool -D failed"
  expected=$(sorted <<<"$entry_points DllMain")
  imports="(not checked)"
  foreign=""
  ;;
*) die "unknown kind $kind" ;;
esac

status=0
if [[ $exports != "$expected" ]]; then
  printf 'exports differ from the entry points:\n' >&2
  diff <(printf '%s\n' "$expected") <(printf '%s\n' "$exports") >&2 || true
  status=1
fi
if [[ -n $foreign ]]; then
  printf 'imports from DLLs outside the system: %s\n' "$(tr '\n' ' ' <<<"$foreign")" >&2
  status=1
fi
printf 'exports: %s\nimports: %s\n' "$(tr '\n' ' ' <<<"$exports")" "$(tr '\n' ' ' <<<"$imports")"
exit $status
