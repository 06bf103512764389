#!/usr/bin/env bash
# Configures and builds into build/ (or $TONWICK_BUILD_DIR) with all cores (or $TONWICK_JOBS), warnings as
# errors: the project's own build.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir="${TONWICK_BUILD_DIR:-build}"
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE="${CMAKE_BUILD_TYPE:-RelWithDebInfo}" \
  -DTONWICK_WERROR=ON >/dev/null
cmake --build "$build_dir" --parallel "${TONWICK_JOBS:-$(nproc)}" "$@"
