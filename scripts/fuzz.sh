#!/usr/bin/env bash
# Builds the libFuzzer harnesses of fuzz/ with clang and runs each for
# SECONDS (default 60) on all cores but one, starting from its seed corpus
# and its regression inputs. Prints one line per harness (name, runs,
# crashes) and then "N passed, N failed"; a harness passes when it found
# nothing. What each found is kept under build-fuzz/runs/NAME/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
build=build-fuzz

# Three harnesses need an X display; without one, run under a private Xvfb.
if [ -z "${DISPLAY:-}" ]; then
    exec xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp -maxclients 1024" bash "$0" "$@"
fi

workers=${FUZZ_WORKERS:-$(( $(nproc) - 1 ))}
[ "$workers" -ge 1 ] || workers=1

mkdir -p "$build"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DTAVOLIN_FUZZ=ON -DTAVOLIN_TESTS=OFF \
    -DTAVOLIN_ONLY="support;npapi;ranges;AsyncStringMsgQueue;comm;pdfx;plugin;fuzz" > "$build/configure.log"
cmake --build "$build" -j "$(nproc)" > "$build/build.log" || { tail -40 "$build/build.log"; exit 1; }

runs_dir="$build/runs"
rm -rf "$runs_dir"
passed=0
failed=0
for fuzzer in "$build"/fuzz/fuzz_*; do
    name=${fuzzer##*/fuzz_}
    dir="$runs_dir/$name"
    mkdir -p "$dir/corpus" "$dir/found"
    options=(-fork="$workers" -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1
             -max_total_time="$seconds" -timeout=60 -artifact_prefix="$dir/found/")
    [ -f "fuzz/dict/$name.dict" ] && options+=(-dict="fuzz/dict/$name.dict")
    seeds=("fuzz/corpus/$name")
    [ -d "fuzz/regressions/$name" ] && seeds+=("fuzz/regressions/$name")
    ASAN_OPTIONS=abort_on_error=1:detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        "$fuzzer" "${options[@]}" "$dir/corpus" "${seeds[@]}" > "$dir/log" 2>&1 || true
    # The fork mode's last status line: "#RUNS: cov: ... oom/timeout/crash: A/B/C ...".
    runs=$(grep -aoE '^#[0-9]+' "$dir/log" | tail -1 | tr -d '#')
    crashes=$(find "$dir/found" -type f | wc -l)
    if [ "$crashes" -eq 0 ] && [ -n "$runs" ]; then
        passed=$((passed + 1))
        verdict=passed
    else
        failed=$((failed + 1))
        verdict="FAILED (see $dir)"
    fi
    printf '%-16s %12s runs %4d crashes  %s\n' "$name" "${runs:-0}" "$crashes" "$verdict"
done
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
