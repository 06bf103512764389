#!/usr/bin/env bash
# Renders every screen of Tonwick (first-run guide, main window at rest, source list, microphone strip,
# floating bar in both heights, recording, saved file, support sheet, error alert) into PNG files on a
# private X server with the private test sound server.
#
#   scripts/screenshots.sh [folder]      # default: build/screenshots
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
build_dir="${TONWICK_BUILD_DIR:-build}"
if [ ! -f "$build_dir/build.ninja" ]; then
  cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi
cmake --build "$build_dir" -j4 --target tonwick_screenshots
out="${1:-$build_dir/screenshots}"
"$build_dir/tests/Tonwick/App/tonwick_screenshots" "$out" 2>/dev/null | grep '\.png$' || {
  echo "screenshots: rendering failed" >&2
  exit 1
}
