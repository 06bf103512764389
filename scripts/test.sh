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
# What the build took and what is left: a CI machine's disk is not always large.
echo "disk: build folder $(du -sh "$build_dir" | cut -f1), $(df -h --output=avail . | tail -1 | tr -d ' ') free"
cd "$build_dir"
status=0
ctest --output-on-failure --parallel "${TONWICK_JOBS:-$(nproc)}" --timeout 900 "$@" || status=$?
/usr/bin/python3 "$root/scripts/skip-summary.py" Testing/Temporary/LastTest.log || true
# Sound-server tests measure real-time audio on a machine without real-time scheduling: a server that misses
# its deadlines leaves gaps in the tones. When only such tests failed, each runs again, up to twice more;
# the run passes only if every one of them then passes, and the first failures stay printed above.
failed_log=Testing/Temporary/LastTestsFailed.log
if [ "$status" -ne 0 ] && [ -s "$failed_log" ]; then
  sound_tests="$(ctest -N -L soundserver | sed -n 's/^ *Test *#[0-9]*: //p')"
  only_sound=1
  while IFS=: read -r _ name; do
    grep -qxF "$name" <<<"$sound_tests" || only_sound=0
  done <"$failed_log"
  if [ "$only_sound" -eq 1 ]; then
    echo "Only sound-server tests failed ($(wc -l <"$failed_log")); running them again:"
    cut -d: -f2 "$failed_log"
    ctest --output-on-failure --timeout 900 --rerun-failed --repeat until-pass:2 && status=0
  fi
fi
exit $status
