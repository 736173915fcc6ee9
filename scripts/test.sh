#!/usr/bin/env bash
# Builds from scratch and runs the whole test suite twice under one X server:
# a plain build, then one with AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

run_suite() {  # build directory, extra CMake arguments...
    local dir=$1
    shift
    rm -rf "$dir"
    cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
    cmake --build "$dir" -j "$jobs"
    # -noreset: otherwise the server resets each time its last client has
    # gone, and refuses the tests that connect meanwhile.
    xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp -maxclients 1024 -noreset" \
        ctest --test-dir "$dir" -j "$jobs" --output-on-failure
}

run_suite build
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    run_suite build-sanitize -DTAVOLIN_SANITIZE=ON
