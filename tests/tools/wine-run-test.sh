#!/usr/bin/env bash
# cmake/wine-run.sh around a stand-in for Wine's loader and server, which
# plays a process that dies of a signal, a Windows exception's exit code, and
# a program stopped by its time limit. Prints "ok ..." / "FAIL ..." per check;
# non-zero on any failure.
set -uo pipefail

# The gate's own settings (its log of reruns) are not the test's.
unset TESSEL_WINE_RERUN_LOG TESSEL_WINE_RERUN
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
runner=$(cd "$here/../.." && pwd)/cmake/wine-run.sh
work=$(mktemp -d "${TMPDIR:-/tmp}/wine-run-test.XXXXXX")
trap 'rm -rf "$work"' EXIT

failures=0
ok() { echo "ok $*"; }
fail() {
  echo "FAIL $*"
  failures=$((failures + 1))
}
expect() { # WHAT EXPECTED ACTUAL
  if [[ $2 == "$3" ]]; then ok "$1"; else fail "$1: expected [$2], got [$3]"; fi
}

# The loader: the Nth run (counted in $work/runs) writes to both streams,
# then does what the Nth word of $PLAY says: "segv", "bus" or "kill" (dies of
# that signal), "exit5" (exits 5), "slow" (waits until a TERM ends it), "ok"
# or nothing (echoes its standard input and exits 3).
cat >"$work/loader" <<'LOADER'
#!/usr/bin/env bash
[[ $1 == wineboot ]] && exit 0
n=$(($(cat "$WORK/runs" 2>/dev/null || echo 0) + 1))
echo "$n" >"$WORK/runs"
read -r -a play <<<"${PLAY:-}"
echo "run $n out"
echo "run $n err" >&2
case ${play[$((n - 1))]:-ok} in
  segv) kill -SEGV $$ ;;
  bus) kill -BUS $$ ;;
  kill) kill -KILL $$ ;;
  exit5) exit 5 ;;
  slow)
    sleep 30 &
    trap 'kill $!; echo "run $n stopped"; exit 143' TERM
    echo started >"$WORK/started"
    wait
    ;;
esac
read -r line || line=
echo "input [$line]"
echo "run $n end" >&2
exit 3
LOADER
printf '#!/bin/sh\nexit 0\n' >"$work/server"
chmod +x "$work/loader" "$work/server"
mkdir -p "$work/prefix"
touch "$work/prefix/system.reg" "$work/prefix/.tessel-ready"
export WORK=$work WINEPREFIX=$work/prefix TESSEL_WINE_LOADER=$work/loader
export TESSEL_WINE_SERVER=$work/server

# play PLAY LOG: one run of the runner, standard output and error apart
# ($work/out, $work/err) and, with LOG, the reruns logged there; its status in
# $rc and the loader's runs in $runs.
play() {
  rm -f "$work/runs" "$work/log"
  local log=()
  [[ -n ${2:-} ]] && log=(TESSEL_WINE_RERUN_LOG="$work/log")
  echo "typed" | env PLAY="$1" "${log[@]}" "$runner" prog.exe --flag >"$work/out" 2>"$work/err"
  rc=$?
  runs=$(cat "$work/runs")
}

play "segv" log
expect "a run that dies of SIGSEGV is made once more" "3 2" "$rc $runs"
expect "only the second run's output counts, with its input" \
  "run 2 out|input [typed]|run 2 err|run 2 end" "$(paste -sd'|' "$work/out" "$work/err" | paste -sd'|')"
expect "the rerun is logged, with the program" \
  "wine-run: died of SIGSEGV (not a Windows exception), run once more: prog.exe --flag" \
  "$(cut -d' ' -f2- "$work/log")"

play "bus"
expect "SIGBUS as well, noted on standard error without a log" \
  "3 2|run 2 err|run 2 end|wine-run: died of SIGBUS (not a Windows exception), run once more: prog.exe --flag" \
  "$rc $runs|$(paste -sd'|' "$work/err")"

play "kill" log
expect "so is one killed by Wine's server" "3 2 wine-run: died of SIGKILL" "$rc $runs $(cut -d' ' -f2-5 "$work/log")"

play "segv segv" log
expect "a second death fails, said on standard error" \
  "139 2|wine-run: died of SIGSEGV, and of SIGSEGV when run once more: prog.exe --flag" \
  "$rc $runs|$(tail -1 "$work/err")"

play "exit5" log
expect "a Windows exception's exit code is not run again" "5 1 no log" \
  "$rc $runs $([[ -e $work/log ]] && echo log || echo no log)"

rm -f "$work/runs"
# (The shell's notice of the signal goes nowhere.)
{ env PLAY="segv" TESSEL_WINE_RERUN=0 "$runner" prog.exe <<<"typed" >"$work/out"; } 2>/dev/null
rc=$?
expect "TESSEL_WINE_RERUN=0 runs the program once, as it is" "139 1 run 1 out" \
  "$rc $(cat "$work/runs") $(paste -sd' ' "$work/out")"

# One stream: the lines in the order the program wrote them.
rm -f "$work/runs"
joined=$(echo "typed" | env PLAY="segv" "$runner" prog.exe 2>&1)
expect "one stream keeps the order" \
  "run 2 out|run 2 err|input [typed]|run 2 end|wine-run: died of SIGSEGV (not a Windows exception), run once more: prog.exe" \
  "$(paste -sd'|' <<<"$joined")"

# A time limit's TERM (to the runner alone: timeout(1) would send its own to
# the program too) reaches the program, which is not run again.
rm -f "$work/runs" "$work/started"
env PLAY="slow" "$runner" prog.exe </dev/null >"$work/out" 2>"$work/err" &
limited=$!
for _ in $(seq 100); do [[ -e $work/started ]] && break; sleep 0.05; done
kill -TERM "$limited"
wait "$limited"
rc=$?
expect "TERM reaches the program, which ends once" "143 1|run 1 out|run 1 stopped" \
  "$rc $(cat "$work/runs")|$(paste -sd'|' "$work/out")"

if ((failures == 0)); then
  echo "wine-run-test: all passed"
  exit 0
fi
echo "wine-run-test: $failures failed"
exit 1
