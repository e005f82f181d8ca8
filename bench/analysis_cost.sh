#!/usr/bin/env bash
# Benchmark: what finding the singer's track and evening the loudness add to
# a batch. cantora-batch --jobs 1 converts the same songs with
# "--tracks vocal-left --loudness -16" (analysed) and with
# "--tracks left-right" (plain), alternating (plain, analysed, plain, ...) so
# that a change of machine load hits both alike; the ratio is the median of
# the per-pair ratios of wall time. Two sets: six generated 20 s two-track
# PAL DVD songs, and one 240 s song. Also the cost of starting a song's
# process: cantora-engine -version, wall and CPU, and the shared objects it
# loads. Prints a Markdown report (also kept in $BUILD/analysis-cost-report.md)
# to paste into bench/RESULTS.md.
#
#   bench/analysis_cost.sh [--runs N]
#
# Environment: BUILD (default build-bench), JOBS (build jobs, default 2).
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/release_build.sh

runs=5
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) runs=$2; shift 2 ;;
    *) echo "usage: bench/analysis_cost.sh [--runs N]" >&2; exit 2 ;;
  esac
done
positive_number bench/analysis_cost.sh --runs "$runs"

./scripts/install-deps.sh
release_build cantora-engine cantora-batch cantora-mksample
work=$build/analysis-cost
media=$build/bench-media
mkdir -p "$media" "$work"
report=$build/analysis-cost-report.md

# Tones on both tracks: what the analyses cost does not depend on what the
# tracks hold.
song() {
  local seconds=$1 file=$2
  if [ ! -s "$file" ]; then
    "$build/cantora-mksample" --duration "$seconds" --video mpeg2video --size 720x576 --sar 64:45 \
      --audio mp2:48000:2:440,660 --audio mp2:48000:2:880,1320 --format dvd "$file.part" >/dev/null
    mv "$file.part" "$file"
  fi
}
mkdir -p "$work/six" "$work/long"
song 20 "$media/song20.mpg"
for n in 1 2 3 4 5 6; do cp "$media/song20.mpg" "$work/six/song$n.mpg"; done
song 240 "$media/song240.mpg"
cp "$media/song240.mpg" "$work/long/song.mpg"

# measure NAME SET ARGS...: appends the wall time to $work/NAME.times.
measure() {
  local name=$1 set=$2; shift 2
  rm -rf "$work/out" && mkdir -p "$work/out"
  /usr/bin/time -f "%e" -o "$work/time.txt" "$build/cantora-batch" --standard pal --type dvd --aspect 16:9 \
    --jobs 1 --output "$work/out" "$@" "$work/$set"/*.mpg </dev/null >"$work/$name.log" 2>&1 || {
    echo "bench/analysis_cost.sh: $name failed; its output is in $work/$name.log" >&2
    tail -5 "$work/$name.log" >&2
    exit 1
  }
  cat "$work/time.txt" >>"$work/$name.times"
}

median() { sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
ratio() { paste -d ' ' "$1" "$2" | awk '{ printf "%.3f\n", $2 / $1 }' | median; }

rm -f "$work"/*.times
for set in six long; do
  for run in $(seq "$runs"); do
    measure "$set-plain" "$set" --tracks left-right
    measure "$set-analysed" "$set" --tracks vocal-left --loudness -16
  done
done

# The start of a song's process: loading the engine and its libraries.
for run in $(seq 10); do
  # -version ends with status 1, as every listing option does.
  /usr/bin/time -f "%e %U %S" -o "$work/time.txt" "$build/cantora-engine" -version >/dev/null || true
  tail -1 "$work/time.txt" | awk '{ printf "%s %.3f\n", $1, $2 + $3 }' >>"$work/start.times"
done
objects=$(ldd "$build/cantora-engine" | wc -l)

{
  echo "### Analysed against plain, cantora-batch --jobs 1 ($runs pairs each, $(nproc) CPUs, load before: $(cut -d' ' -f1-3 /proc/loadavg))"
  echo
  echo "| songs | plain wall (s) | analysed wall (s) | analysed / plain |"
  echo "|---|---|---|---|"
  for set in six long; do
    label=$([ "$set" = six ] && echo "six of 20 s" || echo "one of 240 s")
    echo "| $label | $(median <"$work/$set-plain.times") | $(median <"$work/$set-analysed.times") | $(ratio "$work/$set-plain.times" "$work/$set-analysed.times") |"
  done
  echo
  echo "Start of a song's process (cantora-engine -version, median of 10): wall $(awk '{ print $1 }' "$work/start.times" | median) s, CPU $(awk '{ print $2 }' "$work/start.times" | median) s, $objects shared objects."
} | tee "$report"
