#!/usr/bin/env bash
# The game-file update against openssl and curl (bench/README.md):
#   1. the plan over FILES files of FILE_MIB MiB each (warm cache) against
#      `openssl dgst -sha256` over the same files: sha256_file one file after
#      the other (one core), and the plan itself (it hashes a few files at once);
#   2. download and swap of a DOWNLOAD_MIB MiB file from a loopback server
#      against `curl -o` of the same answer, with the peak resident size of
#      the install at 64 MiB and at DOWNLOAD_MIB MiB.
# Figures are medians of RUNS runs; ratios are throughput ratios (>1: faster
# than the reference).
#
#   bench/game_files.sh [BUILD_DIR]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/test}
bench=$build/bench/game_files_bench
FILES=${FILES:-8}
FILE_MIB=${FILE_MIB:-128}
DOWNLOAD_MIB=${DOWNLOAD_MIB:-1024}
RUNS=${RUNS:-5}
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

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"

# 1. Hashing.
files=()
for i in $(seq 0 $((FILES - 1))); do
  head -c $((FILE_MIB * 1024 * 1024)) /dev/urandom >"$work/f$i"
  files+=("$work/f$i")
done
cat "${files[@]}" >/dev/null
openssl_s=$(for _ in $(seq "$RUNS"); do
  t0=$(now); openssl dgst -sha256 "${files[@]}" >/dev/null; t1=$(now)
  echo "$t1 - $t0" | bc -l
done | median)
hash_s=$(for _ in $(seq "$RUNS"); do "$bench" hash "${files[@]}" | field seconds; done | median)
plan_s=$(for _ in $(seq "$RUNS"); do "$bench" plan "$work" "$FILES" | field seconds; done | median)
mib=$((FILES * FILE_MIB))
printf 'hashing %d x %d MiB (warm cache)\n' "$FILES" "$FILE_MIB"
printf '  openssl dgst -sha256     %8.3f s  %7.0f MiB/s\n' "$openssl_s" "$(echo "$mib / $openssl_s" | bc -l)"
printf '  sha256_file, one core    %8.3f s  %7.0f MiB/s  ratio %.3f\n' "$hash_s" "$(echo "$mib / $hash_s" | bc -l)" \
  "$(echo "$openssl_s / $hash_s" | bc -l)"
printf '  plan_game_file_update    %8.3f s  %7.0f MiB/s  ratio %.3f\n' "$plan_s" "$(echo "$mib / $plan_s" | bc -l)" \
  "$(echo "$openssl_s / $plan_s" | bc -l)"
rm -f "${files[@]}"

# 2. Download and swap.
size=$((DOWNLOAD_MIB * 1024 * 1024))
coproc SERVER { exec "$bench" serve "$size" </dev/null; }
server_pid=$SERVER_PID
read -r port digest <&"${SERVER[0]}"
url="http://127.0.0.1:$port/v2/launcher/gc/file/$digest"
curl_s=$(for _ in $(seq "$RUNS"); do
  t0=$(now); curl -s -o "$work/curl.out" "$url"; t1=$(now); rm -f "$work/curl.out"
  echo "$t1 - $t0" | bc -l
done | median)
install_out=$(for _ in $(seq "$RUNS"); do "$bench" install "$port" "$size" "$digest"; done)
install_s=$(echo "$install_out" | field seconds | median)
install_hwm=$(echo "$install_out" | field hwm_kib | median)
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
printf 'download and swap of %d MiB over loopback\n' "$DOWNLOAD_MIB"
printf '  curl -o                  %8.3f s  %7.0f MiB/s\n' "$curl_s" "$(echo "$DOWNLOAD_MIB / $curl_s" | bc -l)"
printf '  install_game_files       %8.3f s  %7.0f MiB/s  ratio %.3f\n' "$install_s" \
  "$(echo "$DOWNLOAD_MIB / $install_s" | bc -l)" "$(echo "$curl_s / $install_s" | bc -l)"
printf '  peak resident size       %8d KiB at 64 MiB, %d KiB at %d MiB\n' "$small_hwm" "$install_hwm" "$DOWNLOAD_MIB"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
