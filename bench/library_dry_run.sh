#!/usr/bin/env bash
# Benchmark: `cantora-batch --dry-run` over a whole library, to show that
# the time grows with the number of songs, not with its square. Generates
# one small song (MPEG-2 352x288, two MP2 tracks, 1 s) and a library of
# hard links to it, 100 songs a singer's folder, then times one dry run
# over the library's folder (finding the songs, probing each, the name and
# output checks, the vectors) per size, --runs times, and prints the median,
# the time per 1000 songs, the median CPU time (user and system, of the batch
# and every process it waited for: its readers too), and the load average
# before each size. With --list, times `cantora-batch --list` instead.
#
#   bench/library_dry_run.sh [--runs N] [--list] [SONGS...]     (default 2000 10000)
#
# Environment: BUILD (default build-bench; an existing build tree is used as
# it is configured), JOBS (default 2).
set -euo pipefail
cd "$(dirname "$0")/.."

runs=3
sizes=()
list=false
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) runs=$2; shift 2 ;;
    --list) list=true; shift ;;
    -*) echo "usage: bench/library_dry_run.sh [--runs N] [--list] [SONGS...]" >&2; exit 2 ;;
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

if $list; then action=(--list); else action=(--dry-run --type dvd --output "$work/out"); fi
printf '%8s  %10s  %14s  %10s  %s\n' songs median_s s_per_1000 cpu_s load_before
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
  : >"$work/cpu"
  for ((r = 0; r < runs; r++)); do
    TIMEFORMAT='%R %U %S'
    { time "$build/cantora-batch" "${action[@]}" "$library" >"$work/vectors" 2>"$work/errors"; } 2>"$work/time" || {
      echo "bench/library_dry_run.sh: the run failed; see $work/errors" >&2
      exit 1
    }
    lines=$(wc -l <"$work/vectors")
    [ "$lines" -ge "$n" ] || { echo "bench/library_dry_run.sh: $lines lines for $n songs" >&2; exit 1; }
    read -r real user system <"$work/time"
    echo "$real" >>"$work/times"
    awk -v u="$user" -v s="$system" 'BEGIN { printf "%.3f\n", u + s }' >>"$work/cpu"
  done
  t=$(median <"$work/times")
  printf '%8d  %10.2f  %14.3f  %10.2f  %s\n' "$n" "$t" "$(awk -v t="$t" -v n="$n" 'BEGIN { print t * 1000 / n }')" \
    "$(median <"$work/cpu")" "$load"
  rm -rf "$library"
done
