#!/usr/bin/env bash
# The map install against the plain tools: a 1 GiB map from a zip (deflate)
# and from a bzip2 stream, installed by the launcher's own steps
# (map_install_bench: extraction with its hash, fsync and VBSP check, then the
# install) and unpacked by `unzip -p` and `bzip2 -dc` to a file. Prints the
# medians, the ratios tool ÷ launcher (at least 1.0 is the goal; 3.0 for bzip2
# on 8 cores) and the launcher's peak resident size.
#
#   bench/map_install.sh [BUILD_DIR]      (default build/test)
#   KINDS="zip bz2" CPUS="all 0,1" RUNS=3 ARCHIVES=<folder with map.zip and map.bsp.bz2>
#
# CPUS: the cores both sides run on, one figure each ("all": no pinning;
# "0,1": taskset -c 0,1). Needs unzip and bzip2 (Debian: apt-get install unzip
# bzip2), about 4 GiB in $TMPDIR (default /tmp); everything it writes there is
# removed at the end. RUNS pairs of each, alternating (the tool first in odd
# pairs).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/test}
bench=$build/bench/map_install_bench
runs=${RUNS:-3}
kinds=${KINDS:-zip bz2}
cpus_list=${CPUS:-all}
for tool in unzip bzip2; do
  command -v "$tool" >/dev/null || { echo "map_install.sh needs $tool (apt-get install $tool)" >&2; exit 1; }
done
[[ -x $bench ]] || { echo "build $bench first: cmake --build $build --target map_install_bench" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/mavren-map-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
if [[ -n ${ARCHIVES:-} ]]; then
  # map.zip and map.bsp.bz2 made by an earlier run (`map_install_bench make`), linked in.
  ln "$ARCHIVES/map.zip" "$ARCHIVES/map.bsp.bz2" "$work/"
else
  echo "making a 1 GiB map and its archives in $work ..."
  "$bench" make "$work"
  rm -f "$work/map.bsp"
fi
ls -l "$work"

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
now() { date +%s.%N; }

for cpus in $cpus_list; do
  pin=()
  [[ $cpus == all ]] || pin=(taskset -c "$cpus")
  for kind in $kinds; do
    if [[ $kind == zip ]]; then src=$work/map.zip; tool=(unzip -p "$src"); else src=$work/map.bsp.bz2; tool=(bzip2 -dc "$src"); fi
    : >"$work/tool.times"; : >"$work/launcher.times"; : >"$work/steps"
    run_tool() {
      local t0 t1
      t0=$(now); "${pin[@]}" "${tool[@]}" >"$work/out.bsp"; t1=$(now)
      echo "$t1 - $t0" | bc >>"$work/tool.times"
      rm -f "$work/out.bsp"
    }
    run_launcher() {
      local line
      mkdir -p "$work/folder"
      line=$("${pin[@]}" "$bench" install "$src" "$work/folder")
      echo "$line" >>"$work/steps"
      awk '{print $8}' <<<"$line" >>"$work/launcher.times"
      rm -rf "$work/folder"
    }
    load_before=$(cut -d' ' -f1-3 /proc/loadavg)
    for ((i = 1; i <= runs; i++)); do
      if ((i % 2)); then run_tool; run_launcher; else run_launcher; run_tool; fi
    done
    load_after=$(cut -d' ' -f1-3 /proc/loadavg)
    t=$(median <"$work/tool.times"); l=$(median <"$work/launcher.times")
    hwm=$(awk '{print $10}' "$work/steps" | sort -n | tail -1)
    echo "== $kind on cpus $cpus: ${tool[0]} median ${t}s, launcher median ${l}s, ratio $(echo "scale=2; $t / $l" | bc)," \
      "launcher peak ${hwm} KiB"
    echo "   load average before ${load_before}, after ${load_after}"
    sed 's/^/   launcher steps (s): /' "$work/steps"
  done
done
