#!/usr/bin/env bash
# Builds the fuzz targets (clang, libFuzzer, AddressSanitizer, UBSan) in their
# own build folder, writes the seed inputs and runs each target for a bounded
# time. Not part of CI.
#
#   fuzz/run.sh [SECONDS_PER_TARGET] [TARGET...]     targets: those of the table below
#
# A new target is a file fuzz/NAME_fuzzer.cpp (fuzz/CMakeLists.txt builds
# each), a line in the table below, and its seeds in make_seeds.cpp.
#
# Environment: CANTORA_FUZZ_BUILD_DIR (default build-fuzz in the source tree),
# CANTORA_FUZZ_JOBS (build jobs, default 2), CANTORA_FUZZ_LOG=1 to see the
# engine's log. Corpora grow under BUILD/corpus/TARGET; an input that makes a
# target fail is written to BUILD/artifacts/TARGET/ and its log to
# BUILD/logs/TARGET.log. Exit status 0 when no target found anything.
# Once the fault is fixed, copy the input into fuzz/regressions/TARGET/: the
# FuzzRegressions tests of the normal test run replay every file there.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=$(realpath -m "${CANTORA_FUZZ_BUILD_DIR:-$root/build-fuzz}")
seconds=${1:-120}
[ $# -gt 0 ] && shift

# name          largest input  seconds an input may take
target_table="
arguments       4096           10
probe           131072         20
engine          131072         60
song_streams    65536          10
song_list       65536          10
answer          65536          10
"
declare -A max_lens timeouts
all_targets=()
while read -r name max_len timeout; do
  [ -n "$name" ] || continue
  all_targets+=("$name")
  max_lens[$name]=$max_len
  timeouts[$name]=$timeout
done <<<"$target_table"

targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=("${all_targets[@]}")
for target in "${targets[@]}"; do
  if [ -z "${max_lens[$target]:-}" ]; then
    echo "fuzz/run.sh: unknown target $target (known: ${all_targets[*]})" >&2
    exit 2
  fi
done

# The fuzzer's own packages are not needed by the normal build: they are
# asked for here only.
"$root/scripts/install-deps.sh" clang libclang-rt-14-dev llvm

cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$build" -j "${CANTORA_FUZZ_JOBS:-2}"
"$build/make_seeds" "$build/seeds"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:symbolize=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
command -v llvm-symbolizer >/dev/null && export ASAN_SYMBOLIZER_PATH=${ASAN_SYMBOLIZER_PATH:-$(command -v llvm-symbolizer)}

found=()
for target in "${targets[@]}"; do
  max_len=${max_lens[$target]}
  timeout=${timeouts[$target]}
  extra=()
  [ -f "$build/seeds/$target.dict" ] && extra+=(-dict="$build/seeds/$target.dict")
  mkdir -p "$build/corpus/$target" "$build/artifacts/$target" "$build/logs"
  echo "== $target: ${seconds}s"
  # -close_fd_mask=1: the help and listing options print pages to standard output.
  if "$build/fuzz_$target" -max_total_time="$seconds" -timeout="$timeout" -rss_limit_mb=4096 \
      -max_len="$max_len" -close_fd_mask=1 -print_final_stats=1 "${extra[@]}" \
      -artifact_prefix="$build/artifacts/$target/" \
      "$build/corpus/$target" "$build/seeds/$target" </dev/null >"$build/logs/$target.log" 2>&1; then
    grep -E '^stat::number_of_executed_units|^stat::peak_rss_mb' "$build/logs/$target.log" | sed 's/^/   /' || true
  else
    found+=("$target")
    echo "   FOUND something: see $build/logs/$target.log and $build/artifacts/$target/"
    grep -E 'ERROR: |SUMMARY: |runtime error' "$build/logs/$target.log" | head -5 | sed 's/^/   /' || true
  fi
done

if [ ${#found[@]} -gt 0 ]; then
  echo "fuzz/run.sh: findings in: ${found[*]}"
  exit 1
fi
echo "fuzz/run.sh: no findings"
