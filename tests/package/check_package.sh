#!/usr/bin/env bash
# The Debian package, built in a tree of its own without sanitizers (the
# test build has them, and a sanitized program is nothing to install) and
# checked the way Debian's tools and a user's system see it.
#
#   check_package.sh build   SOURCE_DIR PACKAGE_TREE
#   check_package.sh CHECK   SOURCE_DIR PACKAGE_TREE [MKSAMPLE]
#
# "build" makes the package and unpacks it into PACKAGE_TREE/root (as dpkg
# would, without running anything); each CHECK then looks at that root:
#   lintian   Debian's package checker finds no error
#   desktop   the desktop entry is valid, opens MPEG songs with the program
#   metainfo  the AppStream data is valid and names the desktop entry
#   layout    every file where the conventions put it
#   programs  the installed programs run from the root: their versions, and
#             a song (made by MKSAMPLE) converted by the installed batch
set -euo pipefail

check=$1
source_dir=$(realpath "$2")
tree=$(realpath -m "$3")
root=$tree/root

fail() {
  echo "FAIL: $*" >&2
  failed=1
}
failed=0

the_package() {
  local found=("$tree"/cantora_*_amd64.deb)
  if [ ${#found[@]} -ne 1 ] || [ ! -f "${found[0]}" ]; then
    echo "no single cantora_*_amd64.deb in $tree: ${found[*]}" >&2
    exit 1
  fi
  echo "${found[0]}"
}

version_of_project() {
  sed -n 's/^project(Cantora VERSION \([0-9.]*\).*/\1/p' "$source_dir/CMakeLists.txt"
}

case $check in
build)
  rm -f "$tree"/cantora_*.deb
  rm -rf "$root"
  cmake -S "$source_dir" -B "$tree" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCANTORA_SANITIZE=OFF \
    -DCANTORA_BUILD_UI=ON -DCANTORA_PACKAGE=ON >"$tree.configure.log" 2>&1 ||
    { cat "$tree.configure.log"; exit 1; }
  cmake --build "$tree" -j "$(nproc)" --target package
  deb=$(the_package)
  dpkg-deb -x "$deb" "$root"
  echo "made $deb"
  ;;

lintian)
  deb=$(the_package)
  # Root may run it here: the checks only read the package.
  out=$(lintian --allow-root --fail-on error --display-info "$deb" 2>&1) || fail "lintian reports errors"
  echo "$out"
  ;;

desktop)
  entry=$root/usr/share/applications/com.quorvel.Cantora.desktop
  [ -f "$entry" ] || { echo "FAIL: no desktop entry at $entry" >&2; exit 1; }
  desktop-file-validate "$entry" || fail "desktop-file-validate refuses $entry"
  for line in 'Type=Application' 'Name=Cantora' 'Name[zh_CN]=Cantora 歌曲转换' 'Exec=cantora %F' 'Icon=cantora' \
      'Categories=AudioVideo;Video;AudioVideoEditing;' 'MimeType=video/mpeg;video/x-mpeg;'; do
    grep -qxF "$line" "$entry" || fail "the desktop entry lacks the line: $line"
  done
  [ -x "$root/usr/bin/cantora" ] || fail "the program the entry starts is not in /usr/bin"
  [ -f "$root/usr/share/icons/hicolor/48x48/apps/cantora.png" ] || fail "the entry's icon is not in the hicolor theme"
  ;;

metainfo)
  data=$root/usr/share/metainfo/com.quorvel.Cantora.metainfo.xml
  [ -f "$data" ] || { echo "FAIL: no AppStream data at $data" >&2; exit 1; }
  appstreamcli validate --no-net "$data" || fail "appstreamcli refuses $data"
  grep -qF '<launchable type="desktop-id">com.quorvel.Cantora.desktop</launchable>' "$data" ||
    fail "the AppStream data does not name the desktop entry"
  release=$(sed -n 's/.*<release version="\([^"]*\)".*/\1/p' "$data" | head -n1)
  [ "$release" = "$(version_of_project)" ] ||
    fail "the newest AppStream release is '$release', the project is $(version_of_project)"
  ;;

layout)
  deb=$(the_package)
  version=$(dpkg-deb -f "$deb" Version)
  [ "$version" = "$(version_of_project)" ] || fail "the package's version $version is not the project's"
  [ "$(basename "$deb")" = "cantora_${version}_amd64.deb" ] || fail "the package is named $(basename "$deb")"

  for program in cantora cantora-batch cantora-engine; do
    binary=$root/usr/bin/$program
    [ -x "$binary" ] || { fail "$program is not an executable in /usr/bin"; continue; }
    description=$(file -b "$binary")
    case $description in
      *"not stripped"*|*"with debug_info"*) fail "$program is not stripped: $description" ;;
    esac
    man=$root/usr/share/man/man1/$program.1.gz
    if [ -f "$man" ]; then
      gzip -t "$man" || fail "$program.1.gz is not gzip"
      zcat "$man" | grep -q "^\.TH .*\"Cantora $version\"" || fail "$program.1 does not carry version $version"
      # Warnings from the formatter are mistakes a reader would see.
      warnings=$(zcat "$man" | LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l - 2>&1 >/dev/null || true)
      [ -z "$warnings" ] || fail "$program.1 formats with warnings: $warnings"
    else
      fail "no manual page $man"
    fi
  done
  for size in 16 24 32 48 64 128 256; do
    icon=$root/usr/share/icons/hicolor/${size}x${size}/apps/cantora.png
    file -b "$icon" 2>/dev/null | grep -q "PNG image data, $size x $size" || fail "no ${size}x${size} PNG icon at $icon"
  done
  doc=$root/usr/share/doc/cantora
  for name in copyright changelog.gz README.md; do
    [ -f "$doc/$name" ] || fail "no $name in /usr/share/doc/cantora"
  done
  changelog_version=$(zcat "$doc/changelog.gz" | sed -n '1s/^cantora (\([^)]*\)).*/\1/p')
  [ "$changelog_version" = "$version" ] || fail "the changelog's newest entry is '$changelog_version', not $version"

  outside=$(cd "$root" && find . -mindepth 1 -maxdepth 1 ! -name usr)
  [ -z "$outside" ] || fail "files outside /usr: $outside"
  [ ! -e "$root/usr/local" ] || fail "files in /usr/local"

  # The libraries come from the links; the font from the documented list.
  depends=$(dpkg-deb -f "$deb" Depends)
  for needed in libqt6widgets6 libavcodec59 libavformat59 libavfilter8 libswscale6 libswresample4 libc6 \
      fonts-wqy-microhei; do
    grep -q "\b$needed\b" <<<"$depends" || fail "Depends lacks $needed: $depends"
  done
  grep -q "libasan\|libubsan" <<<"$depends" && fail "the package was built with sanitizers: $depends"
  description=$(dpkg-deb -f "$deb" Description)
  [ "$(wc -l <<<"$description")" -gt 2 ] || fail "no extended description: $description"
  ;;

programs)
  mksample=$(realpath "${4:?the test-media generator}")
  version=$(version_of_project)
  bin=$root/usr/bin
  [ "$("$bin/cantora-batch" --version)" = "cantora-batch (Cantora) $version" ] ||
    fail "the installed cantora-batch --version says: $("$bin/cantora-batch" --version 2>&1)"
  [ "$(env -u DISPLAY -u WAYLAND_DISPLAY QT_QPA_PLATFORM=xcb "$bin/cantora" --version)" = "cantora (Cantora) $version" ] ||
    fail "the installed cantora --version does not show $version"
  # Like its other information options, -version ends the run with status 1.
  engine_line=$("$bin/cantora-engine" -version 2>/dev/null | head -n1 || true)
  [[ $engine_line == "cantora-engine version $version "* ]] ||
    fail "the installed engine's -version line does not show $version"

  # The batch finds the engine beside itself, wherever the two are installed.
  work=$(mktemp -d "$tree/convert.XXXXXX")
  trap 'rm -rf "$work"' EXIT
  mkdir "$work/out"
  "$mksample" --duration 1 --video mpeg2video --size 720x576 --audio mp2:48000:2:440,660 \
    --audio mp2:48000:2:880,1320 --format dvd "$work/song.mpg" >/dev/null
  (cd "$work" && env -i PATH=/usr/bin:/bin "$bin/cantora-batch" --type dvd --output out song.mpg) >"$work/log" 2>&1 ||
    { cat "$work/log"; fail "the installed cantora-batch could not convert a song"; }
  [ -s "$work/out/song.mpg" ] || fail "the installed cantora-batch wrote no output"
  ;;

*)
  echo "unknown check: $check" >&2
  exit 2
  ;;
esac

exit $failed
