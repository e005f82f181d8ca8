#!/usr/bin/env bash
# Benchmark: cantora-engine against the codec floor (bench_floor) on generated
# PAL DVD-style songs of 60 s and 240 s with two audio tracks, for the DVD and
# the VCD target, and cantora-batch on ten songs. Prints a Markdown report
# (also kept in $BUILD/bench-report.md) to paste into bench/RESULTS.md.
#
#   bench/run.sh [--runs N] [--songs "60 240"] [--targets "dvd vcd"] [--no-batch]
#                [--instructions]
#
# Engine and floor runs alternate (engine, floor, engine, floor, ...) so a
# change of machine load hits both alike; the ratios are medians of the
# per-pair ratios. Wall, user+sys CPU and peak resident memory come from
# /usr/bin/time. On a loaded machine those vary by tens of percent from run
# to run; --instructions adds a count that does not: one callgrind run of
# each program on the 60 s song per target, with the engine's extra
# instructions split by library. Environment: BUILD (default build-bench),
# JOBS (default 2).
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/release_build.sh
root=$PWD

runs=3
songs="60 240"
targets="dvd vcd"
batch=1
instructions=0
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) runs=$2; shift 2 ;;
    --songs) songs=$2; shift 2 ;;
    --targets) targets=$2; shift 2 ;;
    --no-batch) batch=0; shift ;;
    --instructions) instructions=1; shift ;;
    *) echo "usage: bench/run.sh [--runs N] [--songs \"60 240\"] [--targets \"dvd vcd\"] [--no-batch] [--instructions]" >&2; exit 2 ;;
  esac
done
positive_number bench/run.sh --runs "$runs"

./scripts/install-deps.sh
release_build bench_floor cantora-engine cantora-batch cantora-mksample
media=$build/bench-media
work=$build/bench-work
mkdir -p "$media" "$work/out"
report=$build/bench-report.md

# The same arguments give the same bytes, so a song is generated once.
song() {
  local seconds=$1 file=$media/song$1.mpg
  if [ ! -s "$file" ]; then
    "$build/cantora-mksample" --duration "$seconds" --video mpeg2video --size 720x576 --sar 64:45 \
      --audio mp2:48000:2:440,660 --audio mp2:48000:2:880,1320 --format dvd "$file.part" >/dev/null
    mv "$file.part" "$file"
  fi
  echo "$file"
}

# measure NAME CMD... : runs CMD with stdin from /dev/null; appends
# "wall cpu peak_kB frames sys" to $work/NAME.times (cpu is user+sys); frames
# are the output video frames the program reports (the engine's last
# "frame=", the floor's "out").
measure() {
  local name=$1; shift
  local log=$work/$name.log
  /usr/bin/time -f "%e %U %S %M" -o "$work/time.txt" "$@" </dev/null >"$log" 2>&1 || {
    echo "bench/run.sh: $name failed; its output is in $log" >&2
    tail -5 "$log" >&2
    exit 1
  }
  local frames
  frames=$(tr '\r' '\n' <"$log" | sed -n -e 's/^frame= *\([0-9][0-9]*\).*/\1/p' \
                                        -e 's/.* \([0-9][0-9]*\) out .*/\1/p' | tail -1)
  awk -v f="${frames:-0}" '{ printf "%s %.2f %s %s %s\n", $1, $2 + $3, $4, f, $3 }' "$work/time.txt" >>"$work/$name.times"
}

median() { sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
column_of() { awk -v c="$2" '{ print $c }' "$1"; }
# Median over the pairs of engine/floor in column C.
ratio_of() {
  paste -d ' ' "$1" "$2" | awk -v c="$3" '{ printf "%.4f\n", $c / $(c + 5) }' | median
}

load() { cut -d ' ' -f 1-3 /proc/loadavg; }

# engine_vector TARGET INPUT: sets vector to the job builder's engine command
# for the song (PAL, 16:9, track 1 left), run by cantora-engine.
engine_vector() {
  IFS=$'\t' read -r -a vector < <("$build/cantora-batch" --standard pal --type "$1" --aspect 16:9 \
    --tracks left-right --output "$work/out" --dry-run "$2")
  vector[0]=$build/cantora-engine
}

{
  echo "Date: $(date -u '+%Y-%m-%d %H:%M UTC'); commit $(git rev-parse --short HEAD)$(git diff --quiet HEAD -- src || echo ' + uncommitted engine changes')"
  echo "Machine: $(lscpu | sed -n 's/^Model name: *//p'), $(nproc) cores, $(free -g | awk '/^Mem:/ { print $2 }') GB RAM, $(uname -sr)"
  echo "Libraries: libavcodec $(pkg-config --modversion libavcodec), libavformat $(pkg-config --modversion libavformat), libavfilter $(pkg-config --modversion libavfilter)"
  echo "Runs: $runs per program and case, alternating; load average at start: $(load)"
  echo
  echo "| song | target | program | wall s | CPU s | of it sys | fps | peak MB | wall ratio | CPU ratio |"
  echo "|---|---|---|---|---|---|---|---|---|---|"
} | tee "$report"

for seconds in $songs; do
  input=$(song "$seconds")
  for target in $targets; do
    case=song${seconds}-$target
    rm -f "$work/$case-engine.times" "$work/$case-floor.times"
    engine_vector "$target" "$input"
    for ((i = 0; i < runs; i++)); do
      measure "$case-engine" "${vector[@]}"
      measure "$case-floor" "$build/bench_floor" --target "pal-$target" --aspect 16:9 "$input"
    done
    for program in engine floor; do
      t=$work/$case-$program.times
      wall=$(column_of "$t" 1 | median); cpu=$(column_of "$t" 2 | median)
      peak=$(column_of "$t" 3 | median); frames=$(column_of "$t" 4 | median); sys=$(column_of "$t" 5 | median)
      fps=$(awk -v f="$frames" -v w="$wall" 'BEGIN { printf "%.0f", (w > 0 ? f / w : 0) }')
      peak_mb=$(awk -v k="$peak" 'BEGIN { printf "%.1f", k / 1024 }')
      if [ "$program" = engine ]; then
        wr=$(ratio_of "$work/$case-engine.times" "$work/$case-floor.times" 1)
        cr=$(ratio_of "$work/$case-engine.times" "$work/$case-floor.times" 2)
      else
        wr=1; cr=1
      fi
      echo "| ${seconds} s | $target | $program | $wall | $cpu | $sys | $fps | $peak_mb | $wr | $cr |" | tee -a "$report"
    done
  done
done

if [ "$batch" = 1 ]; then
  songs_dir=$work/batch-songs
  rm -rf "$songs_dir" "$work/batch-out"
  mkdir -p "$songs_dir" "$work/batch-out"
  input=$(song 60)
  for n in 01 02 03 04 05 06 07 08 09 10; do cp "$input" "$songs_dir/song$n.mpg"; done
  rm -f "$work/batch.times" "$work/batch-floor.times" "$work/batch-one.times"
  # One song first: the ten-song peak must not be higher.
  measure batch-one "$build/cantora-batch" --jobs 1 --standard pal --type dvd --aspect 16:9 --tracks left-right \
    --output "$work/batch-out" "$songs_dir/song01.mpg"
  rm -f "$work/batch-out"/*
  measure batch "$build/cantora-batch" --jobs 1 --standard pal --type dvd --aspect 16:9 --tracks left-right \
    --output "$work/batch-out" "$songs_dir"/song*.mpg
  for n in 01 02 03 04 05 06 07 08 09 10; do
    measure batch-floor "$build/bench_floor" --target pal-dvd --aspect 16:9 "$songs_dir/song$n.mpg"
  done
  read -r bwall bcpu bpeak _ <"$work/batch.times"
  read -r owall ocpu opeak _ <"$work/batch-one.times"
  fwall=$(column_of "$work/batch-floor.times" 1 | awk '{ s += $1 } END { printf "%.2f", s }')
  fcpu=$(column_of "$work/batch-floor.times" 2 | awk '{ s += $1 } END { printf "%.2f", s }')
  fpeak=$(column_of "$work/batch-floor.times" 3 | sort -g | tail -1)
  frames=$(column_of "$work/batch-floor.times" 4 | awk '{ s += $1 } END { print s }')
  {
    echo
    echo "| ten 60 s songs, dvd | wall s | CPU s | fps | peak MB | wall ratio | CPU ratio |"
    echo "|---|---|---|---|---|---|---|"
    awk -v w="$bwall" -v c="$bcpu" -v p="$bpeak" -v fw="$fwall" -v fc="$fcpu" -v fp="$fpeak" -v n="$frames" \
        -v ow="$owall" -v oc="$ocpu" -v op="$opeak" 'BEGIN {
      printf "| cantora-batch | %s | %s | %.0f | %.1f | %.3f | %.3f |\n", w, c, n / w, p / 1024, w / fw, c / fc
      printf "| cantora-batch, the first song alone | %s | %s | %.0f | %.1f | | |\n", ow, oc, n / 10 / ow, op / 1024
      printf "| floor, 10 runs | %s | %s | %.0f | %.1f | 1 | 1 |\n", fw, fc, n / fw, fp / 1024 }'
  } | tee -a "$report"
fi

# Instructions of one callgrind run, all threads; the breakdown sums the
# self cost of each shared object.
instructions_by_object() {
  callgrind_annotate --threshold=100 "$1" 2>/dev/null | awk '
    /PROGRAM TOTALS/ { n = $1; gsub(",", "", n); printf "total %.0f\n", n }
    /^ *[0-9,]+ \(/ && /\]$/ {
      n = $1; gsub(",", "", n); o = $NF; sub(/^.*\//, "", o); sub(/\]$/, "", o); sub(/\.so.*/, "", o)
      s[o] += n }
    END { for (o in s) printf "%s %.0f\n", o, s[o] }'
}

if [ "$instructions" = 1 ]; then
  input=$(song 60)
  {
    echo
    echo "Instructions (callgrind, 60 s song, all threads; Gi = 10^9):"
    echo
    echo "| target | engine Gi | floor Gi | ratio | where the engine's extra instructions are (10^6) |"
    echo "|---|---|---|---|---|"
  } | tee -a "$report"
  for target in $targets; do
    engine_vector "$target" "$input"
    valgrind --tool=callgrind --callgrind-out-file="$work/cg-engine-$target.out" "${vector[@]}" \
      </dev/null >"$work/cg-engine-$target.log" 2>&1
    valgrind --tool=callgrind --callgrind-out-file="$work/cg-floor-$target.out" \
      "$build/bench_floor" --target "pal-$target" --aspect 16:9 "$input" >"$work/cg-floor-$target.log" 2>&1
    instructions_by_object "$work/cg-engine-$target.out" >"$work/cg-engine-$target.objects"
    instructions_by_object "$work/cg-floor-$target.out" >"$work/cg-floor-$target.objects"
    awk -v t="$target" '
      FNR == NR { e[$1] = $2; next }
      { f[$1] = $2 }
      END {
        out = ""
        for (o in e) if (o != "total" && o != "bench_floor") {
          d = e[o] - f[o]; if (d > 1e6 || d < -1e6) parts[o] = d }
        n = 0
        for (o in parts) order[++n] = o
        for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++)
          if (parts[order[j]] > parts[order[i]]) { x = order[i]; order[i] = order[j]; order[j] = x }
        for (i = 1; i <= n; i++) out = out sprintf("%s%s %+.0f", i > 1 ? ", " : "", order[i], parts[order[i]] / 1e6)
        printf "| %s | %.3f | %.3f | %.4f | %s |\n", t, e["total"] / 1e9, f["total"] / 1e9, e["total"] / f["total"], out
      }' "$work/cg-engine-$target.objects" "$work/cg-floor-$target.objects" | tee -a "$report"
  done
fi

{
  echo
  echo "Load average at end: $(load)"
} | tee -a "$report"
