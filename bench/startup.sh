#!/usr/bin/env bash
# Start-up and idle cost of the launcher beside a bare GTK 3 + WebKitGTK 4.1
# window (bench/bare_window.c) that loads the same page.
#
#   bench/startup.sh [BUILD_DIR]      (default build/test; see bench/README.md)
#
# Both programs load the site's /app from tests/support's fake-service on
# loopback (the build's compiled-in site address must be http://127.0.0.1:PORT).
# The page requests /__loaded from its load event; the stand-in logs the time
# each request arrives, so "spawn -> /app loaded" is the same signal for both:
# the time of that request minus the time of the spawn. The launcher's time
# includes its own start page and the site check before it navigates to /app.
#
# Idle cost: after a page has loaded and settled, the context switches of
# every thread of the whole process tree (the program and WebKit's web and
# network processes) over a window, per second, voluntary (a sleep that
# ended) and involuntary (pre-empted), and the tree's processor time. The
# bare window loads /app?without-bridge, which does the page's work without
# the bridge (bench/idle_wakeups.sh measures idle alone, over longer windows).
#
# Every run has a private HOME with its own XDG folders; the two programs
# alternate (launcher first in odd pairs, bare window first in even ones);
# medians are printed with the ratios. Without a display the script re-runs
# itself under xvfb-run and dbus-run-session.
#
# Environment: PAIRS (20) start-up pairs; IDLE_PAIRS (5) pairs for the idle
# figure; IDLE_SECONDS (10) the idle window; SETTLE_SECONDS (3) the pause
# between load and idle window; RUN_TIMEOUT (30) seconds a run may take.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build/test}" && pwd)
# shellcheck source=bench/lib.sh
source "$root/bench/lib.sh"
bench_own_network "$0" "$build"

bench_under_xvfb "$0" "$build"

pairs=${PAIRS:-20}
idle_pairs=${IDLE_PAIRS:-5}
idle_seconds=${IDLE_SECONDS:-10}
settle_seconds=${SETTLE_SECONDS:-3}
run_timeout=${RUN_TIMEOUT:-30}

bench_setup "$build" bench

# Microseconds since the epoch, without a child process.
now_us() { local t=$EPOCHREALTIME; echo "${t/./}"; }

# run KIND IDLE: one start of "launcher" or "bare" in a fresh HOME. Prints
# "<ms to /app loaded> <ms to site check> <ms to /app request>", then for an
# idle run "<tree wake-ups> <voluntary> <involuntary> <cpu ms>" a second, else four "-".
run() {
  local kind=$1 idle=$2 home pid start line loaded mark
  home=$(bench_home)
  local -a cmd
  if [ "$kind" = launcher ]; then cmd=("$launcher"); else cmd=("$bare" "$page?without-bridge"); fi
  mark=$(wc -l <"$hits")
  start=$(now_us)
  bench_spawn "$home" "${cmd[@]}"
  pid=$!
  loaded=
  local deadline=$(($(now_us) + run_timeout * 1000000))
  while [ "$(now_us)" -lt "$deadline" ]; do
    line=$(tail -n +"$((mark + 1))" "$hits" | grep -m1 ' GET /__loaded ' || true)
    if [ -n "$line" ]; then
      loaded=${line%% *}
      break
    fi
    sleep 0.01
  done
  if [ -z "$loaded" ]; then
    bench_stop_session "$pid"
    echo "$kind: /app never loaded within ${run_timeout}s; its output:" >&2
    cat "$home/output" >&2
    echo "fail - - - - - -"
    return
  fi
  local check nav
  check=$(tail -n +"$((mark + 1))" "$hits" | grep -m1 ' GET /app -$' | cut -d' ' -f1 || true)
  nav=$(tail -n +"$((mark + 1))" "$hits" | grep -m1 ' GET /app Mozilla' | cut -d' ' -f1 || true)
  local idle_figures="- - - -"
  if [ "$idle" = yes ]; then
    sleep "$settle_seconds"
    tree_sample "$pid" >"$work/$kind.threads.before"
    sleep "$idle_seconds"
    tree_sample "$pid" >"$work/$kind.threads.after"
    idle_figures=$(tree_delta "$work/$kind.threads.before" "$work/$kind.threads.after" "$idle_seconds")
  fi
  bench_stop_session "$pid"
  ms() { [ -n "$1" ] && awk -v a="$start" -v b="$1" 'BEGIN { printf "%.0f", (b - a) / 1000 }' || echo -; }
  echo "$(ms "$loaded") $(ms "$check") $(ms "$nav") $idle_figures"
}

results=$work/results
: >"$results"
total=$((pairs > idle_pairs ? pairs : idle_pairs))
echo "launcher: $launcher"
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
echo "page: $page; $pairs start-up pairs, $idle_pairs idle pairs of ${idle_seconds}s; load $load_before"
for i in $(seq "$total"); do
  idle=no
  [ "$i" -le "$idle_pairs" ] && idle=yes
  if [ $((i % 2)) -eq 1 ]; then order="launcher bare"; else order="bare launcher"; fi
  for kind in $order; do
    r=$(run "$kind" "$idle")
    echo "$i $kind $r" >>"$results"
    # shellcheck disable=SC2086
    printf 'pair %2d %-8s loaded %6s ms  check %5s ms  /app %5s ms  idle tree %6s/s (voluntary %6s, involuntary %5s) cpu %5s ms/s\n' \
      "$i" "$kind" $r
  done
done

column() { awk -v k="$1" -v c="$2" '$2 == k && $c != "-" && $c != "fail" { print $c }' "$results"; }
l_load=$(column launcher 3 | head -n "$pairs" | median)
b_load=$(column bare 3 | head -n "$pairs" | median)
l_check=$(column launcher 4 | median)
l_nav=$(column launcher 5 | median)
fails=$(awk '$3 == "fail"' "$results" | wc -l)

echo
echo "spawn -> /app loaded (median of $pairs runs each):"
echo "  launcher $l_load ms (site check sent at $l_check ms, /app requested at $l_nav ms)"
echo "  bare     $b_load ms"
echo "  ratio    $(ratio "$l_load" "$b_load")"
echo "idle, whole process tree, a second (median of $idle_pairs runs each): launcher / bare / ratio"
for c in "6 wake-ups" "7 voluntary" "8 involuntary" "9 cpu ms"; do
  l=$(column launcher "${c%% *}" | median)
  b=$(column bare "${c%% *}" | median)
  printf '  %-12s %8s %8s %6s\n' "${c#* }" "$l" "$b" "$(ratio "$l" "$b")"
done
echo "failed runs: $fails; load before $load_before, after $(cut -d' ' -f1-3 /proc/loadavg)"
if [ -s "$work/launcher.threads.after" ]; then
  echo "launcher tree over the last idle window (process thread wake-ups):"
  tree_threads "$work/launcher.threads.before" "$work/launcher.threads.after" | head -n 25 | sed 's/^/  /'
fi
