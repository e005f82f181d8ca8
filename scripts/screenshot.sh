#!/usr/bin/env bash
# Takes docs/screenshot.png: the real main window under Xvfb, with a task in
# every status. Needs a build with the UI tests (./test.sh builds one).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${CANTORA_BUILD_DIR:-build}
mkdir -p docs "$build/xdg-runtime" && chmod 0700 "$build/xdg-runtime"
XDG_RUNTIME_DIR=$PWD/$build/xdg-runtime XDG_CONFIG_HOME=$PWD/$build/xdg-config QT_QPA_PLATFORM=xcb CANTORA_SCREENSHOT=$PWD/docs/screenshot.png \
  ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0} \
  xvfb-run -a -s "-screen 0 1280x800x24" \
  "$build/test_ui" --gtest_also_run_disabled_tests --gtest_filter='Screenshot.*'
echo "Wrote docs/screenshot.png"
