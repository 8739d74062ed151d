#!/usr/bin/env bash
# Times CI as it runs on a submission: a fresh clone of HEAD, `.ci/run` with
# CI=true, optionally pinned to some processors and with a cold compiler cache,
# and prints the "timing:" line of every stage (wall and CPU seconds, load
# average). Two cores as CI's smallest machine has them:
#   bench/ci_times.sh --cpus 0,1 --cold
#   --cpus LIST   run under `taskset -c LIST` (default: every processor)
#   --cold        a compiler cache of its own, empty at the start (default: the shared one)
#   --keep        keep the clone (its build folders) afterwards
# After `--`, another command of the clone's in place of .ci/run, as a
# newcomer runs it on a fresh clone (the README's set-up table):
#   bench/ci_times.sh --cpus 0,1 --cold -- scripts/run
# The clone, its cache and the full log go to a temporary folder, named at the end.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cpus="" cold=0 keep=0
while [ $# -gt 0 ]; do
  case $1 in
    --cpus) cpus=$2; shift 2 ;;
    --cold) cold=1; shift ;;
    --keep) keep=1; shift ;;
    --) shift; break ;;
    *) echo "usage: bench/ci_times.sh [--cpus LIST] [--cold] [--keep] [-- COMMAND...]" >&2; exit 2 ;;
  esac
done
command=("$@")
if [ ${#command[@]} = 0 ]; then command=(bash .ci/run); fi
work=$(mktemp -d "${TMPDIR:-/tmp}/mavren-ci-times.XXXXXX")
git clone -q "$root" "$work/clone"
git -C "$work/clone" checkout -q "$(git -C "$root" rev-parse HEAD)"
env_args=(CI=true)
if [ "$cold" = 1 ]; then env_args+=(CCACHE_DIR="$work/ccache"); fi
pin=()
if [ -n "$cpus" ]; then pin=(taskset -c "$cpus"); fi
echo "ci_times: $(git -C "$root" rev-parse --short HEAD), ${command[*]}, cpus ${cpus:-all}, cache $([ "$cold" = 1 ] && echo cold || echo shared), log $work/ci.log"
. "$root/scripts/timing"
status=0
timed "${command[*]}" env -C "$work/clone" "${env_args[@]}" "${pin[@]}" "${command[@]}" </dev/null >"$work/ci.log" 2>&1 ||
  status=$?
grep -E '^(timing|ci):' "$work/ci.log" || true
grep -E '^(Total Test time|[0-9]+% tests passed)' "$work/ci.log" || true
echo "ci_times: exit $status, disk $(du -sh "$work/clone" | cut -f1) in the clone ($(cd "$work/clone" && du -sh build/* 2>/dev/null | awk '{printf "%s%s %s", (NR > 1 ? ", " : ""), $2, $1}'))"
if [ "$keep" = 0 ]; then rm -rf "$work/clone" "$work/ccache"; fi
exit "$status"
