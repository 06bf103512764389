#!/usr/bin/env bash
# Builds the tree with a sanitizer into its own folder and runs the tests under it.
#   scripts/sanitize.sh thread  [ctest arguments...]   ThreadSanitizer, into build-tsan/
#   scripts/sanitize.sh address [ctest arguments...]   AddressSanitizer and UndefinedBehaviorSanitizer,
#                                                      into build-asan/
# Without ctest arguments every test runs; with them, e.g. `-L managers_tests` or `-R Pipeline`, only those.
# A report fails the test that produced it; a report of a test's child process (kept in
# <build folder>/sanitizer-reports/) fails the run. Suppressions (scripts/sanitizers/) cover only system
# libraries built without the sanitizer. TONWICK_JOBS sets the build's parallel jobs (default 4), TONWICK_TEST_JOBS the
# tests run at once (default half the cores); TONWICK_SANITIZE_BUILD_DIR another build folder.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$(pwd)"

kind="${1:-}"
case "$kind" in
  thread)
    sanitize=thread
    build_dir="${TONWICK_SANITIZE_BUILD_DIR:-build-tsan}"
    ;;
  address)
    sanitize=address,undefined
    build_dir="${TONWICK_SANITIZE_BUILD_DIR:-build-asan}"
    ;;
  *)
    echo "usage: scripts/sanitize.sh thread|address [ctest arguments...]" >&2
    exit 2
    ;;
esac
shift

bash scripts/install-deps.sh
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTONWICK_SANITIZE="$sanitize" \
  -DTONWICK_BUILD_BENCH=OFF >/dev/null
cmake --build "$build_dir" --parallel "${TONWICK_JOBS:-4}"

supp="$root/scripts/sanitizers"
if [ "$kind" = thread ]; then
  # second_deadlock_stack: both stacks of a lock-order report; exitcode: a run with reports fails.
  # die_after_fork=0: some tests fork a child while a helper thread of theirs runs (a recording killed
  # half-way, a repair under refused reads); a child that then starts a thread is not ended for it. No test
  # starts a child with QProcess: it clones with CLONE_VM | CLONE_VFORK, and the parent's thread that
  # started the child goes unrecorded from then on (its accesses and locks). The private D-Bus daemon, the
  # window tests' helper programs (xdotool, xprop, sound servers and players) and the program's own
  # (xdg-open, xdg-mime) start with posix_spawn, whose child runs no code ThreadSanitizer sees.
  # allocator_may_return_null=1 (here and below): tests that ask for an impossible size expect the
  # allocation to fail as it does without a sanitizer (std::bad_alloc), not the process to stop.
  export TSAN_OPTIONS="suppressions=$supp/tsan.supp second_deadlock_stack=1 history_size=4 exitcode=66 die_after_fork=0 allocator_may_return_null=1 ${TSAN_OPTIONS:-}"
else
  export ASAN_OPTIONS="allocator_may_return_null=1 detect_stack_use_after_return=1 strict_init_order=1 check_initialization_order=1 ${ASAN_OPTIONS:-}"
  export LSAN_OPTIONS="suppressions=$supp/lsan.supp print_suppressions=0 ${LSAN_OPTIONS:-}"
  export UBSAN_OPTIONS="halt_on_error=1 print_stacktrace=1 ${UBSAN_OPTIONS:-}"
fi

# The tests' child processes (the program run as a child, to be quit or ended by a signal) write their
# reports into this folder (tests/support/ChildProcess): their output often goes nowhere, or is read by
# the test for other lines. Any report there fails the run.
case "$build_dir" in
  /*) reports="$build_dir/sanitizer-reports" ;;
  *) reports="$root/$build_dir/sanitizer-reports" ;;
esac
rm -rf "$reports"
mkdir -p "$reports"
export TONWICK_SANITIZER_REPORTS="$reports"

cd "$build_dir"
# Sanitized binaries run several times slower: fewer at once than cores, and generous time limits.
jobs="${TONWICK_TEST_JOBS:-$(($(nproc) > 2 ? $(nproc) / 2 : 1))}"
status=0
ctest --output-on-failure --parallel "$jobs" --timeout 1800 "$@" || status=$?
found=0
for report in "$reports"/*; do
  [ -e "$report" ] || continue
  found=1
  echo "A child process's sanitizer report: $report" >&2
  cat "$report" >&2
done
if [ "$found" = 1 ]; then
  echo "sanitize.sh: child processes reported (above); the run fails" >&2
  [ "$status" != 0 ] || status=1
fi
exit "$status"
