# shellcheck shell=bash
# Sourced by the benchmarks that start the launcher and the bare window.

# bench_own_network "$0" "$@": re-runs the calling script in a network
# namespace of its own with only loopback up, so that its fixed ports and
# its figures are its own. Returns at once inside one.
bench_own_network() {
  [ -n "${MAVREN_BENCH_NETNS:-}" ] && return 0
  export MAVREN_BENCH_NETNS=1
  exec unshare -n -- sh -c 'ip link set lo up && exec "$@"' sh "$@" ||
    { echo "cannot make a network namespace (unshare -n needs root)" >&2; exit 1; }
}

# bench_under_xvfb "$0" ARGS...: without a display, re-runs the calling script
# under xvfb-run and dbus-run-session. Returns at once with one.
bench_under_xvfb() {
  export NO_AT_BRIDGE=1
  if [ -z "${DISPLAY:-}" ] && [ -z "${MAVREN_BENCH_UNDER_XVFB:-}" ]; then
    export MAVREN_BENCH_UNDER_XVFB=1
    exec xvfb-run -a -s "-screen 0 1920x1080x24 -nolisten tcp" dbus-run-session -- "$@"
  fi
}

# The build's compiled-in service address, which must be http://127.0.0.1:PORT:
# bench_port BUILD_DIR MAVREN_SITE_URL|MAVREN_API_URL prints PORT.
bench_port() {
  local url
  url=$(sed -n "s/^$2:[A-Z]*=//p" "$1/CMakeCache.txt")
  [[ $url =~ ^http://127\.0\.0\.1:([0-9]+)$ ]] || {
    echo "the build's $2 '$url' is not http://127.0.0.1:PORT: the launcher would never reach the stand-in" >&2
    exit 1
  }
  echo "${BASH_REMATCH[1]}"
}

# What a program and every process it started (WebKit's web and network
# processes and their helpers) did over a window.
#
# A program is started with setsid, so its tree is its session: every
# process whose session id is the program's pid. A sample has one line per
# thread: "pid tid process thread voluntary involuntary cpu-ticks" (names
# with spaces turned into "_").

# tree_sample SID: one line per thread of the session, now.
tree_sample() {
  local sid=$1 stat p t rest comm name
  local -a f
  for stat in /proc/[0-9]*/stat; do
    p=${stat#/proc/}
    p=${p%/stat}
    { read -r rest <"$stat"; } 2>/dev/null || continue
    # The name is in parentheses and may hold anything: fields follow the last ')'.
    read -r -a f <<<"${rest##*) }"
    [ "${f[3]:-}" = "$sid" ] || continue
    comm=${rest#*(}
    comm=${comm%)*}
    for t in /proc/"$p"/task/[0-9]*; do
      { read -r rest <"$t/stat"; } 2>/dev/null || continue
      read -r -a f <<<"${rest##*) }"
      name=${rest#*(}
      name=${name%)*}
      awk -v p="$p" -v t="${t##*/}" -v c="${comm// /_}" -v m="${name// /_}" -v cpu="$((f[11] + f[12]))" '
        /^voluntary_ctxt_switches/ { v = $2 } /^nonvoluntary_ctxt_switches/ { n = $2 }
        END { if (v != "") print p, t, c, m, v, n, cpu }' "$t/status" 2>/dev/null || true
    done
  done
}

# tree_delta BEFORE AFTER SECONDS [AWK-CONDITION]: per second over the window,
# for the threads alive at its end that match the condition (default: all).
# Each counts what it gained, all of it when it started meanwhile; a thread
# that ended inside the window is left out, its counts went with it.
# Prints "wake-ups voluntary involuntary cpu-ms", each a second.
tree_delta() {
  awk -v s="$3" -v hz="$(getconf CLK_TCK)" "
    NR == FNR { v[\$2] = \$5; n[\$2] = \$6; c[\$2] = \$7; next }
    ${4:-1} { dv += \$5 - v[\$2]; dn += \$6 - n[\$2]; dc += \$7 - c[\$2] }
    END { printf \"%.2f %.2f %.2f %.1f\\n\", (dv + dn) / s, dv / s, dn / s, dc * 1000 / hz / s }" "$1" "$2"
}

# tree_threads BEFORE AFTER: the threads that woke over the window, most
# first: "pid process thread wake-ups".
tree_threads() {
  awk 'NR == FNR { w[$2] = $5 + $6; next } { d = $5 + $6 - w[$2]; if (d > 0) print $1, $3, $4, d }' "$1" "$2" |
    sort -k4,4 -n -r
}

# bench_setup BUILD_DIR NAME: what both programs' runs need. Checks that the
# launcher and the stand-in service are built, makes a work folder (removed,
# with the service stopped, on exit), builds the bare window and starts the
# service with its hit log. Sets: launcher, page (the site's /app), work,
# bare, hits.
# shellcheck disable=SC2034 # the globals are the calling script's
bench_setup() {
  local build=$1 name=$2 f site_port api_port
  launcher=$build/mavren-launcher
  bench_service=$build/tests/fake-service
  for f in "$launcher" "$bench_service"; do
    [ -x "$f" ] || { echo "missing $f: build mavren-launcher and fake-service first" >&2; exit 1; }
  done
  site_port=$(bench_port "$build" MAVREN_SITE_URL)
  api_port=$(bench_port "$build" MAVREN_API_URL)
  page="http://127.0.0.1:$site_port/app"

  work=$(mktemp -d "${TMPDIR:-/tmp}/mavren-$name.XXXXXX")
  bench_service_pid=
  trap bench_cleanup EXIT

  bare=$work/bare_window
  # shellcheck disable=SC2046
  cc -O2 -o "$bare" "$(dirname "${BASH_SOURCE[0]}")/bare_window.c" $(pkg-config --cflags --libs gtk+-3.0 webkit2gtk-4.1)

  hits=$work/hits.log
  : >"$hits"
  "$bench_service" --site-port "$site_port" --api-port "$api_port" --hit-log "$hits" >"$work/service.out" 2>&1 &
  bench_service_pid=$!
  for _ in $(seq 100); do
    grep -q listening "$work/service.out" && break
    sleep 0.05
  done
  grep -q listening "$work/service.out" || { cat "$work/service.out" >&2; exit 1; }
}

bench_cleanup() {
  if [ -n "${bench_service_pid:-}" ]; then
    kill "$bench_service_pid" 2>/dev/null || true
    wait "$bench_service_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}

# bench_home: a fresh HOME below the work folder, with its XDG folders; prints it.
bench_home() {
  local home
  home=$(mktemp -d "$work/home.XXXXXX")
  mkdir -p "$home/.config" "$home/.local/share" "$home/.cache" "$home/run"
  chmod 700 "$home/run"
  echo "$home"
}

# bench_spawn HOME COMMAND...: starts the command in a session of its own with
# HOME and the XDG folders there, its output in HOME/output; $! is its pid.
bench_spawn() {
  local home=$1
  shift
  env -u APPDATA -u MAVREN_REGISTRY_DIR -u WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS \
    HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" \
    XDG_CACHE_HOME="$home/.cache" XDG_RUNTIME_DIR="$home/run" \
    setsid "$@" >"$home/output" 2>&1 &
}

# bench_stop_session PID: ends the session PID leads (TERM, then KILL after 5 s).
bench_stop_session() {
  local pid=$1
  kill -TERM -- "-$pid" 2>/dev/null || true
  for _ in $(seq 100); do
    [ -z "$(ps -o pid= -s "$pid" 2>/dev/null)" ] && return 0
    sleep 0.05
  done
  kill -KILL -- "-$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

# median: of the numbers on standard input, one a line ("-" for none).
median() {
  sort -n | awk '{ v[NR] = $1 } END { if (NR == 0) { print "-"; exit }
    if (NR % 2) print v[(NR + 1) / 2]; else printf "%.2f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# ratio A B: A / B to two places ("-" when B is not positive).
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }
