#!/usr/bin/env bash
# Benchmark: reading a written song back (bench_output_check) against the
# conversion that wrote it. Generates a PAL DVD-style song (MPEG-2 720x576,
# two MP2 tracks) of 60 s, converts it with cantora-engine and the vector
# `cantora-batch --dry-run --standard pal --type dvd` prints, --runs times,
# then reads the output back --runs times. Prints the medians and the
# check's share of the conversion's wall time.
#
#   bench/output_check.sh [--runs N] [--seconds S]
#
# Environment: BUILD (default build-bench), JOBS (default 2).
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/release_build.sh

runs=5
seconds=60
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) runs=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    *) echo "usage: bench/output_check.sh [--runs N] [--seconds S]" >&2; exit 2 ;;
  esac
done
positive_number bench/output_check.sh --runs "$runs"
positive_number bench/output_check.sh --seconds "$seconds"

release_build bench_output_check cantora-engine cantora-batch cantora-mksample
media=$build/bench-media
work=$build/bench-work/output-check
mkdir -p "$media" "$work/out"

song=$media/song$seconds.mpg
if [ ! -s "$song" ]; then
  "$build/cantora-mksample" --duration "$seconds" --video mpeg2video --size 720x576 --sar 64:45 \
    --audio mp2:48000:2:440,660 --audio mp2:48000:2:880,1320 --format dvd "$song.part" >/dev/null
  mv "$song.part" "$song"
fi

IFS=$'\t' read -r -a vector < <("$build/cantora-batch" --dry-run --standard pal --type dvd --output "$work/out" "$song")
vector[0]=$build/cantora-engine
output=${vector[${#vector[@]} - 1]}

median() { sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

: >"$work/convert.times"
for ((i = 0; i < runs; i++)); do
  start=$EPOCHREALTIME
  "${vector[@]}" </dev/null >"$work/convert.log" 2>&1 || {
    echo "bench/output_check.sh: the conversion failed; its output is in $work/convert.log" >&2
    exit 1
  }
  end=$EPOCHREALTIME
  awk -v s="$start" -v e="$end" 'BEGIN { printf "%.3f\n", e - s }' >>"$work/convert.times"
done
convert=$(median <"$work/convert.times")

check=$("$build/bench_output_check" --runs "$runs" "$output")
read_wall=$(sed -n 's/^read back: wall \([0-9.]*\) s.*/\1/p' <<<"$check")

echo "Date: $(date -u '+%Y-%m-%d %H:%M UTC'); commit $(git rev-parse --short HEAD 2>/dev/null || echo unknown); load $(cut -d ' ' -f 1-3 /proc/loadavg)"
echo "Song: $seconds s PAL DVD, two MP2 tracks; output $(stat -c %s "$output") bytes"
echo "Conversion: wall $convert s (median of $runs: $(tr '\n' ' ' <"$work/convert.times"))"
echo "$check"
awk -v r="$read_wall" -v c="$convert" 'BEGIN { printf "Share of the conversion: %.2f %%\n", 100 * r / c }'
