#!/usr/bin/env bash
# Idle cost of the launcher beside the bare window (bench/bare_window.c), each
# showing the site's /app from tests/support's fake-service: the launcher's
# page listens to "launcher-heartbeat" through the page API, the bare
# window's (/app?without-bridge) does the same page work from a timer at the
# heartbeat's resend period. After the page has loaded and settled, the
# whole process tree (the program and WebKit's web and network processes) is
# counted over a window: its context switches a second, voluntary (a sleep
# that ended) and involuntary (a thread pre-empted), and its processor time.
#
#   bench/idle_wakeups.sh [BUILD_DIR]     (default build/test; see bench/README.md)
#
# Environment: PAIRS (5) pairs, alternating which program goes first;
# BEFORE: another launcher binary (an earlier build) run in each round too;
# IDLE_SECONDS (34) the window, at least two heartbeats; SETTLE_SECONDS (5)
# from the page's load event to the window; RUN_TIMEOUT (30) seconds for the
# page to load. A run whose page was not reached, or whose page heard no
# heartbeat in the window, fails the benchmark.
#
# Goal: the launcher's tree within 1.3x the bare window's wake-ups and
# processor time; the launcher's own threads ("mv-*") at most 1 wake-up a second.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build/test}" && pwd)
# shellcheck source=bench/lib.sh
source "$root/bench/lib.sh"
bench_own_network "$0" "$build"
bench_under_xvfb "$0" "$build"

pairs=${PAIRS:-5}
idle_seconds=${IDLE_SECONDS:-34}
settle_seconds=${SETTLE_SECONDS:-5}
run_timeout=${RUN_TIMEOUT:-30}

bench_setup "$build" idle

# run KIND: one start of "launcher" or "bare" in a fresh HOME; prints
# "tree-wake-ups voluntary involuntary cpu-ms own-threads main-process heartbeats".
run() {
  local kind=$1 home pid mark deadline loaded=
  home=$(bench_home)
  local -a cmd
  case $kind in
    launcher) cmd=("$launcher") ;;
    before) cmd=("$BEFORE") ;;
    *) cmd=("$bare" "$page?without-bridge") ;;
  esac
  mark=$(wc -l <"$hits")
  bench_spawn "$home" "${cmd[@]}"
  pid=$!
  deadline=$((SECONDS + run_timeout))
  while [ "$SECONDS" -lt "$deadline" ]; do
    if tail -n +"$((mark + 1))" "$hits" | grep -q ' GET /__loaded '; then
      loaded=yes
      break
    fi
    sleep 0.1
  done
  if [ -z "$loaded" ]; then
    bench_stop_session "$pid"
    {
      echo "$kind: the site's /app was never loaded within ${run_timeout}s (the start page or the site retry"
      echo "would be measured instead); its output:"
      cat "$home/output"
    } >&2
    exit 1
  fi
  sleep "$settle_seconds"
  mark=$(wc -l <"$hits")
  tree_sample "$pid" >"$work/$kind.before"
  sleep "$idle_seconds"
  tree_sample "$pid" >"$work/$kind.after"
  local beats
  beats=$(tail -n +"$((mark + 1))" "$hits" | grep -c ' POST /__report ' || true)
  bench_stop_session "$pid"
  if [ "$beats" -lt 2 ]; then
    echo "$kind: the page reported $beats heartbeats in ${idle_seconds}s (expected at least 2)" >&2
    exit 1
  fi
  local tree own main
  tree=$(tree_delta "$work/$kind.before" "$work/$kind.after" "$idle_seconds")
  own=$(tree_delta "$work/$kind.before" "$work/$kind.after" "$idle_seconds" "\$1 == $pid && \$4 ~ /^mv-/")
  main=$(tree_delta "$work/$kind.before" "$work/$kind.after" "$idle_seconds" "\$1 == $pid")
  echo "$tree ${own%% *} ${main%% *} $beats"
}

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
results=$work/results
: >"$results"
echo "launcher: $launcher"
echo "page: $page; $pairs pairs, ${settle_seconds}s to settle, ${idle_seconds}s counted; load $load_before"
for i in $(seq "$pairs"); do
  if [ $((i % 2)) -eq 1 ]; then order="launcher bare"; else order="bare launcher"; fi
  [ -n "${BEFORE:-}" ] && order="$order before"
  [ -n "${BEFORE:-}" ] && [ $((i % 3)) -eq 0 ] && order="before ${order% before}"
  for kind in $order; do
    r=$(run "$kind") || exit 1
    echo "$kind $r" >>"$results"
    # shellcheck disable=SC2086
    printf 'pair %2d %-8s tree %6s/s (voluntary %6s, involuntary %5s) cpu %5s ms/s  mv-* %5s/s  main process %6s/s  heartbeats %s\n' \
      "$i" "$kind" $r
  done
done
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

column() { awk -v k="$1" -v c="$2" '$1 == k { print $c }' "$results"; }
echo
echo "medians of $pairs runs each (load before $load_before, after $load_after):"
printf '  %-22s %10s %10s %8s' "" launcher bare ratio
[ -n "${BEFORE:-}" ] && printf ' %10s %8s' before ratio
echo
for c in "2 tree wake-ups/s" "3 voluntary/s" "4 involuntary/s" "5 cpu ms/s" "7 main process/s" "6 mv-* threads/s"; do
  n=${c%% *}
  l=$(column launcher "$n" | median)
  b=$(column bare "$n" | median)
  printf '  %-22s %10s %10s %8s' "${c#* }" "$l" "$b" "$(ratio "$l" "$b")"
  if [ -n "${BEFORE:-}" ]; then
    e=$(column before "$n" | median)
    printf ' %10s %8s' "$e" "$(ratio "$e" "$b")"
  fi
  echo
done
echo "threads of the last launcher run that woke in its window (process thread wake-ups):"
tree_threads "$work/launcher.before" "$work/launcher.after" | head -n 25 | sed 's/^/  /'
echo "and of the last bare window run:"
tree_threads "$work/bare.before" "$work/bare.after" | head -n 25 | sed 's/^/  /'
