#!/usr/bin/env bash
# The Debian packages, built in a tree of its own without sanitizers (the
# test build has them, and a sanitized program is nothing to install) and
# checked the way Debian's tools and a user's system see them: one package
# target makes cantora-cli (the batch and the engine, without Qt's GUI
# libraries, for headless nodes) and cantora (the window, which depends on
# cantora-cli).
#
#   check_package.sh build   SOURCE_DIR PACKAGE_TREE
#   check_package.sh CHECK   SOURCE_DIR PACKAGE_TREE [MKSAMPLE]
#
# "build" makes the packages and unpacks both into PACKAGE_TREE/root (as
# dpkg would, without running anything); each CHECK then looks at that root:
#   lintian   Debian's package checker finds no error in either package
#   desktop   the desktop entry is valid, opens MPEG songs with the program
#             and names the window's class
#   metainfo  the AppStream data is valid, names the desktop entry and the
#             licence
#   layout    every file where the conventions put it, in its package; each
#             package's copyright, changelog and dependencies (none on Qt's
#             GUI for cantora-cli); the manuals; the README's paths
#   programs  the installed programs run from the root: their versions and
#             licence, and a song (made by MKSAMPLE) converted by the
#             installed batch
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

# the_package NAME: the one NAME_*_amd64.deb the build made.
the_package() {
  local found=("$tree/$1"_*_amd64.deb)
  if [ ${#found[@]} -ne 1 ] || [ ! -f "${found[0]}" ]; then
    echo "no single $1_*_amd64.deb in $tree: ${found[*]}" >&2
    exit 1
  fi
  echo "${found[0]}"
}
packages=(cantora cantora-cli)

version_of_project() {
  sed -n 's/^project(Cantora VERSION \([0-9.]*\).*/\1/p' "$source_dir/CMakeLists.txt"
}

case $check in
build)
  rm -f "$tree"/cantora*.deb
  rm -rf "$root"
  cmake -S "$source_dir" -B "$tree" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCANTORA_SANITIZE=OFF \
    -DCANTORA_BUILD_UI=ON -DCANTORA_PACKAGE=ON >"$tree.configure.log" 2>&1 ||
    { cat "$tree.configure.log"; exit 1; }
  cmake --build "$tree" -j "$(nproc)" --target package
  made=("$tree"/cantora*.deb)
  [ ${#made[@]} -eq 2 ] || { echo "FAIL: the package target made ${#made[@]} packages: ${made[*]}" >&2; exit 1; }
  for package in "${packages[@]}"; do
    deb=$(the_package "$package")
    dpkg-deb -x "$deb" "$root"
    echo "made $deb"
  done
  ;;

lintian)
  debs=()
  for package in "${packages[@]}"; do debs+=("$(the_package "$package")"); done
  # Root may run it here: the checks only read the packages.
  out=$(lintian --allow-root --fail-on error --display-info "${debs[@]}" 2>&1) || fail "lintian reports errors"
  echo "$out"
  ;;

desktop)
  entry=$root/usr/share/applications/com.quorvel.Cantora.desktop
  [ -f "$entry" ] || { echo "FAIL: no desktop entry at $entry" >&2; exit 1; }
  desktop-file-validate "$entry" || fail "desktop-file-validate refuses $entry"
  for line in 'Type=Application' 'Name=Cantora' 'Name[zh_CN]=Cantora 歌曲转换' 'Exec=cantora %F' 'Icon=cantora' \
      'Categories=AudioVideo;Video;AudioVideoEditing;' 'MimeType=video/mpeg;video/x-mpeg;' 'StartupWMClass=Cantora'; do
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
  grep -qF '<project_license>GPL-2.0-or-later</project_license>' "$data" ||
    fail "the AppStream data does not give the licence GPL-2.0-or-later"
  release=$(sed -n 's/.*<release version="\([^"]*\)".*/\1/p' "$data" | head -n1)
  [ "$release" = "$(version_of_project)" ] ||
    fail "the newest AppStream release is '$release', the project is $(version_of_project)"
  ;;

layout)
  version=$(version_of_project)
  # Each file in the package it belongs to.
  declare -A home=(
    [usr/bin/cantora-batch]=cantora-cli [usr/bin/cantora-engine]=cantora-cli
    [usr/share/man/man1/cantora-batch.1.gz]=cantora-cli [usr/share/man/man1/cantora-engine.1.gz]=cantora-cli
    [usr/share/doc/cantora-cli/copyright]=cantora-cli [usr/share/doc/cantora-cli/changelog.gz]=cantora-cli
    [usr/bin/cantora]=cantora [usr/share/man/man1/cantora.1.gz]=cantora
    [usr/share/applications/com.quorvel.Cantora.desktop]=cantora
    [usr/share/metainfo/com.quorvel.Cantora.metainfo.xml]=cantora
    [usr/share/doc/cantora/copyright]=cantora [usr/share/doc/cantora/changelog.gz]=cantora
    [usr/share/doc/cantora/README.md]=cantora
    [usr/share/doc/cantora/manual.zh_CN.html]=cantora [usr/share/doc/cantora/manual.en.html]=cantora
    [usr/share/doc-base/cantora-manual-en]=cantora [usr/share/doc-base/cantora-manual-zh-cn]=cantora
  )
  declare -A contents
  for package in "${packages[@]}"; do
    deb=$(the_package "$package")
    [ "$(dpkg-deb -f "$deb" Package)" = "$package" ] || fail "$(basename "$deb") is not the package $package"
    [ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "$package's version is not the project's $version"
    [ "$(basename "$deb")" = "${package}_${version}_amd64.deb" ] || fail "$package is named $(basename "$deb")"
    contents[$package]=$(dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./||')
    description=$(dpkg-deb -f "$deb" Description)
    [ "$(wc -l <<<"$description")" -gt 2 ] || fail "$package has no extended description: $description"
  done
  for file in "${!home[@]}"; do
    grep -qxF "$file" <<<"${contents[${home[$file]}]}" || fail "$file is not in the package ${home[$file]}"
  done
  for package in "${packages[@]}"; do
    # The packages share nothing but folders: a file in both would stop dpkg.
    for other in "${packages[@]}"; do
      [ "$other" = "$package" ] && continue
      both=$(comm -12 <(grep -v '/$' <<<"${contents[$package]}" | sort) \
        <(grep -v '/$' <<<"${contents[$other]}" | sort))
      [ -z "$both" ] || fail "files in both $package and $other: $both"
    done
  done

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
  for package in "${packages[@]}"; do
    doc=$root/usr/share/doc/$package
    changelog_version=$(zcat "$doc/changelog.gz" | sed -n '1s/^cantora (\([^)]*\)).*/\1/p')
    [ "$changelog_version" = "$version" ] ||
      fail "$package's changelog's newest entry is '$changelog_version', not $version"
    copyright=$doc/copyright
    head -n1 "$copyright" | grep -qxF 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
      fail "$copyright is not in Debian's machine-readable format"
    grep -qxF 'License: GPL-2+' "$copyright" || fail "$copyright does not give the licence GPL-2+"
    grep -qF '/usr/share/common-licenses/GPL-2' "$copyright" || fail "$copyright does not point to the licence's text"
    grep -qi 'proprietary\|all rights reserved' "$copyright" && fail "$copyright still reserves all rights"
  done
  for language in zh_CN en; do
    page=$root/usr/share/doc/cantora/manual.$language.html
    grep -q "<html lang=\"${language/_/-}\">" "$page" && grep -q '<title>[^<]' "$page" &&
      grep -qF 'cantora-batch' "$page" || fail "manual.$language.html is not the manual's page"
  done
  grep -q '<title>Cantora 使用说明' "$root/usr/share/doc/cantora/manual.zh_CN.html" ||
    fail "manual.zh_CN.html is not the Chinese manual"
  # Every file the packaged README names is in the packages.
  readme=$root/usr/share/doc/cantora/README.md
  while read -r target; do
    case $target in
      http://*|https://*|'#'*) ;;
      /*) [ -e "$root$target" ] || fail "the README names $target, which the packages do not have" ;;
      *) [ -e "$(dirname "$readme")/$target" ] || fail "the README links $target, which the packages do not have" ;;
    esac
  done < <(grep -o '](\([^)]*\))' "$readme" | sed 's/^](\(.*\))$/\1/'; grep -o '/usr/[^ `)]*' "$readme" | sed 's/[.,;:]*$//')

  outside=$(cd "$root" && find . -mindepth 1 -maxdepth 1 ! -name usr)
  [ -z "$outside" ] || fail "files outside /usr: $outside"
  [ ! -e "$root/usr/local" ] || fail "files in /usr/local"

  # The libraries come from the links; the font, the Qt texts and the engine
  # from the documented list. A headless node needs no GUI library at all.
  window_depends=$(dpkg-deb -f "$(the_package cantora)" Depends)
  for needed in "cantora-cli (= $version)" libqt6widgets6 libqt6gui6 fonts-wqy-microhei qt6-translations-l10n; do
    grep -qF "$needed" <<<"$window_depends" || fail "cantora's Depends lacks $needed: $window_depends"
  done
  cli_depends=$(dpkg-deb -f "$(the_package cantora-cli)" Depends)
  for needed in libqt6core6 libavcodec59 libavformat59 libavfilter8 libswscale6 libswresample4 libc6; do
    grep -q "\b$needed\b" <<<"$cli_depends" || fail "cantora-cli's Depends lacks $needed: $cli_depends"
  done
  for gui in libqt6gui6 libqt6widgets6 libqt6opengl6 libqt6dbus6 fonts- qt6-translations-l10n libavdevice; do
    grep -q "\b$gui" <<<"$cli_depends" && fail "cantora-cli depends on $gui: $cli_depends"
  done
  for program in cantora-batch cantora-engine; do
    linked=$(readelf -d "$root/usr/bin/$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
    grep -q 'libQt6Gui\|libQt6Widgets' <<<"$linked" && fail "$program links Qt's GUI: $linked"
  done
  grep -q "libasan\|libubsan" <<<"$window_depends $cli_depends" && fail "the packages were built with sanitizers"
  ;;

programs)
  mksample=$(realpath "${4:?the test-media generator}")
  version=$(version_of_project)
  bin=$root/usr/bin
  licence='Cantora is free software under the GNU GPL, version 2 or later, with NO WARRANTY.'
  [ "$("$bin/cantora-batch" --version)" = "cantora-batch (Cantora) $version"$'\n'"$licence" ] ||
    fail "the installed cantora-batch --version says: $("$bin/cantora-batch" --version 2>&1)"
  [ "$(env -u DISPLAY -u WAYLAND_DISPLAY QT_QPA_PLATFORM=xcb "$bin/cantora" --version)" = "cantora (Cantora) $version"$'\n'"$licence" ] ||
    fail "the installed cantora --version does not show $version and the licence"
  # Like its other information options, -version ends the run with status 1.
  engine_line=$("$bin/cantora-engine" -version 2>/dev/null | head -n1 || true)
  [[ $engine_line == "cantora-engine version $version "*"GNU GPL-2.0-or-later"* ]] ||
    fail "the installed engine's -version line does not show $version and the licence: $engine_line"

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
