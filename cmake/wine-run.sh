#!/usr/bin/env bash
# Runs a Windows program under Wine, headless. The prefix lives in the build
# folder of the program (…/build/<preset>/wineprefix, found from bin/); it is
# created once, under a lock, because concurrent test processes may all be the
# first. One wineserver stays up between processes: a start then costs tens of
# milliseconds instead of half a second. A run whose Wine process dies of
# SIGSEGV, SIGBUS or SIGKILL is made once more (see the end).
set -euo pipefail

exe=$1
loader=${TESSEL_WINE_LOADER:-/usr/lib/wine/wine64}
server=${TESSEL_WINE_SERVER:-/usr/lib/wine/wineserver}
[ -x "$loader" ] || { echo "wine-run: no Wine loader at $loader (install wine64)" >&2; exit 127; }

if [ -z "${WINEPREFIX:-}" ]; then
  bindir=$(cd "$(dirname "$exe")" && pwd)
  WINEPREFIX=$(dirname "$bindir")/wineprefix
fi
export WINEPREFIX
export WINEDEBUG=${WINEDEBUG:--all}
# No Mono or Gecko installers, no crash dialogs waiting for a click.
export WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d"
export DISPLAY=

mkdir -p "$(dirname "$WINEPREFIX")"
(
  flock 9
  if [ ! -f "$WINEPREFIX/.tessel-ready" ]; then
    "$loader" wineboot -i >/dev/null 2>&1 </dev/null 9>&- || true
    "$server" -w
    [ -f "$WINEPREFIX/system.reg" ] || { echo "wine-run: could not create $WINEPREFIX" >&2; exit 1; }
    touch "$WINEPREFIX/.tessel-ready"
  fi
  # 0: this call started the server (2: one was running). A new server starts
  # Wine's own services with the first program, and they would inherit that
  # program's output and hold the caller's pipe open until the server ends:
  # let a program with no output start them. Neither may keep the lock's
  # descriptor, or the lock would be held for as long as the server lives.
  if "$server" -p"${TESSEL_WINESERVER_LINGER:-60}" >/dev/null 2>&1 9>&-; then
    "$loader" wineboot >/dev/null 2>&1 </dev/null 9>&- || true
  fi
) 9>"$WINEPREFIX.lock"

# Without address randomisation: randomised, the loader's heap starts anywhere
# in the gigabyte above it and, about once in 6000 starts, has grown over the
# page where Wine maps the shared user data, and the process fails before it
# runs ("failed to map the shared user data: c0000018", status 1, nothing
# printed under WINEDEBUG=-all).
wine=(setarch -R "$loader" "$@")

# At a terminal, or with TESSEL_WINE_RERUN=0 (measurements), the program runs
# as it is, its output as it comes, and is not run again.
if [ -t 1 ] || [ -t 2 ] || [ "${TESSEL_WINE_RERUN:-1}" = 0 ]; then
  exec "${wine[@]}"
fi

# Wine itself sometimes fails at a process's end. A fault in the program's own
# code is a Windows exception: Wine reports it ("wine: Unhandled page fault
# ...") and the process ends with its code. These end otherwise, with nothing
# printed:
#  - SIGSEGV (or SIGBUS) in Wine's Unix side. Cores show threads of Wine's
#    own caught by the process's end: a thread just created, in its first
#    instructions, faulting as it looked up its thread block; threads of
#    Wine's pool at their very end, in the C library's freeing of their
#    caches, faulting in Wine's handler of a signal sent to them.
#  - SIGKILL from Wine's server, which kills a process whose end hangs
#    (CTest's "Subprocess killed" within a second of the start). A time
#    limit's kill would have ended this script as well.
# Under load that is about one process in some thousands, in any program (CI
# has failed on it in parser tests). Such a run is made once more, so its
# output is held back until it is known which run counts; the rerun is
# recorded in $TESSEL_WINE_RERUN_LOG (scripts/test lists it with the preset's
# results), else on standard error. A program that ends so twice fails.
held=$(mktemp -d "${TMPDIR:-/tmp}/wine-run.XXXXXX")
trap 'rm -rf "$held"' EXIT
child=
stopping=0
trap 'stopping=1; [ -n "$child" ] && kill -TERM "$child" 2>/dev/null' TERM INT HUP
# One stream when standard output and error are one (CTest's pipe), so that
# their lines stay in order.
joined=0
[ /dev/stdout -ef /dev/stderr ] && joined=1
exec 3<&0

signal_name() { kill -l "$(($1 - 128))" 2>/dev/null || echo "$(($1 - 128))"; }
# SEGV, BUS, KILL (the shell shows an exit code of 139, 135 or 137 the same
# way; no program of ours, nor a Windows exception's code, ends so).
wine_failed() { ((rc == 128 + 11 || rc == 128 + 7 || rc == 128 + 9)); }

attempt() { # N: the Nth run; its status in $rc, its output in $held/N.{out,err}
  if ((joined)); then
    "${wine[@]}" <&3 >"$held/$1.out" 2>&1 &
  else
    "${wine[@]}" <&3 >"$held/$1.out" 2>"$held/$1.err" &
  fi
  child=$!
  set +e
  # (The shell's own words on a program's signal, on its standard error,
  # would be taken for the program's.)
  wait "$child" 2>/dev/null
  rc=$?
  # A signal to this script ends the wait early; the program's own end follows.
  while ((rc > 128)) && kill -0 "$child" 2>/dev/null; do
    wait "$child" 2>/dev/null
    rc=$?
  done
  set -e
  child=
}

replay() { # N
  cat "$held/$1.out"
  ((joined)) || cat "$held/$1.err" >&2
}

attempt 1
if ((stopping == 0)) && wine_failed; then
  first=$rc
  note="wine-run: died of SIG$(signal_name "$first") (not a Windows exception), run once more: $*"
  attempt 2
  if wine_failed; then
    note="wine-run: died of SIG$(signal_name "$first"), and of SIG$(signal_name "$rc") when run once more: $*"
  fi
  if [ -n "${TESSEL_WINE_RERUN_LOG:-}" ]; then
    printf '%s %s\n' "$(date -u +%FT%TZ)" "$note" >>"$TESSEL_WINE_RERUN_LOG"
  fi
  replay 2
  if [ -z "${TESSEL_WINE_RERUN_LOG:-}" ] || wine_failed; then
    echo "$note" >&2
  fi
  exit "$rc"
fi
replay 1
exit "$rc"
