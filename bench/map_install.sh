#!/usr/bin/env bash
# The map install against the plain tools: a 1 GiB map from a zip (deflate)
# and from a bzip2 stream, installed by the launcher's own steps
# (map_install_bench: extraction with its fsync and VBSP check, hash, install)
# and unpacked by `unzip -p` and `bzip2 -dc` to a file. Prints the medians and
# the ratios tool ÷ launcher (at least 1.0 is the goal).
#
#   bench/map_install.sh [BUILD_DIR]      (default build/test)
#
# Needs unzip and bzip2 (Debian: apt-get install unzip bzip2), about 4 GiB in
# $TMPDIR (default /tmp); everything it writes there is removed at the end.
# RUNS (3) runs of each, alternating.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/test}
bench=$build/bench/map_install_bench
runs=${RUNS:-3}
for tool in unzip bzip2; do
  command -v "$tool" >/dev/null || { echo "map_install.sh needs $tool (apt-get install $tool)" >&2; exit 1; }
done
[[ -x $bench ]] || { echo "build $bench first: cmake --build $build --target map_install_bench" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/mavren-map-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
echo "making a 1 GiB map and its archives in $work ..."
"$bench" make "$work"
rm -f "$work/map.bsp"
ls -l "$work"

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
now() { date +%s.%N; }

for kind in zip bz2; do
  if [[ $kind == zip ]]; then src=$work/map.zip; tool=(unzip -p "$src"); else src=$work/map.bsp.bz2; tool=(bzip2 -dc "$src"); fi
  : >"$work/tool.times"; : >"$work/launcher.times"; : >"$work/steps"
  load_before=$(cut -d' ' -f1-3 /proc/loadavg)
  for ((i = 1; i <= runs; i++)); do
    mkdir -p "$work/folder"
    t0=$(now); "${tool[@]}" >"$work/out.bsp"; t1=$(now)
    echo "$t1 - $t0" | bc >>"$work/tool.times"
    rm -f "$work/out.bsp"
    line=$("$bench" install "$src" "$work/folder")
    echo "$line" >>"$work/steps"
    awk '{print $8}' <<<"$line" >>"$work/launcher.times"
    rm -rf "$work/folder"
  done
  load_after=$(cut -d' ' -f1-3 /proc/loadavg)
  t=$(median <"$work/tool.times"); l=$(median <"$work/launcher.times")
  echo "== $kind: ${tool[0]} median ${t}s, launcher median ${l}s, ratio $(echo "scale=2; $t / $l" | bc)"
  echo "   load average before ${load_before}, after ${load_after}"
  sed 's/^/   launcher steps (s): /' "$work/steps"
done
