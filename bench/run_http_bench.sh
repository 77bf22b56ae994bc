#!/usr/bin/env bash
# HTTP benchmark of the installed QIR service against nginx on the same
# machine, with our own closed-loop load generator (http_bench).
#
#   bench/run_http_bench.sh [BUILD_DIR]            throughput, latency and server CPU at 1, 8,
#                                                  64 and 256 clients (5 s each), QIR and
#                                                  nginx with 4, 8 and 15 workers each, and
#                                                  QIR's resident memory after 10,000 requests
#   bench/run_http_bench.sh --memory [BUILD_DIR]   QIR's resident memory after 10,000 and
#                                                  after 1,000,000 echo requests
#   bench/run_http_bench.sh --idle [BUILD_DIR]     QIR's CPU time while idle for 30 s
#
# BUILD_DIR (default: ./build) must hold a build of QIR, the echo plug-in and
# http_bench. The build is installed into a temporary prefix; QIR runs there
# with only the echo plug-in and its output sent to /dev/null (its log file is
# written as usual). BENCH_WORKERS, BENCH_CLIENTS and BENCH_SECONDS override
# the worker counts, client counts and seconds per row. BENCH_PLUGIN_HOST
# (inline, the default, or process) is QIR's [Base] plugin_host; in process
# mode QIR's CPU time and memory include its plug-in host's. BENCH_SERVER_CPUS and
# BENCH_CLIENT_CPUS (taskset lists, such as 7-14 and 0-6) run the servers and
# the load generator on disjoint cores, so that they do not compete for them.
# Everything listens and connects on 127.0.0.1 only.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
mode=compare
build=""
for arg in "$@"; do
    case $arg in
        --memory) mode=memory ;;
        --idle) mode=idle ;;
        -h | --help) sed -n '2,16p' "$0"; exit 0 ;;
        *) build=$arg ;;
    esac
done
build=$(cd "${build:-$here/../build}" && pwd)
bench=$build/bench/http_bench
if [[ ! -x $bench || ! -x $build/service/app/QIR ]]; then
    echo "build first: cmake --build $build --target QIR echo http_bench" >&2
    exit 1
fi

if [[ $mode == compare ]] && ! command -v nginx >/dev/null; then
    echo "nginx is needed for the comparison: scripts/install-deps.sh bench" >&2
    exit 1
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/qir-http-bench.XXXXXX")
qpid=""
npid=""
cleanup() {
    for pid in $qpid $npid; do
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

rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }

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

workers_list=${BENCH_WORKERS:-4 8 15}
clients_list=${BENCH_CLIENTS:-1 8 64 256}
seconds=${BENCH_SECONDS:-5}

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
    (exec_on_cpus "$server_cpus" "$bin/QIR" </dev/null >/dev/null 2>"$work/qir.err") &
    qpid=$!
    local i
    for ((i = 0; i < 100; i++)); do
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
    timeout 10 cat <&3 >/dev/null || true
    exec 3<&-
    if ! wait_gone "$qpid" 15; then
        echo "QIR did not stop within 15 s; killed it" >&2
        kill -KILL "$qpid"
    fi
    wait "$qpid" 2>/dev/null || true
    qpid=""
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
    (exec_on_cpus "$server_cpus" nginx -p "$dir" -c "$dir/nginx.conf" -e "$dir/error.log") &
    npid=$!
    local i
    for ((i = 0; i < 100; i++)); do
        if "$bench" --port "$nport" --requests 1 >/dev/null 2>&1; then
            return 0
        fi
        sleep 0.1
    done
    echo "nginx did not start:" >&2
    cat "$dir/error.log" >&2
    exit 1
}

stop_nginx() {
    kill -QUIT "$npid" 2>/dev/null || true
    wait_gone "$npid" 10 || kill -KILL "$npid"
    wait "$npid" 2>/dev/null || true
    npid=""
}

# CPU ticks and resident memory of QIR: the service and its plug-in host, if any.
qir_ticks() {
    local total=0 pid
    for pid in $qpid $(pgrep -P "$qpid"); do
        total=$((total + $(cpu_ticks "$pid")))
    done
    echo "$total"
}
qir_rss_kib() {
    local total=0 pid
    for pid in $qpid $(pgrep -P "$qpid"); do
        total=$((total + $(rss_kib "$pid")))
    done
    echo "$total"
}

# CPU ticks of nginx: the master and its workers.
nginx_ticks() {
    local total=0 pid
    for pid in $npid $(pgrep -P "$npid"); do
        total=$((total + $(cpu_ticks "$pid")))
    done
    echo "$total"
}

# cpu_pct TICKS SECONDS: CPU time per wall time, in % of one core.
cpu_pct() { awk -v d="$1" -v hz="$clk_tck" -v s="$2" 'BEGIN { printf "%.0f", (s > 0 ? 100 * d / hz / s : 0) }'; }

# field NAME LINE: the value of NAME=... in a result line.
field() { sed -n "s/.*\b$1=\([^ ]*\).*/\1/p" <<<"$2"; }

# run_load PORT CLIENTS -> one result line (errors are reported, not fatal).
run_load() {
    on_cpus "$client_cpus" "$bench" --port "$1" --clients "$2" --seconds "$seconds" --body "$body" ||
        true
}

case $mode in
compare)
    declare -A qres nres qcpu ncpu
    rss10k=""
    for w in $workers_list; do
        # Both run at once, idle in turn: each row measures QIR and nginx
        # back to back, so that a drift in the machine's load between rows
        # does not show up as a difference between the two.
        start_qir "$w"
        start_nginx "$w"
        "$bench" --port "$qport" --clients 8 --requests 10000 --body "$body" >/dev/null
        [[ -n $rss10k ]] || rss10k=$(qir_rss_kib)
        "$bench" --port "$nport" --clients 8 --requests 10000 --body "$body" >/dev/null
        for c in $clients_list; do
            t0=$(qir_ticks)
            qres[$w,$c]=$(run_load "$qport" "$c")
            t1=$(qir_ticks)
            qcpu[$w,$c]=$(cpu_pct $((t1 - t0)) "$(field seconds "${qres[$w,$c]}")")
            t0=$(nginx_ticks)
            nres[$w,$c]=$(run_load "$nport" "$c")
            t1=$(nginx_ticks)
            ncpu[$w,$c]=$(cpu_pct $((t1 - t0)) "$(field seconds "${nres[$w,$c]}")")
        done
        stop_qir
        stop_nginx
    done

    echo "QIR: echo plug-in only; nginx: access log on, keepalive_timeout 0; same worker count"
    echo "Each request: new TCP connection to 127.0.0.1, one POST, read until close; ${seconds} s per row."
    echo
    printf '%-7s %-7s %-6s %10s %9s %9s %7s %10s %11s\n' workers clients server req/s p50_us p99_us \
        errors bench_cpu% server_cpu%
    for w in $workers_list; do
        for c in $clients_list; do
            for s in QIR nginx; do
                if [[ $s == QIR ]]; then line=${qres[$w,$c]}; cpu=${qcpu[$w,$c]}; else line=${nres[$w,$c]}; cpu=${ncpu[$w,$c]}; fi
                printf '%-7s %-7s %-6s %10s %9s %9s %7s %10s %11s\n' "$w" "$c" "$s" "$(field rps "$line")" \
                    "$(field p50_us "$line")" "$(field p99_us "$line")" "$(field errors "$line")" \
                    "$(field bench_cpu_pct "$line")" "$cpu"
            done
        done
    done
    echo
    printf '%-7s %-7s %14s %14s\n' workers clients QIR/nginx_rps QIR/nginx_p99
    for w in $workers_list; do
        for c in $clients_list; do
            awk -v w="$w" -v c="$c" -v qr="$(field rps "${qres[$w,$c]}")" -v nr="$(field rps "${nres[$w,$c]}")" \
                -v qp="$(field p99_us "${qres[$w,$c]}")" -v np="$(field p99_us "${nres[$w,$c]}")" \
                'BEGIN { printf "%-7s %-7s %14.2f %14.2f\n", w, c, (nr > 0 ? qr / nr : 0), (np > 0 ? qp / np : 0) }'
        done
    done
    echo
    echo "QIR resident memory after 10,000 echo requests: ${rss10k} KiB"
    echo "(bench_cpu% and server_cpu% are CPU time per wall time, in % of one of $(nproc) cores)"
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
esac
