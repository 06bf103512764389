#!/usr/bin/env bash
# Installs what is missing, builds and starts Tonwick.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh
build_dir="${TONWICK_BUILD_DIR:-build}"
if [ -x "$build_dir/Tonwick/tonwick" ]; then
  exec "$build_dir/Tonwick/tonwick" "$@"
fi
echo "Tonwick: the build did not produce $build_dir/Tonwick/tonwick" >&2
exit 1
