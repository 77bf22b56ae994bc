#!/usr/bin/env bash
# HTTP benchmark of the installed QIR service against nginx and against a raw
# epoll server that answers a fixed reply (the least a request can cost this
# machine), with our own closed-loop load generator (http_bench).
#
#   bench/run_http_bench.sh [BUILD_DIR]            throughput, latency and server CPU time per
#                                                  request at 1, 8, 64 and 256 clients (5 s
#                                                  each, medians of 3), the raw server, QIR and
#                                                  nginx with 4 and 8 workers each; then the
#                                                  heap allocations per request of each and
#                                                  QIR's resident memory after 10,000 requests
#   bench/run_http_bench.sh --memory [BUILD_DIR]   QIR's resident memory after 10,000 and
#                                                  after 1,000,000 echo requests
#   bench/run_http_bench.sh --idle [BUILD_DIR]     QIR's CPU time while idle for 30 s
#   bench/run_http_bench.sh --profile [BUILD_DIR]  where QIR's user time goes per request:
#                                                  instructions per request by library and
#                                                  function group, counted by valgrind's
#                                                  callgrind over a fixed number of requests
#   bench/run_http_bench.sh --profile-time [BUILD_DIR]
#                                                  QIR's CPU time per request by group, in µs,
#                                                  sampled by perf for one run at
#                                                  BENCH_PROFILE_CLIENTS (here: default 64)
#
# BUILD_DIR (default: ./build) must hold a build of QIR, the echo plug-in,
# http_bench, raw_epoll_server and libqir_alloc_count.so (a build without
# sanitizers). The build is installed into a temporary prefix; QIR runs there
# with only the echo plug-in and its output sent to /dev/null (its log file is
# written as usual); nginx writes its access log. BENCH_WORKERS, BENCH_CLIENTS,
# BENCH_SECONDS and BENCH_REPEATS override the worker counts, client counts,
# seconds per run and runs per row (the table gives the median of each
# column). BENCH_SERVER_CPUS and BENCH_CLIENT_CPUS (taskset lists, such as 7-14
# and 0-6) run the servers and the load generator on disjoint cores, so that
# they do not compete for them. The profile takes BENCH_PROFILE_REQUESTS
# (default 5,000) at BENCH_PROFILE_CLIENTS (default 8) with 4 workers.
# BENCH_PLUGIN_HOST (inline, the default, or process) is QIR's [Base]
# plugin_host; in process mode QIR's CPU time and memory include its plug-in
# host's (the profiles cover the service process alone).
# Everything listens and connects on 127.0.0.1 only.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
mode=compare
build=""
for arg in "$@"; do
    case $arg in
        --memory) mode=memory ;;
        --idle) mode=idle ;;
        --profile) mode=profile ;;
        --profile-time) mode=profile_time ;;
        -h | --help) sed -n '2,34p' "$0"; exit 0 ;;
        *) build=$arg ;;
    esac
done
build=$(cd "${build:-$here/../build}" && pwd)
bench=$build/bench/http_bench
raw=$build/bench/raw_epoll_server
alloc_lib=$build/bench/libqir_alloc_count.so
if [[ ! -x $bench || ! -x $build/service/app/QIR || ! -x $raw ]]; then
    echo "build first: cmake --build $build --target QIR echo http_bench raw_epoll_server" \
        "qir_alloc_count" >&2
    exit 1
fi
if [[ $mode == compare && ! -f $alloc_lib ]]; then
    echo "no $alloc_lib: the allocation counts need a build without sanitizers" >&2
    exit 1
fi
if [[ $mode == profile ]] && ! command -v callgrind_control >/dev/null; then
    echo "valgrind is needed for the profile: scripts/install-deps.sh bench" >&2
    exit 1
fi
if [[ $mode == profile_time ]] && ! perf stat -e cpu-clock true >/dev/null 2>&1; then
    echo "perf is needed for the time profile (Debian's linux-perf), with perf events allowed" >&2
    exit 1
fi

if [[ $mode == compare ]] && ! command -v nginx >/dev/null; then
    echo "nginx is needed for the comparison: scripts/install-deps.sh bench" >&2
    exit 1
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/qir-http-bench.XXXXXX")
qpid=""
npid=""
rpid=""
cleanup() {
    for pid in $qpid $npid $rpid; do
        kill -KILL "$pid" 2>/dev/null || true
    done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

body='{"funcname":"echo","taskid":1}'
clk_tck=$(getconf CLK_TCK)

# Waits until a process has ended (up to $2 seconds); false if it still runs.
wait_gone() {
    local pid=$1 limit=$2 i
    for ((i = 0; i < limit * 10; i++)); do
        kill -0 "$pid" 2>/dev/null || return 0
        sleep 0.1
    done
    return 1
}


# utime + stime of a process, in clock ticks.
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }

# user_sys_ticks PID...: "UTIME STIME" summed over the processes, in clock ticks.
user_sys_ticks() {
    local pid u=0 s=0 a b
    for pid in "$@"; do
        read -r a b < <(awk '{ print $14, $15 }' "/proc/$pid/stat")
        u=$((u + a))
        s=$((s + b))
    done
    echo "$u $s"
}

rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }

# qir_sum READER: what READER (cpu_ticks, rss_kib) reads of QIR, summed over
# the service and its plug-in host, if any.
qir_sum() {
    local total=0 pid
    for pid in $(pids_qir); do
        total=$((total + $("$1" "$pid")))
    done
    echo "$total"
}
qir_ticks() { qir_sum cpu_ticks; }
qir_rss_kib() { qir_sum rss_kib; }

# Runs a command on the given cores when a list is set. A server started in
# the background execs it, so that $! is the server's own process.
server_cpus=${BENCH_SERVER_CPUS:-}
client_cpus=${BENCH_CLIENT_CPUS:-}
on_cpus() {
    local cpus=$1
    shift
    if [[ -n $cpus ]]; then
        taskset -c "$cpus" "$@"
    else
        "$@"
    fi
}
exec_on_cpus() {
    local cpus=$1
    shift
    if [[ -n $cpus ]]; then
        exec taskset -c "$cpus" "$@"
    fi
    exec "$@"
}

workers_list=${BENCH_WORKERS:-4 8}
clients_list=${BENCH_CLIENTS:-1 8 64 256}
seconds=${BENCH_SECONDS:-5}
repeats=${BENCH_REPEATS:-3}

# The words a server is started with, before its own command: empty, the
# counting allocator's environment, or valgrind. Each start_* executes them in
# the server's process (env, taskset and valgrind exec), so that $! stays it.
launch=()
# How long (in tenths of a second) a start and a stop may take.
start_tenths=100
stop_seconds=15

# start_qir [WORKERS]
start_qir() {
    local count=${1:-4}
    rm -rf "$work/prefix"
    cmake --install "$build" --prefix "$work/prefix" >"$work/install.log"
    local bin=$work/prefix/bin
    find "$bin/plugins" -mindepth 1 ! -name libecho.so -delete
    qport=$("$bench" --free-port)
    printf '[Base]\nport=%s\nrw_thread_count=%s\nplugin_host=%s\n' "$qport" "$count" \
        "${BENCH_PLUGIN_HOST:-inline}" >"$bin/QIRConfig.ini"
    (exec_on_cpus "$server_cpus" env "${launch[@]}" "$bin/QIR" </dev/null >/dev/null 2>"$work/qir.err") &
    qpid=$!
    local i
    for ((i = 0; i < start_tenths; i++)); do
        if grep -qs 'IOEngine Accept running...' "$bin"/log/QIR/*.log; then
            return 0
        fi
        kill -0 "$qpid" 2>/dev/null || break
        sleep 0.1
    done
    echo "QIR did not start; standard error:" >&2
    cat "$work/qir.err" >&2
    exit 1
}

stop_qir() {
    # The stop request gets no answer; the service closes the connection.
    local stop='{"funcname":"stopQIR"}'
    exec 3<>"/dev/tcp/127.0.0.1/$qport"
    printf 'POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: %d\r\n\r\n%s' "${#stop}" "$stop" >&3
    timeout "$stop_seconds" cat <&3 >/dev/null || true
    exec 3<&-
    if ! wait_gone "$qpid" "$stop_seconds"; then
        echo "QIR did not stop within $stop_seconds s; killed it" >&2
        kill -KILL "$qpid"
    fi
    wait "$qpid" 2>/dev/null || true
    qpid=""
}

# wait_answering PORT WHAT LOG: until a request on PORT succeeds, else fails
# with the log.
wait_answering() {
    local i
    for ((i = 0; i < start_tenths; i++)); do
        if "$bench" --port "$1" --requests 1 >/dev/null 2>&1; then
            return 0
        fi
        sleep 0.1
    done
    echo "$2 did not start:" >&2
    cat "$3" >&2
    exit 1
}

# start_nginx [WORKERS]
start_nginx() {
    local dir=$work/nginx
    rm -rf "$dir"
    mkdir -p "$dir"
    nport=$("$bench" --free-port)
    cat >"$dir/nginx.conf" <<EOF
worker_processes ${1:-4};
daemon off;
pid $dir/nginx.pid;
error_log $dir/error.log warn;
events { worker_connections 4096; }
http {
    access_log $dir/access.log;
    client_body_temp_path $dir/body;
    proxy_temp_path $dir/proxy;
    fastcgi_temp_path $dir/fastcgi;
    uwsgi_temp_path $dir/uwsgi;
    scgi_temp_path $dir/scgi;
    keepalive_timeout 0;
    server {
        listen 127.0.0.1:$nport;
        location / {
            default_type application/json;
            return 200 '$body';
        }
    }
}
EOF
    (exec_on_cpus "$server_cpus" env "${launch[@]}" nginx -p "$dir" -c "$dir/nginx.conf" \
        -e "$dir/error.log") &
    npid=$!
    wait_answering "$nport" nginx "$dir/error.log"
}

# stop_process SIGNAL PID: the signal, then SIGKILL if it still runs after 10 s.
stop_process() {
    kill -"$1" "$2" 2>/dev/null || true
    wait_gone "$2" 10 || kill -KILL "$2"
    wait "$2" 2>/dev/null || true
}

stop_nginx() {
    stop_process QUIT "$npid"
    npid=""
}

# start_raw [WORKERS]
start_raw() {
    rport=$("$bench" --free-port)
    (exec_on_cpus "$server_cpus" env "${launch[@]}" "$raw" --port "$rport" --workers "${1:-4}" \
        --body "$body" </dev/null >"$work/raw.log" 2>&1) &
    rpid=$!
    wait_answering "$rport" raw_epoll_server "$work/raw.log"
}

stop_raw() {
    stop_process TERM "$rpid"
    rpid=""
}

# Where each server listens and the processes whose CPU time it spends
# (nginx: the master and its workers).
port_raw() { echo "$rport"; }
port_qir() { echo "$qport"; }
port_nginx() { echo "$nport"; }
pids_raw() { echo "$rpid"; }
# QIR: the service and its plug-in host, if any.
pids_qir() { echo "$qpid" $(pgrep -P "$qpid"); }
pids_nginx() { echo "$npid" $(pgrep -P "$npid"); }

# server OP NAME [ARGS...]: OP (start, stop, port or pids) of the server NAME
# (raw, QIR or nginx).
server() {
    local op=$1 name=$2
    shift 2
    "${op}_${name,,}" "$@"
}

# field NAME LINE: the value of NAME=... in a result line.
field() { sed -n "s/.*\b$1=\([^ ]*\).*/\1/p" <<<"$2"; }

# run_load PORT CLIENTS -> one result line (errors are reported, not fatal).
run_load() {
    on_cpus "$client_cpus" "$bench" --port "$1" --clients "$2" --seconds "$seconds" --body "$body" ||
        true
}

# measure NAME CLIENTS -> "rps p50_us p99_us errors bench_cpu% cpu_us/req user_us/req
# sys_us/req server_cpu%" for one run against a running server.
measure() {
    local pids t0 t1 line
    pids=$(server pids "$1")
    # shellcheck disable=SC2086
    t0=$(user_sys_ticks $pids)
    line=$(run_load "$(server port "$1")" "$2")
    # shellcheck disable=SC2086
    t1=$(user_sys_ticks $pids)
    awk -v t0="$t0" -v t1="$t1" -v hz="$clk_tck" -v rps="$(field rps "$line")" \
        -v p50="$(field p50_us "$line")" -v p99="$(field p99_us "$line")" \
        -v err="$(field errors "$line")" -v bcpu="$(field bench_cpu_pct "$line")" \
        -v n="$(field requests "$line")" -v s="$(field seconds "$line")" 'BEGIN {
            split(t0, a, " "); split(t1, b, " ")
            u = (b[1] - a[1]) / hz; k = (b[2] - a[2]) / hz
            per = (n > 0 ? 1e6 / n : 0)
            printf "%s %s %s %s %s %.1f %.1f %.1f %.0f\n", (rps == "" ? 0 : rps), p50 + 0, p99 + 0,
                (err == "" ? 1 : err), bcpu + 0, (u + k) * per, u * per, k * per,
                (s > 0 ? 100 * (u + k) / s : 0) }'
}

# The median of each column over the lines on standard input (the errors: their sum).
medians() {
    awk '{ for (i = 1; i <= NF; i++) v[i, NR] = $i; if (NF > nf) nf = NF }
        END {
            for (i = 1; i <= nf; i++) {
                for (j = 1; j <= NR; j++) x[j] = v[i, j] + 0
                for (j = 2; j <= NR; j++)
                    for (k = j; k > 1 && x[k - 1] > x[k]; k--) { t = x[k]; x[k] = x[k - 1]; x[k - 1] = t }
                if (i == 4) { m = 0; for (j = 1; j <= NR; j++) m += x[j] }
                else if (NR % 2) m = x[(NR + 1) / 2]
                else m = (x[NR / 2] + x[NR / 2 + 1]) / 2
                printf "%s%s", (i > 1 ? " " : ""), m
            }
            printf "\n"
        }'
}

load_now() {
    local u
    u=$(uptime)
    echo "${u##*load average: }"
}

servers="raw QIR nginx"

case $mode in
compare)
    declare -A runs med allocs
    rss10k=""
    load_start=$(load_now)
    for w in $workers_list; do
        # All three run at once, idle in turn; each repeat measures them back
        # to back, so that a drift in the machine's load between rows does
        # not show up as a difference between them.
        for s in $servers; do
            server start "$s" "$w"
        done
        for s in $servers; do
            "$bench" --port "$(server port "$s")" --clients 8 --requests 10000 --body "$body" >/dev/null
        done
        [[ -n $rss10k ]] || rss10k=$(qir_rss_kib)
        for c in $clients_list; do
            for ((r = 0; r < repeats; r++)); do
                for s in $servers; do
                    runs[$s,$w,$c]+="$(measure "$s" "$c")"$'\n'
                done
            done
            for s in $servers; do
                med[$s,$w,$c]=$(printf '%s' "${runs[$s,$w,$c]}" | medians)
            done
        done
        for s in $servers; do
            server stop "$s"
        done
    done
    load_runs=$(load_now)

    # Allocations: each server again, started with the counting allocator,
    # over a fixed number of requests after a warm-up.
    alloc_workers=${workers_list%% *}
    for s in $servers; do
        counts=$work/allocs.$s
        rm -f "$counts"
        launch=(QIR_ALLOC_COUNTS="$counts" LD_PRELOAD="$alloc_lib")
        server start "$s" "$alloc_workers"
        port=$(server port "$s")
        "$bench" --port "$port" --clients 8 --requests 2000 --body "$body" >/dev/null
        line=$("$bench" --port "$port" --clients 8 --requests 20000 --body "$body" \
            --alloc-counts "$counts" || true)
        allocs[$s]="$(field allocs_per_req "$line") $(field frees_per_req "$line")"
        server stop "$s"
        launch=()
    done

    echo "raw: raw_epoll_server (fixed answer, no parsing, no log); QIR: echo plug-in only;"
    echo "nginx: access log on, keepalive_timeout 0; the same worker count for all three."
    echo "Each request: new TCP connection to 127.0.0.1, one POST, read until close;" \
        "${seconds} s per run, medians of ${repeats} runs (errors: their sum)."
    echo "Load average (1, 5, 15 min) before: $load_start; after the runs: $load_runs"
    echo
    printf '%-7s %-7s %-6s %10s %8s %8s %6s %10s %8s %8s %7s %7s\n' workers clients server req/s \
        p50_us p99_us errors cpu_us/req user_us sys_us srv_cpu% bench%
    for w in $workers_list; do
        for c in $clients_list; do
            for s in $servers; do
                read -r rps p50 p99 err bcpu cpu usr sys scpu <<<"${med[$s,$w,$c]}"
                printf '%-7s %-7s %-6s %10.0f %8.0f %8.0f %6s %10.1f %8.1f %8.1f %7.0f %7.0f\n' \
                    "$w" "$c" "$s" "$rps" "$p50" "$p99" "$err" "$cpu" "$usr" "$sys" "$scpu" "$bcpu"
            done
        done
    done
    echo
    printf '%-7s %-7s %9s %11s %9s %11s %11s\n' workers clients QIR/raw QIR/nginx cpu/raw \
        cpu/nginx p99/nginx
    for w in $workers_list; do
        for c in $clients_list; do
            awk -v w="$w" -v c="$c" -v r="${med[raw,$w,$c]}" -v q="${med[QIR,$w,$c]}" \
                -v n="${med[nginx,$w,$c]}" 'function d(a, b) { return b > 0 ? a / b : 0 }
                BEGIN { split(r, R, " "); split(q, Q, " "); split(n, N, " ")
                    printf "%-7s %-7s %9.2f %11.2f %9.2f %11.2f %11.2f\n", w, c, d(Q[1], R[1]),
                        d(Q[1], N[1]), d(Q[6], R[6]), d(Q[6], N[6]), d(Q[3], N[3]) }'
        done
    done
    echo "(QIR/raw, QIR/nginx: requests per second; cpu/...: server CPU time per request;"
    echo " p99/nginx: the 99th percentile latency)"
    echo
    printf 'Heap allocations per request (%s workers, 20,000 requests at 8 clients, the whole\n' \
        "$alloc_workers"
    echo "process counted by libqir_alloc_count.so; operator new counts as the malloc it calls):"
    for s in $servers; do
        read -r a f <<<"${allocs[$s]}"
        printf '  %-6s %7s allocations %7s frees\n' "$s" "${a:-?}" "${f:-?}"
    done
    echo
    echo "QIR resident memory after 10,000 echo requests: ${rss10k} KiB"
    echo "(srv_cpu% and bench% are the server's and the load generator's CPU time per wall time,"
    echo " in % of one of $(nproc) cores; user_us and sys_us split cpu_us/req)"
    ;;
memory)
    start_qir
    rss0=$(qir_rss_kib)
    "$bench" --port "$qport" --clients 8 --requests 10000 --body "$body" >/dev/null
    rss10k=$(qir_rss_kib)
    line=$("$bench" --port "$qport" --clients 8 --requests 990000 --max-seconds 1200 --body "$body" || true)
    rss1m=$(qir_rss_kib)
    stop_qir
    echo "QIR resident memory (VmRSS): at start ${rss0} KiB, after 10,000 requests ${rss10k} KiB," \
        "after 1,000,000 requests ${rss1m} KiB"
    echo "last 990,000 requests: $line"
    ;;
idle)
    start_qir
    sleep 2
    t0=$(qir_ticks)
    sleep 30
    t1=$(qir_ticks)
    stop_qir
    awk -v d=$((t1 - t0)) -v hz="$clk_tck" 'BEGIN {
        printf "QIR idle CPU over 30 s: %d ticks (%.2f s, %.3f%% of one core)\n", d, d / hz, 100 * d / hz / 30 }'
    ;;
profile)
    # QIR under callgrind: instructions, not time, so that the split does not
    # depend on the machine's load. The counters are zeroed after a warm-up and
    # dumped after the measured requests, so that start and stop are not in it.
    requests=${BENCH_PROFILE_REQUESTS:-5000}
    clients=${BENCH_PROFILE_CLIENTS:-8}
    out=$work/callgrind.out
    launch=(valgrind --tool=callgrind --callgrind-out-file="$out")
    start_tenths=600
    stop_seconds=60
    start_qir 4
    "$bench" --port "$qport" --clients "$clients" --requests 500 --max-seconds 600 --body "$body" \
        >/dev/null
    callgrind_control --zero "$qpid" >/dev/null 2>&1
    line=$("$bench" --port "$qport" --clients "$clients" --requests "$requests" --max-seconds 1800 \
        --body "$body" || true)
    callgrind_control --dump "$qpid" >/dev/null 2>&1
    stop_qir
    dump=$out.1  # the first dump on request; the one at the end is $out
    if [[ ! -s $dump || $(field errors "$line") != 0 ]]; then
        echo "the profile run failed: $line" >&2
        exit 1
    fi
    echo "QIR under valgrind's callgrind, 4 workers, echo plug-in: $requests requests at" \
        "$clients clients after 500 unmeasured ones; all threads of the process counted."
    echo "Load average (1, 5, 15 min): $(load_now)"
    echo
    awk -v requests="$(field requests "$line")" -f "$here/split_report.awk" \
        -f "$here/callgrind_split.awk" "$dump"
    if [[ -n ${BENCH_PROFILE_KEEP:-} ]]; then
        cp "$dump" "$BENCH_PROFILE_KEEP"
        echo
        echo "The profile is in $BENCH_PROFILE_KEEP (callgrind_annotate or kcachegrind read it)."
    fi
    ;;
profile_time)
    # perf samples QIR's threads (user and kernel) during one load run; each
    # group's share of the samples is charged its share of QIR's CPU time per
    # request over the same run.
    clients=${BENCH_PROFILE_CLIENTS:-64}
    start_qir 4
    "$bench" --port "$qport" --clients 8 --requests 10000 --body "$body" >/dev/null
    t0=$(user_sys_ticks "$qpid")
    perf record -q -e cpu-clock -F 4999 -p "$qpid" -o "$work/perf.data" -- sleep "$seconds" \
        >/dev/null 2>"$work/perf.err" &
    perf_pid=$!
    line=$(run_load "$qport" "$clients")
    t1=$(user_sys_ticks "$qpid")
    wait "$perf_pid" || { cat "$work/perf.err" >&2; exit 1; }
    cpu_us=$(awk -v t0="$t0" -v t1="$t1" -v hz="$clk_tck" -v n="$(field requests "$line")" 'BEGIN {
        split(t0, a, " "); split(t1, b, " ")
        printf "%.2f", (n > 0 ? 1e6 * (b[1] + b[2] - a[1] - a[2]) / hz / n : 0) }')
    echo "QIR, 4 workers, echo plug-in, $clients clients for $seconds s, sampled by perf" \
        "(cpu-clock, 4,999 Hz): $line"
    echo "Load average (1, 5, 15 min): $(load_now)"
    perf report -i "$work/perf.data" --stdio --no-children --sort dso,sym 2>/dev/null |
        awk -v cpu_us="$cpu_us" -f "$here/split_report.awk" -f "$here/perf_split.awk"
    stop_qir
    ;;
esac
