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
