#!/usr/bin/env bash
# Builds the benchmarks and runs them under an X server of their own:
# tavolin_bench (the document path through tavohost, the plug-in and tavoshow,
# with nginx on loopback) and, when no arguments are given, ranges_bench (the
# range sets) and launch_close_bench (the descriptors closed at the viewer's
# launch). Arguments go to tavolin_bench: --runs N, --samples N,
# --idle-seconds N, and any of path ranges script idle memory.
# BENCH_BUILD_DIR names the build directory (default build-bench).
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${BENCH_BUILD_DIR:-build-bench}
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVOLIN_SANITIZE=OFF -DTAVOLIN_TESTS=ON \
    -DTAVOLIN_ONLY=
cmake --build "$dir" -j "$(nproc)" --target tavolin_bench ranges_bench launch_close_bench
xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" "$dir/bench/tavolin_bench" "$@"
if [ "$#" -eq 0 ]; then
    "$dir/bench/ranges_bench"
    "$dir/bench/launch_close_bench"
fi
