#!/usr/bin/env bash
# Benchmark: cantora-batch converting ten generated 60 s PAL DVD songs with
# --jobs 2 against --jobs 1, alternating (1, 2, 1, 2, ...) so that a change of
# machine load hits both alike; the bare engines the same way (ten runs one
# after another with the codecs' own threads, against two at a time with one
# thread each); and, pinned to one CPU with taskset, the default --jobs against
# --jobs 1. Prints a Markdown report (also kept in $BUILD/parallel-report.md)
# to paste into bench/RESULTS.md.
#
#   bench/parallel.sh [--runs N]
#
# Wall and user+sys CPU come from /usr/bin/time; the peak is the largest
# resident size of any one process of the run (the batch or one of its song
# processes), so it is the memory of one song, not of the batch.
# Environment: BUILD (default build-bench), JOBS (default 2).
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/release_build.sh

runs=2
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) runs=$2; shift 2 ;;
    *) echo "usage: bench/parallel.sh [--runs N]" >&2; exit 2 ;;
  esac
done
positive_number bench/parallel.sh --runs "$runs"

./scripts/install-deps.sh
release_build cantora-engine cantora-batch cantora-mksample
work=$build/parallel-work
rm -rf "$work"
mkdir -p "$work/songs" "$work/out"
report=$build/parallel-report.md

song=$work/songs/song01.mpg
"$build/cantora-mksample" --duration 60 --video mpeg2video --size 720x576 --sar 64:45 \
  --audio mp2:48000:2:440,660 --audio mp2:48000:2:880,1320 --format dvd "$song" >/dev/null
for n in 02 03 04 05 06 07 08 09 10; do cp "$song" "$work/songs/song$n.mpg"; done

# measure NAME CMD...: appends "wall cpu peak_kB" to $work/NAME.times.
measure() {
  local name=$1; shift
  rm -rf "$work/out" && mkdir -p "$work/out"
  /usr/bin/time -f "%e %U %S %M" -o "$work/time.txt" "$@" </dev/null >"$work/$name.log" 2>&1 || {
    echo "bench/parallel.sh: $name failed; its output is in $work/$name.log" >&2
    tail -5 "$work/$name.log" >&2
    exit 1
  }
  awk '{ printf "%s %.2f %s\n", $1, $2 + $3, $4 }' "$work/time.txt" >>"$work/$name.times"
}

# The bare engines on the job builder's vectors: a script that runs them one
# after another with the codecs' own threads, and one that runs two at a time
# with one thread per codec ("-threads 1" before the input and the output), as
# the batch does with --jobs 2.
"$build/cantora-batch" --standard pal --type dvd --aspect 16:9 --tracks left-right --output "$work/out" \
  --dry-run "$work"/songs/song*.mpg >"$work/vectors.txt"
{
  echo "set -e"
  while IFS=$'\t' read -r -a vector; do
    vector[0]=$build/cantora-engine
    printf '%q ' "${vector[@]}"; echo
  done <"$work/vectors.txt"
} >"$work/engines-serial.sh"
{
  echo "running=0"
  while IFS=$'\t' read -r -a vector; do
    last=$((${#vector[@]} - 1))
    printf '%q ' "$build/cantora-engine" -threads 1 "${vector[@]:1:last-1}" -threads 1 "${vector[last]}"
    echo '& running=$((running + 1)); if [ $running -ge 2 ]; then wait -n; running=$((running - 1)); fi'
  done <"$work/vectors.txt"
  echo "wait"
} >"$work/engines-parallel.sh"

median() { sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
col() { awk -v c="$2" '{ print $c }' "$1"; }
ratio() { paste -d ' ' "$1" "$2" | awk -v c="$3" '{ printf "%.3f\n", $(c + 3) / $c }' | median; }
load() { cut -d ' ' -f 1-3 /proc/loadavg; }

start_load=$(load)
for ((i = 0; i < runs; i++)); do
  measure batch-jobs1 "$build/cantora-batch" --standard pal --type dvd --aspect 16:9 --tracks left-right \
    --output "$work/out" --jobs 1 "$work"/songs/song*.mpg
  measure batch-jobs2 "$build/cantora-batch" --standard pal --type dvd --aspect 16:9 --tracks left-right \
    --output "$work/out" --jobs 2 "$work"/songs/song*.mpg
  measure engines-serial bash "$work/engines-serial.sh"
  measure engines-parallel bash "$work/engines-parallel.sh"
  measure pinned-jobs1 taskset -c 0 "$build/cantora-batch" --standard pal --type dvd --aspect 16:9 \
    --tracks left-right --output "$work/out" --jobs 1 "$work"/songs/song*.mpg
  measure pinned-default taskset -c 0 "$build/cantora-batch" --standard pal --type dvd --aspect 16:9 \
    --tracks left-right --output "$work/out" "$work"/songs/song*.mpg
done

row() {
  local label=$1 name=$2 base=$3
  local wall cpu peak
  wall=$(col "$work/$name.times" 1 | median); cpu=$(col "$work/$name.times" 2 | median)
  peak=$(col "$work/$name.times" 3 | median)
  if [ -n "$base" ]; then
    echo "| $label | $wall | $cpu | $(awk -v k="$peak" 'BEGIN { printf "%.1f", k / 1024 }') | $(ratio "$work/$base.times" "$work/$name.times" 1) | $(ratio "$work/$base.times" "$work/$name.times" 2) |"
  else
    echo "| $label | $wall | $cpu | $(awk -v k="$peak" 'BEGIN { printf "%.1f", k / 1024 }') | 1 | 1 |"
  fi
}

{
  echo "Date: $(date -u '+%Y-%m-%d %H:%M UTC'); commit $(git rev-parse --short HEAD)"
  echo "Machine: $(lscpu | sed -n 's/^Model name: *//p'), $(nproc) cores, $(uname -sr)"
  echo "Ten 60 s PAL DVD songs; $runs runs per case, alternating; medians; ratios are medians of the pairs."
  echo "Load average at start: $start_load; at end: $(load)"
  echo
  echo "| case | wall s | CPU s | peak MB (one process) | wall ratio | CPU ratio |"
  echo "|---|---|---|---|---|---|"
  row "cantora-batch --jobs 1" batch-jobs1 ""
  row "cantora-batch --jobs 2" batch-jobs2 batch-jobs1
  row "engines one after another, codec threads" engines-serial ""
  row "engines two at a time, one thread each" engines-parallel engines-serial
  row "taskset -c 0, --jobs 1" pinned-jobs1 ""
  row "taskset -c 0, default --jobs" pinned-default pinned-jobs1
} | tee "$report"
