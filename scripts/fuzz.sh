#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz with clang in their own build
# directory, runs every stored input of each target (its seed corpus and every
# input that ever failed), then fuzzes each target for a bounded time.
# Exits non-zero when any target crashes or trips a sanitizer.
#
#   FUZZ_SECONDS=60      time per target
#   FUZZ_TARGETS="..."   the targets to run (default: all)
#   FUZZ_BUILD_DIR=...   build directory (default: build-fuzz)
#   FUZZ_PARALLEL=N      fuzz N targets at the same time (default 1: in turn; all: every one)
#
# A failing input is saved under <build dir>/artifacts/<target>/; copy it into
# tests/fuzz/found/<target>/ with the fix, so that it is run from then on.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${FUZZ_SECONDS:-60}
build=${FUZZ_BUILD_DIR:-build-fuzz}
targets=${FUZZ_TARGETS:-"fuzz_json fuzz_json_writer fuzz_config fuzz_decoders fuzz_framing"}
parallel=${FUZZ_PARALLEL:-1}
if [ "$parallel" = all ]; then
    parallel=$(wc -w <<<"$targets")
elif ! [[ $parallel =~ ^[1-9][0-9]*$ ]]; then
    echo "FUZZ_PARALLEL must be a positive number or all, not '$parallel'" >&2
    exit 2
fi

CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQIR_BUILD_FUZZ=ON \
    -DQIR_BUILD_TESTS=OFF -DQIR_BUILD_SHELLS=OFF -DQIR_BUILD_BENCH=OFF >/dev/null
mkdir -p "$build"
# shellcheck disable=SC2086
cmake --build "$build" -j "$(nproc)" --target $targets >"$build/build.log" 2>&1 ||
    { tail -n 40 "$build/build.log"; exit 1; }

export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# Runs the stored inputs of one target, then fuzzes it; non-zero on a failure.
run_target() {
    local t=$1
    local bin="$build/tests/fuzz/$t"
    local stored=()
    for f in tests/fuzz/corpus/"$t"/* tests/fuzz/found/"$t"/*; do
        [ -f "$f" ] && stored+=("$f")
    done
    echo "== $t: ${#stored[@]} stored inputs"
    if ! "$bin" "${stored[@]}" >"$build/$t-stored.log" 2>&1; then
        echo "FAILED: $t on a stored input (see $build/$t-stored.log)"
        tail -n 30 "$build/$t-stored.log"
        return 1
    fi
    echo "== $t: fuzzing for $seconds s"
    # The working corpus grows across runs; it starts from the seed corpus.
    local work="$build/corpus/$t"
    mkdir -p "$work" "$build/artifacts/$t"
    cp -n tests/fuzz/corpus/"$t"/* "$work"/ 2>/dev/null || true
    if ! "$bin" -max_total_time="$seconds" -max_len=65536 -timeout=20 -rss_limit_mb=2048 \
        -print_final_stats=1 -artifact_prefix="$build/artifacts/$t/" "$work" \
        >"$build/$t-fuzz.log" 2>&1; then
        echo "FAILED: $t found an input that fails (see $build/$t-fuzz.log):"
        ls "$build/artifacts/$t/"
        tail -n 30 "$build/$t-fuzz.log"
        return 1
    fi
    echo "== $t: $(grep -E "DONE|cov: " "$build/$t-fuzz.log" | tail -n 1)"
}

status=0
# At most `parallel` targets at once, each with its whole time; a target's
# lines are printed together once it has ended.
pids=()
logs=()
finish_oldest() {
    wait "${pids[0]}" || status=1
    cat "${logs[0]}"
    rm -f "${logs[0]}"
    pids=("${pids[@]:1}")
    logs=("${logs[@]:1}")
}
for t in $targets; do
    if [ "${#pids[@]}" -ge "$parallel" ]; then
        finish_oldest
    fi
    log=$(mktemp)
    run_target "$t" >"$log" 2>&1 &
    pids+=("$!")
    logs+=("$log")
done
while [ "${#pids[@]}" -gt 0 ]; do
    finish_oldest
done
if [ "$status" -ne 0 ]; then
    echo "FUZZING FOUND FAILURES"
fi
exit "$status"
