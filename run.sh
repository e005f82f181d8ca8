#!/usr/bin/env bash
# Builds Cantora and shows it at work on a generated song:
#   ./run.sh       converts the song to DVD with cantora-batch and says where it is
#   ./run.sh gui   opens the desktop program with the song in its task list
set -euo pipefail
cd "$(dirname "$0")"
mode=${1:-batch}
if [ "$mode" != batch ] && [ "$mode" != gui ]; then
  echo "usage: ./run.sh [gui]" >&2
  exit 2
fi
./scripts/install-deps.sh
build=build-release
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j "$(nproc)"

demo=$PWD/demo
song="$demo/songs/示例歌曲 01.mpg"
mkdir -p "$demo/songs" "$demo/out"
if [ ! -f "$song" ]; then
  # PAL MPEG-2 at 16:9 with two stereo tracks: a vocal and an accompaniment tone.
  "$build/cantora-mksample" --duration 5 --video mpeg2video --size 720x576 --sar 64:45 \
    --audio mp2:48000:2:440,660 --audio mp2:48000:2:880,1320 --format dvd "$song"
fi

if [ "$mode" = gui ]; then
  if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    echo "No display to open the window on (DISPLAY is not set)." >&2
    echo "On a machine without one: xvfb-run -a ./run.sh gui" >&2
    exit 1
  fi
  exec "$build/cantora" "$song"
fi

if "$build/cantora-batch" --standard pal --type dvd --aspect 16:9 --tracks left-right --output "$demo/out" "$song"; then
  echo
  echo "The DVD version of the sample song: $demo/out/示例歌曲 01.mpg"
  echo "(track 1 on the left channel, track 2 on the right; ./run.sh gui opens the desktop program)"
else
  echo "The conversion did not succeed; the lines above say why." >&2
  exit 1
fi
