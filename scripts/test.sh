#!/usr/bin/env bash
# Installs what is missing, then builds and runs the tests phase by phase and
# ends with a summary per phase: passed, failed, skipped, and the reason of
# every skip. Phases, in order:
#   plain    the whole suite (RelWithDebInfo, benchmarks built too)
#   hosted   the end-to-end tests of the plain build again, with every test's
#            service running its plug-ins in a host process (plugin_host=process)
#   asan     the whole suite under AddressSanitizer + UndefinedBehaviorSanitizer
#   tsan     a ThreadSanitizer build (no shells, no benchmarks, only the tests
#            it runs): the lock wrapper, log queue, call registry, thread pool,
#            task manager, logger, connection gatherer, ready queue, worker pool
#            and platform-layer tests, then the end-to-end tests against that
#            build's QIR, whose reports are collected from files
#   threadsafety  a clang build (no shells, no benchmarks, no tests but mylib's)
#            with the lock annotations checked as errors (QIR_THREAD_SAFETY):
#            building is the check; then the mylib tests of that build, the
#            probes that the check rejects an unlocked read
#   fuzz     scripts/fuzz.sh, when the tree has it (every stored input, then
#            each fuzz target for a bounded time, all of them at once)
#   package  tests/package/test_packages.sh on the plain build: the Debian
#            packages installed, run and purged in a fresh Debian 12 root; only
#            with QIR_TEST_PACKAGES=1 (needs root and the Debian mirror)
# Exit status 0 when no phase failed, 1 otherwise. A phase is a function
# phase_<name>, listed with add_phase; it returns non-zero when it failed and
# reports what it ran through run_ctest, run_counted or skip_phase.
set -uo pipefail
cd "$(dirname "$0")/.."

purposes=(service tests shells)
if [ "${QIR_TEST_PACKAGES:-0}" = 1 ]; then
    purposes+=(package)
fi
./scripts/install-deps.sh "${purposes[@]}" || exit 1
jobs=$(nproc)
# Most tests spend their time waiting (for a service to start, for a time-out,
# for a stop), so more of them run at once than there are cores: ctest runs
# jobs times this many at once, fewer under the sanitizers, whose tests are
# busier. QIR_TEST_LOAD overrides the factor for every phase.
test_load() { # test_load DEFAULT_FACTOR
    echo $((jobs * ${QIR_TEST_LOAD:-$1}))
}
ctest_jobs=$jobs

phases=()
declare -A title passed failed skipped notes seconds not_run
add_phase() { # add_phase NAME TITLE
    phases+=("$1")
    title[$1]=$2
}

# ---------------------------------------------------------------- helpers for phases
current=""

# The current phase did not run at all, for REASON.
skip_phase() {
    not_run[$current]=$1
    echo "not run: $1"
}

# configure DIR ARGS...: configures and builds the tree DIR (all targets unless
# QIR_BUILD_TARGETS holds a list).
configure_and_build() {
    local dir=$1
    shift
    cmake -S . -B "$dir" "$@" || return 1
    # shellcheck disable=SC2086
    cmake --build "$dir" -j "$jobs" ${QIR_BUILD_TARGETS:+--target $QIR_BUILD_TARGETS} || return 1
}

# run_ctest DIR [CTEST ARGS...]: runs ctest in DIR and counts its results from
# ctest's JUnit report; a skip's reason is GoogleTest's skip message (the line
# after "Skipped" in the test's output) or else ctest's own.
run_ctest() {
    local dir=$1 rc=0 results
    shift
    mkdir -p "$dir/Testing"
    results=$(cd "$dir/Testing" && pwd)/qir-results.xml
    rm -f "$results"
    ctest --test-dir "$dir" --output-on-failure -j "$ctest_jobs" --timeout 300 \
        --output-junit "$results" "$@" || rc=$?
    if [ ! -f "$results" ]; then
        notes[$current]+="  ctest wrote no results (exit $rc)"$'\n'
        failed[$current]=$((${failed[$current]:-0} + 1))
        return 1
    fi
    local status name reason
    while IFS=$'\t' read -r status name reason; do
        case $status in
        run) passed[$current]=$((${passed[$current]:-0} + 1)) ;;
        fail) failed[$current]=$((${failed[$current]:-0} + 1))
            notes[$current]+="  failed: $name"$'\n' ;;
        *) skipped[$current]=$((${skipped[$current]:-0} + 1))
            notes[$current]+="  skipped $name: $reason"$'\n' ;;
        esac
    done < <(awk '
        function attr(line, key,    m) {
            if (match(line, key "=\"[^\"]*\"")) {
                m = substr(line, RSTART + length(key) + 2, RLENGTH - length(key) - 3)
                return m
            }
            return ""
        }
        function unescape(s) {
            gsub(/&lt;/, "<", s); gsub(/&gt;/, ">", s); gsub(/&quot;/, "\"", s)
            gsub(/&apos;/, "\x27", s); gsub(/&amp;/, "\\&", s)
            return s
        }
        /<testcase / { name = attr($0, "name"); status = attr($0, "status")
                       message = ""; reason = ""; want = 0; out = 0 }
        /<skipped message=/ { message = attr($0, "message") }
        /<system-out>/ { out = 1 }
        out && want { reason = $0; want = 0 }
        out && reason == "" && /: Skipped$/ { want = 1 }
        /<\/testcase>/ {
            if (reason == "" || reason ~ /^\[  SKIPPED \]/)
                reason = (message == "SKIP_REGULAR_EXPRESSION_MATCHED") ? "(no reason given)" : message
            print status "\t" unescape(name) "\t" unescape(reason)
        }' "$results")
    if [ "$rc" -ne 0 ] && [ "${failed[$current]:-0}" -eq 0 ]; then
        notes[$current]+="  ctest exited $rc"$'\n'
        failed[$current]=1
    fi
    return "$rc"
}

# run_counted COMMAND...: runs a script whose checks print "ok:", "FAIL:" or
# "skipped: <reason>" lines and counts them; a script that prints none of them
# counts as one check, passed or failed by its exit status. "FAIL:" and
# "FAILED:" lines are named in the summary.
run_counted() {
    local log rc=0 ok bad
    log=$(mktemp)
    "$@" 2>&1 | tee "$log"
    rc=${PIPESTATUS[0]}
    ok=$(grep -c '^ *ok:' "$log")
    bad=$(grep -c '^ *FAIL:' "$log")
    local reason
    while IFS= read -r reason; do
        skipped[$current]=$((${skipped[$current]:-0} + 1))
        notes[$current]+="  skipped: $reason"$'\n'
    done < <(sed -n 's/^ *skipped: //p' "$log")
    while IFS= read -r reason; do
        notes[$current]+="  failed: $reason"$'\n'
    done < <(sed -n -E 's/^ *FAIL(ED)?: //p' "$log")
    rm -f "$log"
    if [ "$ok" -eq 0 ] && [ "$bad" -eq 0 ] && [ -z "${skipped[$current]:-}" ]; then
        if [ "$rc" -eq 0 ]; then ok=1; else bad=1; fi
    elif [ "$rc" -ne 0 ] && [ "$bad" -eq 0 ]; then
        bad=1
    fi
    passed[$current]=$((${passed[$current]:-0} + ok))
    failed[$current]=$((${failed[$current]:-0} + bad))
    [ "$rc" -ne 0 ] && notes[$current]+="  $1 exited $rc"$'\n'
    return "$rc"
}

# ---------------------------------------------------------------- the phases
phase_plain() {
    configure_and_build build-test -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQIR_BUILD_BENCH=ON ||
        return 1
    ctest_jobs=$(test_load 4) run_ctest build-test
}

# The plain build's end-to-end tests with the plug-ins in a host process:
# the harness writes plugin_host=process into every configuration that does
# not name a mode itself.
phase_hosted() {
    if [ ! -d build-test ]; then
        skip_phase "the plain phase's build (build-test) is missing"
        return 0
    fi
    QIR_E2E_PLUGIN_HOST=process ctest_jobs=$(test_load 4) run_ctest build-test -L e2e
}

phase_asan() {
    configure_and_build build-asan -DCMAKE_BUILD_TYPE=Debug -DQIR_SANITIZE=address,undefined \
        -DQIR_BUILD_BENCH=OFF || return 1
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        ctest_jobs=$(test_load 3) run_ctest build-asan
}

phase_tsan() {
    configure_and_build build-tsan -DCMAKE_BUILD_TYPE=Debug -DQIR_SANITIZE=thread \
        -DQIR_BUILD_SHELLS=OFF -DQIR_BUILD_BENCH=OFF -DQIR_TEST_SET=tsan || return 1
    local rc=0 reports report ctest_jobs
    ctest_jobs=$(test_load 3)
    TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 run_ctest build-tsan -L tsan || rc=1
    # The end-to-end tests start this build's QIR, so the whole service runs
    # under the sanitizer there. Its reports go to files: a service started in
    # the background has no standard error anyone reads. Deliberate crashes
    # (the fragile test plug-in) leave an "ERROR: ... SEGV" report, which the
    # tests judge themselves; every "WARNING" report is a finding.
    reports=$(mktemp -d)
    TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:log_path=$reports/tsan \
        run_ctest build-tsan -L e2e || rc=1
    # Once more with the plug-ins in a host process: the supervisor, the
    # host's serving threads and their channel under the sanitizer too.
    QIR_E2E_PLUGIN_HOST=process TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:log_path=$reports/tsan \
        run_ctest build-tsan -L e2e || rc=1
    for report in "$reports"/tsan.*; do
        [ -f "$report" ] || continue
        if grep -q '^WARNING: ThreadSanitizer:' "$report"; then
            cat "$report"
            failed[$current]=$((${failed[$current]:-0} + 1))
            notes[$current]+="  report: $(grep -m1 '^SUMMARY:' "$report")"$'\n'
            rc=1
        fi
    done
    rm -rf "$reports"
    return "$rc"
}

phase_threadsafety() {
    CC=clang CXX=clang++ configure_and_build build-tsa-clang -DCMAKE_BUILD_TYPE=Debug \
        -DQIR_THREAD_SAFETY=ON -DQIR_BUILD_SHELLS=OFF -DQIR_BUILD_BENCH=OFF -DQIR_TEST_SET=mylib ||
        return 1
    run_ctest build-tsa-clang -L mylib
}

phase_fuzz() {
    if [ ! -f scripts/fuzz.sh ]; then
        skip_phase "scripts/fuzz.sh is not part of this tree"
        return 0
    fi
    # All targets at once: each still fuzzes for its whole time, and the phase
    # takes one target's time instead of the sum.
    FUZZ_PARALLEL=all run_counted bash scripts/fuzz.sh
}

phase_package() {
    if [ "${QIR_TEST_PACKAGES:-0}" != 1 ]; then
        skip_phase "set QIR_TEST_PACKAGES=1 to run it (needs root and the Debian mirror; .ci/run does)"
        return 0
    fi
    if [ "$(id -u)" -ne 0 ]; then
        skip_phase "needs root (debootstrap, chroot)"
        return 0
    fi
    if [ ! -f build-test/CMakeCache.txt ]; then
        skip_phase "the plain phase's build (build-test) is missing"
        return 1
    fi
    QIR_JOBS=$jobs run_counted tests/package/test_packages.sh build-test
}

add_phase plain "plain"
add_phase hosted "plain, plug-in host process"
add_phase asan "ASan+UBSan"
add_phase tsan "TSan"
add_phase threadsafety "lock check"
add_phase fuzz "fuzz smoke"
add_phase package "packages"

# ---------------------------------------------------------------- run and summarise
status=0
bad_phases=()
for current in "${phases[@]}"; do
    echo "== ${title[$current]} =="
    start=$SECONDS
    if ! "phase_$current"; then
        status=1
        bad_phases+=("${title[$current]}")
        [ "${failed[$current]:-0}" -eq 0 ] && notes[$current]+="  the phase failed before its tests ran"$'\n'
    fi
    seconds[$current]=$((SECONDS - start))
done

echo
echo "== summary =="
for p in "${phases[@]}"; do
    if [ -n "${not_run[$p]:-}" ]; then
        printf '%-12s not run: %s\n' "${title[$p]}" "${not_run[$p]}"
    else
        printf '%-12s %4d passed, %d failed, %d skipped  (%d s)\n' "${title[$p]}" \
            "${passed[$p]:-0}" "${failed[$p]:-0}" "${skipped[$p]:-0}" "${seconds[$p]}"
    fi
    printf '%s' "${notes[$p]:-}"
done
if [ "$status" -ne 0 ]; then
    echo "SOME TESTS FAILED: ${bad_phases[*]}"
else
    echo "no test failed"
fi
exit "$status"
