#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test. The exit code is the tests' verdict.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh
build_dir="${TONWICK_BUILD_DIR:-build}"
cd "$build_dir"
ctest --output-on-failure --parallel "$(nproc)" --timeout 900 "$@"
