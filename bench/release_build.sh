# Sourced by the bench scripts, from the project's top folder.
#
# release_build TARGET...: configures and builds the targets in Release,
# without the window or the sanitizers, in $BUILD (default build-bench) with
# $JOBS build jobs (default 2); sets build to that folder's absolute path.
release_build() {
  build=${BUILD:-build-bench}
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCANTORA_SANITIZE=OFF -DCANTORA_BUILD_UI=OFF >/dev/null
  cmake --build "$build" -j "${JOBS:-2}" --target "$@" >/dev/null
  build=$(cd "$build" && pwd)
}

# positive_number SCRIPT OPTION VALUE: ends the script, saying so, unless
# VALUE is a whole number above 0.
positive_number() {
  case "$3" in ''|*[!0-9]*|0) echo "$1: $2 needs a positive number" >&2; exit 2 ;; esac
}
