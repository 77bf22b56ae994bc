#!/usr/bin/env bash
# Installs what is missing, builds and runs every test: the whole suite, then the
# whole suite again under AddressSanitizer and UndefinedBehaviorSanitizer, then
# the thread pool and logger tests under ThreadSanitizer. Fails on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
jobs=$(nproc)
status=0

run_suite() {
    local dir=$1
    shift
    ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 300 "$@" || status=1
}

echo "== build and test =="
cmake -S . -B build-test -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQIR_BUILD_BENCH=ON
cmake --build build-test -j "$jobs"
run_suite build-test

echo "== AddressSanitizer + UndefinedBehaviorSanitizer =="
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DQIR_SANITIZE=address,undefined -DQIR_BUILD_BENCH=OFF
cmake --build build-asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    run_suite build-asan

echo "== ThreadSanitizer (thread pool, task manager, logger, connection gatherer) =="
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=Debug -DQIR_SANITIZE=thread -DQIR_BUILD_SHELLS=OFF \
    -DQIR_BUILD_BENCH=OFF
cmake --build build-tsan -j "$jobs" --target mylib_test_ThreadPool mylib_test_myLogManager \
    mylib_test_myLogFile mylib_test_myStdCoutScopeGuard service_test_CTaskManager \
    service_test_ConnectionGatherer
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 run_suite build-tsan -L tsan

echo "== fuzzing (every stored input, then each target for a bounded time) =="
./scripts/fuzz.sh || status=1

if [ "$status" -ne 0 ]; then
    echo "SOME TESTS FAILED"
fi
exit "$status"
