#!/usr/bin/env bash
# The game-file update against openssl and curl (bench/README.md):
#   1. hashing, for each set COUNTxSIZE of SETS (warm cache): sha256_file one
#      file after the other against one `openssl dgst -sha256` over the same
#      files (one core each), and the plan against `xargs -P$(nproc) openssl
#      dgst -sha256` (every usable core each);
#   2. download and swap of a DOWNLOAD_MIB MiB file from a loopback server
#      against `curl -o` of the same answer followed by `sync FILE` (an fsync),
#      with the peak resident size of the install at 64 MiB and at DOWNLOAD_MIB.
# The two sides alternate pair by pair (the reference first in odd pairs);
# figures are medians of RUNS pairs, ratios are throughput ratios (>1: faster
# than the reference).
#
#   bench/game_files.sh [BUILD_DIR]
#   SETS="1K:20000 16K:20000 1M:1024 128M:8 1G:1" RUNS=5 DOWNLOAD_MIB=1024 HASH=1 DOWNLOAD=1
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build/test}" && pwd)
bench=$build/bench/game_files_bench
SETS=${SETS:-1K:20000 16K:20000 1M:1024 128M:8 1G:1}
DOWNLOAD_MIB=${DOWNLOAD_MIB:-1024}
RUNS=${RUNS:-5}
HASH=${HASH:-1}
DOWNLOAD=${DOWNLOAD:-1}
cores=$(nproc)
[ -x "$bench" ] || { echo "build $bench first: cmake --build $build --target game_files_bench" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/mavren-game-files-bench.XXXXXX")
server_pid=
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

now() { date +%s.%N; }
median() { sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }
field() { sed -n "s/.*$1=\([0-9.]*\).*/\1/p"; }
wall() { local t0 t1; t0=$(now); "$@" >/dev/null; t1=$(now); echo "$t1 - $t0" | bc -l; }
load() { cut -d' ' -f1-3 /proc/loadavg; }
bytes_of() {
  case $1 in
    *K) echo $((${1%K} * 1024)) ;; *M) echo $((${1%M} * 1024 * 1024)) ;; *G) echo $((${1%G} * 1024 * 1024 * 1024)) ;;
    *) echo "$1" ;;
  esac
}

# Runs RUNS pairs of the functions $1 (reference) and $2 (ours), each printing
# seconds, the reference first in odd pairs; prints "REF_MEDIAN OURS_MEDIAN".
pairs() {
  local ref=() ours=() i
  for i in $(seq "$RUNS"); do
    if [ $((i % 2)) -eq 1 ]; then ref+=("$($1)"); ours+=("$($2)"); else ours+=("$($2)"); ref+=("$($1)"); fi
  done
  echo "$(printf '%s\n' "${ref[@]}" | median) $(printf '%s\n' "${ours[@]}" | median)"
}

row() {  # name reference_s ours_s MiB
  printf '  %-44s %8.3f s against %8.3f s  ratio %.3f\n' "$1" "$3" "$2" "$(echo "$2 / $3" | bc -l)"
}

echo "load before: $(load) on $cores cores"

# 1. Hashing.
if [ "$HASH" = 1 ]; then
  for set in $SETS; do
    size=${set%%:*}
    count=${set##*:}
    dir=$work/set
    mkdir -p "$dir"
    "$bench" make "$dir" "$count" "$(bytes_of "$size")"
    cd "$dir"
    names=()
    for i in $(seq 0 $((count - 1))); do names+=("f$i"); done
    cat "${names[@]}" >/dev/null
    per=$(((count + cores - 1) / cores))
    openssl_one() { wall openssl dgst -sha256 "${names[@]}"; }
    ours_one() { "$bench" hash "${names[@]}" | field seconds; }
    openssl_all() { printf '%s\n' "${names[@]}" | wall xargs -P"$cores" -n"$per" openssl dgst -sha256; }
    ours_all() { "$bench" plan "$dir" "$count" | field seconds; }
    l0=$(load)
    read -r one_ref one_ours < <(pairs openssl_one ours_one)
    read -r all_ref all_ours < <(pairs openssl_all ours_all)
    printf 'hashing %d x %s (warm cache; load %s to %s)\n' "$count" "$size" "$l0" "$(load)"
    row "sha256_file / openssl dgst (one core)" "$one_ref" "$one_ours"
    row "plan / xargs -P$cores openssl dgst" "$all_ref" "$all_ours"
    cd "$work"
    rm -rf "$dir"
  done
fi

# 2. Download and swap.
if [ "$DOWNLOAD" = 1 ]; then
  size=$((DOWNLOAD_MIB * 1024 * 1024))
  coproc SERVER { exec "$bench" serve "$size" </dev/null; }
  server_pid=$SERVER_PID
  read -r port digest <&"${SERVER[0]}"
  url="http://127.0.0.1:$port/v2/launcher/gc/file/$digest"
  hwm_log=$work/hwm
  curl_sync() {
    local t0 t1
    t0=$(now)
    curl -s -o "$work/curl.out" "$url" && sync "$work/curl.out"
    t1=$(now)
    rm -f "$work/curl.out"
    echo "$t1 - $t0" | bc -l
  }
  ours_install() {
    local out
    out=$("$bench" install "$port" "$size" "$digest")
    echo "$out" | field hwm_kib >>"$hwm_log"
    echo "$out" | field seconds
  }
  l0=$(load)
  read -r curl_s install_s < <(pairs curl_sync ours_install)
  install_hwm=$(median <"$hwm_log")
  kill "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
  small=$((64 * 1024 * 1024))
  coproc SERVER { exec "$bench" serve "$small" </dev/null; }
  server_pid=$SERVER_PID
  read -r port digest <&"${SERVER[0]}"
  small_hwm=$("$bench" install "$port" "$small" "$digest" | field hwm_kib)
  kill "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
  server_pid=
  printf 'download and swap of %d MiB over loopback (load %s to %s)\n' "$DOWNLOAD_MIB" "$l0" "$(load)"
  row "install_game_files / curl -o + sync FILE" "$curl_s" "$install_s"
  printf '  peak resident size of the install %d KiB at 64 MiB, %d KiB at %d MiB\n' "$small_hwm" \
    "$install_hwm" "$DOWNLOAD_MIB"
fi
echo "load after: $(load)"
