#!/usr/bin/env bash
# Benchmark: `cantora-batch --dry-run` over a whole library, to show that
# the time grows with the number of songs, not with its square. Generates
# one small song (MPEG-2 352x288, two MP2 tracks, 1 s) and a library of
# hard links to it, 100 songs a singer's folder, then times one dry run
# over the library's folder (finding the songs, probing each, the name and
# output checks, the vectors) per size, --runs times, and prints the median,
# the time per 1000 songs, and the load average before each size.
#
#   bench/library_dry_run.sh [--runs N] [SONGS...]     (default 2000 10000)
#
# Environment: BUILD (default build-bench; an existing build tree is used as
# it is configured), JOBS (default 2).
set -euo pipefail
cd "$(dirname "$0")/.."

runs=3
sizes=()
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) runs=$2; shift 2 ;;
    -*) echo "usage: bench/library_dry_run.sh [--runs N] [SONGS...]" >&2; exit 2 ;;
    *) sizes+=("$1"); shift ;;
  esac
done
[ ${#sizes[@]} -gt 0 ] || sizes=(2000 10000)
for n in "$runs" "${sizes[@]}"; do
  case "$n" in ''|*[!0-9]*|0) echo "bench/library_dry_run.sh: '$n' is not a positive number" >&2; exit 2 ;; esac
done

build=${BUILD:-build-bench}
jobs=${JOBS:-2}
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCANTORA_SANITIZE=OFF -DCANTORA_BUILD_UI=OFF >/dev/null
fi
cmake --build "$build" -j "$jobs" --target cantora-batch cantora-mksample >/dev/null
build=$(cd "$build" && pwd)
work=$build/bench-work/library-dry-run
rm -rf "$work"
mkdir -p "$work/out"

song=$work/song.mpg
"$build/cantora-mksample" --duration 1 --video mpeg2video --size 352x288 --sar 64:45 \
  --audio mp2:48000:2:440,660 --audio mp2:48000:2:880,1320 --format dvd "$song" >/dev/null

median() { sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

printf '%8s  %10s  %14s  %s\n' songs median_s s_per_1000 load_before
for n in "${sizes[@]}"; do
  library=$work/library-$n
  for ((i = 0; i < n; i++)); do
    printf -v folder '%s/Singer %03d' "$library" $((i / 100))
    [ $((i % 100)) -ne 0 ] || mkdir -p "$folder"
    printf -v name '%s/Song %05d.mpg' "$folder" "$i"
    ln "$song" "$name"
  done
  load=$(cut -d' ' -f1 /proc/loadavg)
  : >"$work/times"
  for ((r = 0; r < runs; r++)); do
    start=$EPOCHREALTIME
    "$build/cantora-batch" --dry-run --type dvd --output "$work/out" "$library" >"$work/vectors" 2>"$work/errors" || {
      echo "bench/library_dry_run.sh: the dry run failed; see $work/errors" >&2
      exit 1
    }
    end=$EPOCHREALTIME
    lines=$(wc -l <"$work/vectors")
    [ "$lines" -eq "$n" ] || { echo "bench/library_dry_run.sh: $lines vectors for $n songs" >&2; exit 1; }
    awk -v s="$start" -v e="$end" 'BEGIN { printf "%.3f\n", e - s }' >>"$work/times"
  done
  t=$(median <"$work/times")
  printf '%8d  %10.2f  %14.3f  %s\n' "$n" "$t" "$(awk -v t="$t" -v n="$n" 'BEGIN { print t * 1000 / n }')" "$load"
  rm -rf "$library"
done
