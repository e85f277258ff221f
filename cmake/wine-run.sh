#!/usr/bin/env bash
# Runs a Windows program under Wine, headless. The prefix lives in the build
# folder of the program (…/build/<preset>/wineprefix, found from bin/); it is
# created once, under a lock, because concurrent test processes may all be the
# first. One wineserver stays up between processes: a start then costs tens of
# milliseconds instead of half a second.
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
exec setarch -R "$loader" "$@"
