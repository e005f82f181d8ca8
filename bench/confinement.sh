#!/usr/bin/env bash
# Benchmark: what confining each song's process costs. cantora-batch converts
# the same generated songs (a 30 s PAL DVD song to DVD with merged tracks, the
# same to VCD, and to DVD keeping its tracks), each conversion once confined
# and once with CANTORA_NO_CONFINE=1, alternating in pairs so that a change of
# machine load hits both alike. Prints each pair's wall times and the ratio of
# the medians as a Markdown table (also kept in $BUILD/confinement-report.md).
#
#   bench/confinement.sh [--runs N]
#
# Environment: BUILD (default build-bench), JOBS (default 2).
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/release_build.sh

runs=3
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) runs=$2; shift 2 ;;
    *) echo "usage: bench/confinement.sh [--runs N]" >&2; exit 2 ;;
  esac
done
positive_number bench/confinement.sh --runs "$runs"

./scripts/install-deps.sh
release_build cantora-engine cantora-batch cantora-mksample
work=$build/confinement-work
rm -rf "$work"
mkdir -p "$work/out"
report=$build/confinement-report.md
song=$work/song.mpg
"$build/cantora-mksample" --duration 30 --video mpeg2video --size 720x576 --sar 64:45 \
  --audio mp2:48000:2:440,660 --audio mp2:48000:2:880,1320 --format dvd "$song" >/dev/null

# Seconds of one conversion; $1 is 1 for unconfined.
convert() {
  local unconfined=$1
  shift
  rm -f "$work/out/"*
  local start end
  start=$(date +%s.%N)
  if [ "$unconfined" = 1 ]; then
    CANTORA_NO_CONFINE=1 "$build/cantora-batch" --jobs 1 --output "$work/out" "$@" "$song" >/dev/null
  else
    env -u CANTORA_NO_CONFINE "$build/cantora-batch" --jobs 1 --output "$work/out" "$@" "$song" >/dev/null
  fi
  end=$(date +%s.%N)
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f\n", b - a }'
}

median() { sort -n | awk '{ a[NR] = $1 } END { print (NR % 2 ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2) }'; }

{
  echo "| conversion | unconfined (s) | confined (s) | median confined / unconfined |"
  echo "|---|---|---|---|"
  for kind in "--type dvd" "--type vcd" "--type dvd --tracks keep"; do
    off=() on=()
    for ((i = 0; i < runs; i++)); do
      # shellcheck disable=SC2086
      off+=("$(convert 1 $kind)")
      # shellcheck disable=SC2086
      on+=("$(convert 0 $kind)")
    done
    off_median=$(printf '%s\n' "${off[@]}" | median)
    on_median=$(printf '%s\n' "${on[@]}" | median)
    printf '| %s | %s | %s | %.3f |\n' "$kind" "$(printf '%.2f ' "${off[@]}")" "$(printf '%.2f ' "${on[@]}")" \
      "$(awk -v a="$on_median" -v b="$off_median" 'BEGIN { print a / b }')"
  done
} | tee "$report"
