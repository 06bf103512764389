#!/usr/bin/env bash
# Installs what is missing, checks that every prerequisite is there, that the code is formatted and uses no
# other platform's names, builds everything (warnings as errors) and runs every test, then prints how many
# tests were skipped and why. The exit code is the verdict: a failed check stops it before anything is built.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/check-prerequisites.sh
bash scripts/format.sh --check
bash scripts/check-names.sh
bash scripts/build.sh
root="$(pwd)"
build_dir="${TONWICK_BUILD_DIR:-build}"
cd "$build_dir"
status=0
ctest --output-on-failure --parallel "${TONWICK_JOBS:-$(nproc)}" --timeout 900 "$@" || status=$?
/usr/bin/python3 "$root/scripts/skip-summary.py" Testing/Temporary/LastTest.log || true
exit $status
