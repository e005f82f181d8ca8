#!/usr/bin/env bash
# Builds Cantora and shows it at work on a generated song.
set -euo pipefail
cd "$(dirname "$0")"
./scripts/install-deps.sh
build=build-release
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j "$(nproc)"
demo=$PWD/demo
mkdir -p "$demo/songs" "$demo/out"
"$build/cantora-mksample" --duration 5 --video mpeg2video --size 720x576 --sar 64:45 \
  --audio mp2:48000:2:440,660 --audio mp2:48000:2:880,1320 --format dvd "$demo/songs/示例歌曲 01.mpg"
"$build/cantora-batch" --standard pal --type dvd --aspect 16:9 --output "$demo/out" --list "$demo/songs/示例歌曲 01.mpg"
