#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need,
# and the packages named as arguments (for tools with needs of their own).
# Idempotent: quick when everything is already there.
#
#   scripts/install-deps.sh [PACKAGE...]
set -euo pipefail

packages=(
  build-essential cmake pkg-config ninja-build
  libgtest-dev libgmock-dev
  libavcodec-dev libavformat-dev libavfilter-dev libavutil-dev
  libswscale-dev libswresample-dev libavdevice-dev
  libseccomp-dev
  qt6-base-dev qt6-base-dev-tools qt6-translations-l10n fonts-wqy-microhei
  dvdauthor vcdimager xvfb xauth parallel
  time valgrind
  qt6-tools-dev qt6-l10n-tools
  dpkg-dev file man-db lintian desktop-file-utils appstream
  fretsonfire-songs-muldjord fretsonfire-songs-sectoid fluidsynth fluid-soundfont-gm espeak-ng
  "$@"
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
