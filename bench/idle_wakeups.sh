#!/usr/bin/env bash
# Idle wake-ups of the launcher's own threads. Starts the loopback service
# stand-in and the launcher (private HOME, Xvfb, its own session bus), lets it
# settle, then counts the context switches of each of its threads over a
# window (default 10 s) from /proc/<pid>/task/*/status. The launcher names its
# threads "mv-*"; the main thread carries the program's name and also runs
# GTK's loop; every other thread is GTK's, GLib's or WebKit's.
#
#   MAVREN_BUILD_DIR=dir          build folder (default build/bench)
#   MAVREN_BENCH_SITE_PORT/API_PORT   stand-in ports (default 28491/28492)
#   MAVREN_BENCH_SETTLE=s         seconds before counting (default 20)
#   MAVREN_BENCH_WINDOW=s         seconds counted (default 10)
#   MAVREN_BENCH_VERBOSE=1        list every thread
#
# Goal: at most 2 wake-ups a second of the "mv-*" threads at idle.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${MAVREN_BUILD_DIR:-$root/build/bench}
site_port=${MAVREN_BENCH_SITE_PORT:-28491}
api_port=${MAVREN_BENCH_API_PORT:-28492}
settle=${MAVREN_BENCH_SETTLE:-20}
window=${MAVREN_BENCH_WINDOW:-10}

if [ ! -x "$build/mavren-launcher" ] || [ ! -x "$build/tests/fake-service" ]; then
  "$root/scripts/setup"
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DMAVREN_SITE_URL="http://127.0.0.1:$site_port" -DMAVREN_API_URL="http://127.0.0.1:$api_port" >/dev/null
  cmake --build "$build" -j4 --target mavren-launcher fake-service
fi

home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
mkdir -p "$home/run" && chmod 700 "$home/run"

"$build/tests/fake-service" --site-port "$site_port" --api-port "$api_port" >/dev/null 2>&1 &
service=$!
trap 'kill "$service" 2>/dev/null || true; wait "$service" 2>/dev/null || true; rm -rf "$home"' EXIT

HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" \
  XDG_CACHE_HOME="$home/.cache" XDG_RUNTIME_DIR="$home/run" NO_AT_BRIDGE=1 \
  xvfb-run -a -s "-screen 0 1920x1080x24 -nolisten tcp" dbus-run-session -- bash -c '
  launcher=$1 settle=$2 window=$3
  "$launcher" >/dev/null 2>&1 &
  pid=$!
  sleep "$settle"
  snapshot() {
    for t in /proc/"$pid"/task/*; do
      tid=${t##*/}
      name=$(cat "$t/comm" 2>/dev/null) || continue
      v=$(awk "/^voluntary_ctxt_switches/ {print \$2}" "$t/status" 2>/dev/null) || continue
      n=$(awk "/^nonvoluntary_ctxt_switches/ {print \$2}" "$t/status" 2>/dev/null) || continue
      echo "$tid $name $((v + n))"
    done
  }
  before=$(snapshot)
  sleep "$window"
  after=$(snapshot)
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  awk -v pid="$pid" -v window="$window" -v verbose="${MAVREN_BENCH_VERBOSE:-}" "
    NR == FNR { start[\$1] = \$3; next }
    {
      d = \$3 - ((\$1 in start) ? start[\$1] : 0)
      if (\$1 == pid) group = \"main thread\"
      else if (\$2 ~ /^mv-/) group = \"launcher threads (mv-*)\"
      else group = \"GTK/GLib/WebKit threads\"
      sum[group] += d
      if (verbose || \$2 ~ /^mv-/ || \$1 == pid) printf \"  %-16s %6d switches\n\", \$2, d
    }
    END {
      for (g in sum) printf \"%-26s %7.2f wake-ups/s\n\", g, sum[g] / window
    }" <(echo "$before") <(echo "$after")
' bench "$build/mavren-launcher" "$settle" "$window" 2>/dev/null
