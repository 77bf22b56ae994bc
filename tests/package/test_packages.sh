#!/usr/bin/env bash
# The Debian packages as a user gets them: builds them from BUILD_DIR (cmake
# --build BUILD_DIR --target package), checks them with lintian, installs them
# with apt-get into a fresh Debian 12 root, starts /opt/qir/bin/QIR the way its
# systemd unit does (the unit's user, no terminal), has it answer a request,
# builds an outside plug-in against the installed qir-dev and has the service
# answer through it, stops the service with SIGTERM, checks the configuration
# check (QIR -t), the log retention, the journal's form of the echo and the
# unit's exposure, upgrades the package under the running service, then
# removes and purges the packages and checks that nothing of them is left but
# the plug-in an operator added.
#   test_packages.sh BUILD_DIR
# Needs root, debootstrap, lintian, dpkg-dev and the Debian mirror. The root's
# base system and every downloaded package are kept below
# BUILD_DIR/package-test, so a second run downloads nothing.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=chroot_lib.sh
. "$here/chroot_lib.sh"
qir_private_mounts "$0" "$@"

build=$(cd "$1" && pwd)
work=$build/package-test
root=$work/root
archives=$work/apt-archives
mkdir -p "$work" "$archives"
failures=0
qir_pid=""

step() { echo "-- $*"; }
skip() { echo "   skipped: $*"; }
pass() { echo "   ok: $*"; }
fail() {
    echo "   FAIL: $*"
    failures=$((failures + 1))
}
check() { # check DESCRIPTION COMMAND...
    local what=$1
    shift
    if "$@"; then pass "$what"; else fail "$what"; fi
}
in_root() {
    chroot "$root" /usr/bin/env -i HOME=/root PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 \
        DEBIAN_FRONTEND=noninteractive bash -c "$1"
}
apt_in_root() { # apt_in_root ARGS...: apt-get in the root, its output in the work dir
    if ! in_root "apt-get -o DPkg::Lock::Timeout=600 -y $*" >>"$work/apt.log" 2>&1; then
        tail -n 20 "$work/apt.log" | sed 's/^/   | /'
        return 1
    fi
}

cleanup() {
    if [ -n "$qir_pid" ]; then
        kill -KILL "$qir_pid" 2>/dev/null || true
        wait "$qir_pid" 2>/dev/null || true
    fi
    qir_unmount_root "$root"
}
trap cleanup EXIT

free_port() {
    local p
    while :; do
        p=$((20000 + RANDOM % 40000))
        if [ -z "$(ss -Htln "sport = :$p")" ]; then
            echo "$p"
            return
        fi
    done
}

post() { # post PORT BODY: the answer's body
    curl -s --max-time 5 -X POST "http://127.0.0.1:$1/" -d "$2"
}

# Runs a command in the root as the unit's user and group, with a clean
# environment: as_unit_user [VAR=VALUE...] COMMAND...
as_unit_user() {
    chroot "$root" setpriv --reuid="$unit_user" --regid="$unit_group" --clear-groups \
        --reset-env env "$@"
}

# Starts the service as the unit does: its ExecStart as its User and Group,
# in a new session without a terminal, standard input from /dev/null and
# standard output to OUT (default /tmp/qir.out of the root), with the
# environment variables given: start_as_unit [OUT [VAR=VALUE...]].
start_as_unit() {
    local out=${1:-$root/tmp/qir.out}
    shift || true
    [ -p "$out" ] || : >"$out"
    # The unit's UMask.
    local mask
    mask=$(umask)
    umask 0027
    # Into a pipe goes standard output alone (the echo); standard error then
    # goes to /tmp/qir.err of the root.
    local err=$out
    [ -p "$out" ] && err=$root/tmp/qir.err
    chroot "$root" setsid setpriv --reuid="$unit_user" --regid="$unit_group" --clear-groups \
        --reset-env env "$@" "$unit_exec" </dev/null >"$out" 2>>"$err" &
    qir_pid=$!
    umask "$mask"
    local i
    for i in $(seq 100); do
        if [ "$(post "$port" '{"funcname":"echo","taskid":0}')" != "" ]; then
            return 0
        fi
        kill -0 "$qir_pid" 2>/dev/null || break
        sleep 0.1
    done
    echo "   the service did not answer; its output:"
    [ -p "$out" ] || sed 's/^/   | /' "$out" | tail -n 20
    return 1
}

# Sends SIGTERM as systemd does and expects an orderly end with status 0.
stop_as_unit() {
    kill -TERM "$qir_pid"
    local i rc
    for i in $(seq 100); do
        kill -0 "$qir_pid" 2>/dev/null || break
        sleep 0.1
    done
    if kill -0 "$qir_pid" 2>/dev/null; then
        fail "QIR still runs 10 s after SIGTERM"
        kill -KILL "$qir_pid"
    fi
    rc=0
    wait "$qir_pid" || rc=$?
    qir_pid=""
    check "SIGTERM ends QIR with status 0 (got $rc)" test "$rc" -eq 0
}

# ------------------------------------------------------------------ build
step "building the packages"
rm -rf "$build/packages"
cmake --build "$build" -j "${QIR_JOBS:-8}" --target package >"$work/cpack.log" 2>&1 || {
    tail -n 30 "$work/cpack.log"
    echo "packaging failed, see $work/cpack.log"
    exit 1
}
debs=("$build"/packages/*.deb)
for d in "${debs[@]}"; do
    echo "   $(basename "$d"): $(dpkg-deb -f "$d" Depends)"
done
qir_deb=$(ls "$build"/packages/qir_*_amd64.deb)
dev_deb=$(ls "$build"/packages/qir-dev_*_amd64.deb)
shells_deb=$(ls "$build"/packages/qir-shells_*_amd64.deb 2>/dev/null || true)

step "lintian"
lintian --show-overrides "${debs[@]}" >"$work/lintian.log" 2>&1 || true
sed 's/ \[.*//' "$work/lintian.log" | grep -E '^[EWO]:' | sort | uniq -c | sed 's/^/   /' || true
lintian_clean() { lintian --fail-on error "${debs[@]}" >/dev/null 2>&1; }
check "lintian reports no errors that are not overridden" lintian_clean
lintian -I --pedantic "${debs[@]}" >"$work/lintian-pedantic.log" 2>&1 || true
hardening=$(grep -o 'hardening-[a-z-]*' "$work/lintian-pedantic.log" | sort -u | tr '\n' ' ' || true)
check "lintian --pedantic finds no hardening tag${hardening:+: $hardening}" test -z "$hardening"

# ------------------------------------------------------------------ install
step "fresh Debian 12 root"
qir_fresh_root "$root" "$work/cache-minbase"
qir_mount_root "$root"
mount --bind "$archives" "$root/var/cache/apt/archives"
: >"$work/apt.log"
mkdir -p "$root/tmp/debs"
cp "${debs[@]}" "$root/tmp/debs/"
apt_in_root "update" || exit 1
base_files=$work/files-before
in_root "find / -xdev -path /proc -prune -o -path /tmp -prune -o -path /var -prune -o -print | sort" \
    >"$base_files"

step "apt-get install ./$(basename "$qir_deb")"
check "qir installs with its dependencies" apt_in_root "install ./tmp/debs/$(basename "$qir_deb")"
passwd_line=$(in_root "getent passwd qir" || true)
IFS=: read -r _ _ qir_uid _ _ qir_home qir_shell <<<"$passwd_line"
check "the system user qir exists (uid ${qir_uid:-none}, shell ${qir_shell:-none})" \
    test -n "$passwd_line" -a "${qir_uid:-1000}" -lt 1000 -a "${qir_shell:-}" = /usr/sbin/nologin
check "the user qir has no home directory ($qir_home)" test ! -e "$root${qir_home:-/x}"
owned=$(in_root "find /opt/qir /etc/qir /var/log/qir -user qir" | sort | tr '\n' ' ')
check "qir owns only /var/log/qir and tmp/ beside the executable ($owned)" \
    test "$owned" = "/opt/qir/bin/tmp /var/log/qir "
writable=$(in_root "setpriv --reuid=qir --regid=qir --clear-groups find /opt/qir /etc/qir /var/log/qir -writable" |
    sort | tr '\n' ' ')
# find follows the link log/ for -writable, so it is listed too.
check "qir can write only /var/log/qir and tmp/ ($writable)" \
    test "$writable" = "/opt/qir/bin/log /opt/qir/bin/tmp /var/log/qir "
modes() { in_root "stat -c '%U:%G %a' $1"; }
check "/var/log/qir is qir:qir 0750 ($(modes /var/log/qir))" test "$(modes /var/log/qir)" = "qir:qir 750"
check "/opt/qir/bin/tmp is qir:qir 0750 ($(modes /opt/qir/bin/tmp))" \
    test "$(modes /opt/qir/bin/tmp)" = "qir:qir 750"
check "log/ beside the executable links to /var/log/qir" \
    test "$(readlink "$root/opt/qir/bin/log")" = /var/log/qir
check "/etc/qir/QIRConfig.ini is root:qir 0640 ($(modes /etc/qir/QIRConfig.ini))" \
    test "$(modes /etc/qir/QIRConfig.ini)" = "root:qir 640"
check "qir can read the configuration" \
    in_root "setpriv --reuid=qir --regid=qir --clear-groups cat /etc/qir/QIRConfig.ini >/dev/null"
check "another user cannot read the configuration" \
    in_root "! setpriv --reuid=nobody --regid=nogroup --clear-groups cat /etc/qir/QIRConfig.ini 2>/dev/null"
for doc in README.md qir-plugins.conf.example; do
    check "/usr/share/doc/qir/$doc is installed" test -s "$root/usr/share/doc/qir/$doc"
done
check "the drop-in example spells out the serial-device case" \
    grep -q '^#DeviceAllow=char-ttyUSB rw' "$root/usr/share/doc/qir/qir-plugins.conf.example"
check "the shipped configuration keeps logs 14 days" grep -qx 'log_keep_days=14' "$root/etc/qir/QIRConfig.ini"
unit=$root/lib/systemd/system/qir.service
check "the unit is /lib/systemd/system/qir.service" test -f "$unit"
unit_exec=$(sed -n 's/^ExecStart=//p' "$unit")
unit_user=$(sed -n 's/^User=//p' "$unit")
unit_group=$(sed -n 's/^Group=//p' "$unit")
check "the unit runs /opt/qir/bin/QIR as qir:qir" \
    test "$unit_exec:$unit_user:$unit_group" = "/opt/qir/bin/QIR:qir:qir"
for line in StandardInput=null KillSignal=SIGTERM Restart=on-failure \
    "ExecStartPre=/opt/qir/bin/QIR -t" LogsDirectory=qir "ReadWritePaths=/opt/qir/bin/tmp" \
    SystemCallFilter=@system-service "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6" \
    CapabilityBoundingSet= UMask=0027 WantedBy=multi-user.target; do
    check "the unit says $line" grep -qx "$line" "$unit"
done
for doc in $(sed -n 's/^Documentation=file://p' "$unit"); do
    check "the unit's documentation $doc is installed" test -s "$root$doc"
done
# systemd's own check of the unit, on a copy whose commands point into the root.
if command -v systemd-analyze >/dev/null; then
    mkdir -p "$work/unit-check"
    sed "s|^\(ExecStart\(Pre\)\{0,1\}=\)$unit_exec|\1$root$unit_exec|" "$unit" \
        >"$work/unit-check/qir.service"
    verdict=$(systemd-analyze verify "$work/unit-check/qir.service" 2>&1 || echo "exit $?")
    check "systemd-analyze verify finds nothing to say about the unit${verdict:+: $verdict}" \
        test -z "$verdict"
    # The exposure systemd sees in the unit's settings (2 s of a service
    # manager that is not running here; --offline needs systemd 252).
    exposure=$(systemd-analyze security --offline=true "$work/unit-check/qir.service" 2>&1 |
        sed -n 's/.*Overall exposure level for qir.service: \([0-9.]*\).*/\1/p')
    if [ -n "$exposure" ]; then
        check "systemd-analyze security rates the unit's exposure $exposure, at most 3.0" \
            awk -v e="$exposure" 'BEGIN { exit !(e <= 3.0) }'
    else
        skip "the unit's exposure: this systemd-analyze has no security --offline ($(systemd-analyze --version | head -n 1))"
    fi
else
    skip "systemd-analyze verify and security of the unit: systemd-analyze is not installed (package systemd)"
fi
check "/opt/qir/bin/QIRConfig.ini is the conffile /etc/qir/QIRConfig.ini" \
    test "$(readlink "$root/opt/qir/bin/QIRConfig.ini")" = /etc/qir/QIRConfig.ini

# ------------------------------------------------------------------ QIR -t
port=$(free_port)
sed -i "s/^port *=.*/port=$port/" "$root/etc/qir/QIRConfig.ini"
step "QIR -t as the unit's ExecStartPre runs it"
conf=$root/etc/qir/QIRConfig.ini
cp -p "$conf" "$work/QIRConfig.ini.good"
# check_t DESCRIPTION STATUS EXPECTED-LINE: QIR -t ends with STATUS and prints the line.
check_t() {
    local rc=0
    as_unit_user /opt/qir/bin/QIR -t >"$work/qir-t.out" 2>&1 </dev/null || rc=$?
    if [ "$rc" -eq "$2" ] && grep -qxF -- "$3" "$work/qir-t.out"; then
        pass "$1"
    else
        fail "$1 (exit $rc)"
        sed 's/^/   | /' "$work/qir-t.out"
    fi
}
check_t "the shipped configuration is ok" 0 "configuration ok"
check_t "QIR -t names each plug-in" 0 "plug-in /opt/qir/bin/plugins/libecho.so: ok"
sed -i "s/^port *=.*/port=70000/" "$conf"
check_t "a bad port fails QIR -t" 1 \
    "Invalid configuration: [Base] port = 70000 is no port number (1-65535)"
cp -p "$work/QIRConfig.ini.good" "$conf"
sed -i "s/^listen_address *=.*/listen_address=localhost/" "$conf"
check_t "a bad listen address fails QIR -t" 1 \
    "Invalid configuration: [Base] listen_address = localhost is no IPv4 address"
cp -p "$work/QIRConfig.ini.good" "$conf"
echo 'allowed_origins=http://localhost:8080' >>"$conf"
check_t "an origin list without quotes fails QIR -t and says to quote it" 1 \
    'Invalid configuration: [Base] allowed_origins entry http: is no origin (scheme://host[:port]); write the list in double quotes, as in allowed_origins="http://localhost:8080"'
cp -p "$work/QIRConfig.ini.good" "$conf"
echo "not a library" >"$root/opt/qir/bin/plugins/libbroken.so"
check_t "a plug-in that cannot be opened fails QIR -t" 1 "1 problem found"
check "QIR -t names the plug-in and the loader's reason" \
    grep -q '^plug-in /opt/qir/bin/plugins/libbroken.so: cannot be loaded: .*file too short' \
    "$work/qir-t.out"
rm -f "$root/opt/qir/bin/plugins/libbroken.so"
check "QIR -t wrote nothing into the log directory" \
    test -z "$(ls -A "$root/var/log/qir")"
check "QIR -t leaves the port free" test -z "$(ss -Htln "sport = :$port")"

# ------------------------------------------------------------------ run
step "QIR as the unit runs it, on port $port"
# Hourly files of earlier runs, dated back: those beyond log_keep_days (14)
# go at start, the others and what is no log file of the service stay.
install -d -o "$qir_uid" -m 0750 "$root/var/log/qir/QIR"
for f in QIR_2020-01-01_1.log:20 QIR_2020-01-02_13.log:15 QIR_2020-01-03_7.log:13 \
    notes.txt:30 OTHER_2020-01-01_1.log:30; do
    name=${f%%:*}
    echo "old" >"$root/var/log/qir/QIR/$name"
    touch -d "${f##*:} days ago" "$root/var/log/qir/QIR/$name"
done
if start_as_unit; then
    pass "QIR answers on the port of /etc/qir/QIRConfig.ini"
    answer=$(post "$port" '{"funcname":"echo","taskid":1,"params":{"x":[1,2]}}')
    check "echo answers $answer" test "$answer" = '{"funcname":"echo","taskid":1,"params":{"x":[1,2]}}'
    # The root's user qir is not known outside it: compare user ids.
    check "QIR runs as qir" test "$(stat -c %u "/proc/$qir_pid")" = "$qir_uid"
    check "QIR has no controlling terminal" test "$(awk '{ print $7 }' "/proc/$qir_pid/stat")" = 0
    logs=$(in_root "find /var/log/qir/QIR -name 'QIR_*.log' -user qir -perm 0640" | wc -l)
    check "QIR writes its log below /var/log/qir/QIR as qir, mode 0640" test "$logs" -ge 1
    check "QIR -t while the service holds the port: ok" \
        as_unit_user /opt/qir/bin/QIR -t >/dev/null
    stop_as_unit
    left=$(find "$root/var/log/qir/QIR" -mindepth 1 -printf "%f\n" | grep -v "^QIR_$(date +%Y-%m-%d)_" |
        sort | tr '\n' ' ')
    check "the files older than 14 days are gone, the rest stays ($left)" \
        test "$left" = "OTHER_2020-01-01_1.log QIR_2020-01-03_7.log notes.txt "
    check "one LLInfo line says so" grep -q \
        "LLInfo		:removed 2 log files older than 14 days from /opt/qir/bin/log/QIR/$" \
        "$root"/var/log/qir/QIR/QIR_"$(date +%Y-%m-%d)"_*.log
else
    fail "QIR does not answer"
fi

# ------------------------------------------------------------------ the journal
# Standard output a pipe that JOURNAL_STREAM names, as under the unit: each
# echoed line carries its priority, none is followed by an empty line, and
# journal_level decides which are echoed. allowed_origins=* adds an LLWarnings
# line, a request that is no JSON an LLError line.
step "the echo into the journal"
fifo=$root/tmp/journal.fifo
echo_into_journal() { # echo_into_journal OUT [journal_level]
    cp -p "$work/QIRConfig.ini.good" "$conf"
    port=$(free_port)
    sed -i "s/^port *=.*/port=$port/" "$conf"
    echo 'allowed_origins=*' >>"$conf"
    [ -n "${2:-}" ] && echo "journal_level=$2" >>"$conf"
    rm -f "$fifo"
    mkfifo -m 0666 "$fifo"
    cat "$fifo" >"$1" &
    local reader=$!
    if start_as_unit "$fifo" "JOURNAL_STREAM=$(stat -c %d:%i "$fifo")"; then
        curl -s --max-time 5 -X POST "http://127.0.0.1:$port/" -d '{"funcname":' >/dev/null || true
        stop_as_unit
    else
        fail "QIR with standard output into the journal does not answer"
    fi
    wait "$reader" || true
}
echo_into_journal "$work/journal-default.out"
sed 's/^/   | /' "$work/journal-default.out" | head -n 5
check "with the default journal_level only <3> and <4> lines are echoed" \
    test -z "$(grep -v '^<[34]>.' "$work/journal-default.out")"
check "the warning is echoed at priority 4" grep -q '^<4>.*LLWarnings	:\[Base\] allowed_origins = \*' \
    "$work/journal-default.out"
check "the error is echoed at priority 3" grep -q '^<3>.*LLError' "$work/journal-default.out"
echo_into_journal "$work/journal-info.out" info
check "with journal_level=info the start lines are echoed at priority 6" \
    grep -q '^<6>.*LLInfo		:listen address = 127.0.0.1$' "$work/journal-info.out"
check "no line of the echo is empty or without its priority" \
    test -z "$(grep -v '^<[346]>.' "$work/journal-info.out")"
# QIR -t as ExecStartPre: its report in the journal, a problem at priority 3.
sed -i "s/^port *=.*/port=70000/" "$conf"
: >"$root/tmp/qir-t.journal"
rc=0
as_unit_user "JOURNAL_STREAM=$(stat -c %d:%i "$root/tmp/qir-t.journal")" /opt/qir/bin/QIR -t \
    >>"$root/tmp/qir-t.journal" 2>&1 </dev/null || rc=$?
check "QIR -t into the journal: exit 1, the problem at priority 3, the plug-ins at 6" \
    test "$rc" -eq 1 -a "$(grep -c '^<3>Invalid configuration: \[Base\] port = 70000 ' \
        "$root/tmp/qir-t.journal")" -eq 1 -a \
        "$(grep -c '^<6>plug-in /opt/qir/bin/plugins/libecho.so: ok$' "$root/tmp/qir-t.journal")" -eq 1
cp -p "$work/QIRConfig.ini.good" "$conf"
rm -f "$fifo"

# ------------------------------------------------------------------ an outside plug-in
step "an outside plug-in built against qir-dev"
check "qir-dev installs with what it recommends (a compiler, CMake, make, pkg-config)" \
    apt_in_root "install ./tmp/debs/$(basename "$dev_deb")"
mkdir -p "$root/tmp/hello"
cat >"$root/tmp/hello/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.25)
project(hello LANGUAGES CXX)
find_package(QIRPluginSDK CONFIG REQUIRED)
add_library(hello MODULE hello.cpp)
target_link_libraries(hello PRIVATE QIR::PluginSDK)
EOF
cat >"$root/tmp/hello/hello.cpp" <<'EOF'
#include <qir/plugin.h>

#include <cstring>

extern "C" int metaCall(value request, value* result) {
    const value& req = request;
    if (result == nullptr || std::strcmp(req["funcname"], "hello") != 0)
        return 1;
    (*result)["greeting"] = "hello";
    return 0;
}
EOF
build_with_cmake() {
    in_root "cd /tmp/hello && cmake -S . -B build -DCMAKE_PREFIX_PATH=/opt/qir &&
        cmake --build build" >>"$work/plugin-build.log" 2>&1
}
build_with_pkg_config() {
    in_root "cd /tmp/hello && export PKG_CONFIG_PATH=/opt/qir/lib/pkgconfig &&
        c++ -std=c++17 -shared -fPIC -o libhello2.so hello.cpp \$(pkg-config --cflags --libs qir-plugin)" \
        >>"$work/plugin-build.log" 2>&1
}
: >"$work/plugin-build.log"
check "built with find_package(QIRPluginSDK)" build_with_cmake
check "built with pkg-config qir-plugin" build_with_pkg_config
cp "$root/tmp/hello/build/libhello.so" "$root/opt/qir/bin/plugins/" 2>/dev/null || true
# Another port: the first one may still be held in TIME_WAIT.
port=$(free_port)
sed -i "s/^port *=.*/port=$port/" "$root/etc/qir/QIRConfig.ini"
if start_as_unit; then
    answer=$(post "$port" '{"funcname":"hello","taskid":2}')
    check "the outside plug-in answers $answer" test "$answer" = '{"greeting":"hello"}'
    stop_as_unit
else
    fail "QIR with the outside plug-in does not answer"
fi

# ------------------------------------------------------------------ the unit's filters
# The unit refuses system calls outside its SystemCallFilter and sockets
# outside its RestrictAddressFamilies. No service manager runs here to apply
# them, so the service (QIR -t, then QIR serving the example plug-ins and the
# outside one) runs under strace, and every call and address family it used
# must be one the unit allows.
step "the system calls and address families the service uses"
if command -v strace >/dev/null && command -v systemd-analyze >/dev/null; then
    filter=$(sed -n 's/^SystemCallFilter=//p' "$unit" | tr '\n' ' ')
    filter=${filter% }
    systemd-analyze syscall-filter 2>/dev/null |
        awk -v want="$filter @default" -f "$here/syscall_groups.awk" | sort -u >"$work/allowed-calls"
    rm -rf "$work/trace"
    mkdir -p "$work/trace"
    port=$(free_port)
    sed -i "s/^port *=.*/port=$port/" "$conf"
    traced() { # traced NAME ARGS...: the unit's command as its user under strace
        local name=$1
        shift
        strace -ff -qq -o "$work/trace/$name" chroot "$root" setpriv --reuid="$unit_user" \
            --regid="$unit_group" --clear-groups --reset-env "$unit_exec" "$@" </dev/null \
            >"$work/trace/$name.out" 2>&1
    }
    traced check -t || fail "QIR -t under strace"
    traced serve &
    tracer=$!
    for _ in $(seq 100); do
        [ -n "$(post "$port" '{"funcname":"echo","taskid":4}')" ] && break
        sleep 0.1
    done
    answers=$(post "$port" '{"funcname":"getSystemInfo","taskid":5}')$(post "$port" \
        '{"funcname":"hello","taskid":6}')
    check "the traced service answers the plug-ins ($answers)" \
        grep -q '"greeting":"hello"' <<<"$answers"
    post "$port" '{"funcname":"stopQIR"}' >/dev/null || true
    wait "$tracer" || fail "QIR under strace did not end with status 0"
    # Each process's calls from its exec of QIR on (before it, the process
    # was chroot and setpriv, which the unit does not run).
    for f in "$work"/trace/check.* "$work"/trace/serve.*; do
        case "$f" in *.out) continue ;; esac
        awk 'found || /^execve\("\/opt\/qir\/bin\/QIR"/ { found = 1 } found' "$f" |
            sed -n 's/^\([a-z0-9_]*\)(.*/\1/p'
    done | sort -u >"$work/used-calls"
    # A thread's file has no execve: all of it is the service's.
    for f in "$work"/trace/check.* "$work"/trace/serve.*; do
        case "$f" in *.out) continue ;; esac
        grep -q '^execve(' "$f" || sed -n 's/^\([a-z0-9_]*\)(.*/\1/p' "$f"
    done | sort -u >>"$work/used-calls"
    sort -u -o "$work/used-calls" "$work/used-calls"
    outside=$(comm -23 "$work/used-calls" "$work/allowed-calls" | tr '\n' ' ')
    check "the $(wc -l <"$work/used-calls") system calls the service made are all in $filter${outside:+; not: $outside}" \
        test -z "$outside"
    families=$(cat "$work"/trace/serve.* "$work"/trace/check.* | grep -o 'socket(AF_[A-Z0-9]*' |
        sed 's/socket(//' | sort -u | tr '\n' ' ')
    allowed_families=" $(sed -n 's/^RestrictAddressFamilies=//p' "$unit") "
    strays=""
    for family in $families; do
        case "$allowed_families" in *" $family "*) ;; *) strays="$strays $family" ;; esac
    done
    check "the address families it used (${families% }) are all in RestrictAddressFamilies${strays:+; not:$strays}" \
        test -z "$strays"
else
    skip "the unit's system call and address family filters: needs strace and systemd-analyze"
fi
cp -p "$work/QIRConfig.ini.good" "$conf"

# ------------------------------------------------------------------ upgrade
# The next version of the packages (these, numbered one higher; qir-dev goes
# along, since it depends on its own version of qir) installed while the
# service runs: the old one is not stopped before the new files
# are in place, and the new one's postinst asks systemd for a try-restart.
# No service manager runs in the root: /run/systemd/system says there is
# one, and a stand-in for deb-systemd-invoke records what it is asked and
# does what systemd would for a try-restart of a running qir.service (the
# unit's ExecStartPre, then its ExecStart).
step "upgrade under the running service"
version=$(dpkg-deb -f "$qir_deb" Version)
next_version=${version%.*}.$((${version##*.} + 1))
for deb in "$qir_deb" "$dev_deb"; do
    name=$(dpkg-deb -f "$deb" Package)
    rm -rf "$work/next"
    dpkg-deb -R "$deb" "$work/next"
    sed -i "s/^Version: .*/Version: $next_version/; s/qir (= $version)/qir (= $next_version)/" \
        "$work/next/DEBIAN/control"
    dpkg-deb --root-owner-group -b "$work/next" "$root/tmp/debs/${name}_${next_version}_amd64.deb" \
        >/dev/null
done
mkdir -p "$root/run/systemd/system"
in_root "dpkg-divert --quiet --local --rename --add /usr/bin/deb-systemd-invoke 2>/dev/null"
cat >"$root/usr/bin/deb-systemd-invoke" <<'EOF_STUB'
#!/bin/sh
# Test stand-in: records the request; a try-restart of a running qir.service
# ends it with SIGTERM and starts it again as the unit does.
echo "$*" >>/tmp/invoked
if [ "$*" = "try-restart qir.service" ] && [ -s /tmp/qir.pid ] && kill -0 "$(cat /tmp/qir.pid)" 2>/dev/null; then
    pid=$(cat /tmp/qir.pid)
    kill -TERM "$pid"
    while kill -0 "$pid" 2>/dev/null; do sleep 0.1; done
    pre=$(sed -n 's/^ExecStartPre=//p' /lib/systemd/system/qir.service)
    exe=$(sed -n 's/^ExecStart=//p' /lib/systemd/system/qir.service)
    (
        umask 0027
        if setpriv --reuid=qir --regid=qir --clear-groups --reset-env $pre >/tmp/pre.out 2>&1; then
            setsid setpriv --reuid=qir --regid=qir --clear-groups --reset-env $exe \
                </dev/null >/tmp/qir-restarted.out 2>&1 &
            echo $! >/tmp/qir.pid
        fi
    ) &
fi
EOF_STUB
chmod 0755 "$root/usr/bin/deb-systemd-invoke"
: >"$root/tmp/invoked"
port=$(free_port)
sed -i "s/^port *=.*/port=$port/" "$conf"
# The layout of earlier versions, whose logs were a directory beside the
# executable: the upgrade moves them to /var/log/qir and links log/ there.
rm "$root/opt/qir/bin/log"
install -d -o "$qir_uid" -m 0750 "$root/opt/qir/bin/log" "$root/opt/qir/bin/log/QIR"
echo "an earlier line" >"$root/opt/qir/bin/log/QIR/QIR_2026-12-01_1.log"
if start_as_unit; then
    old_pid=$qir_pid
    echo "$old_pid" >"$root/tmp/qir.pid"
    check "qir and qir-dev $next_version install over $version" \
        apt_in_root "install ./tmp/debs/qir_${next_version}_amd64.deb ./tmp/debs/qir-dev_${next_version}_amd64.deb"
    check "the upgrade asked for a try-restart of qir.service only ($(tr '\n' ';' <"$root/tmp/invoked"))" \
        test "$(cat "$root/tmp/invoked")" = "try-restart qir.service"
    # The old process ended by its SIGTERM, as under systemd (it is this
    # script's child, so its status is collected here).
    rc=0
    wait "$old_pid" || rc=$?
    qir_pid=""
    check "the old service ended in order (status $rc)" test "$rc" -eq 0
    new_pid=""
    for _ in $(seq 100); do
        if [ -s "$root/tmp/qir.pid" ] && [ "$(cat "$root/tmp/qir.pid")" != "$old_pid" ] &&
            [ -n "$(post "$port" '{"funcname":"echo","taskid":3}')" ]; then
            new_pid=$(cat "$root/tmp/qir.pid")
            break
        fi
        sleep 0.1
    done
    check "the service was restarted and answers (pid $old_pid, then ${new_pid:-none})" \
        test -n "$new_pid"
    if [ -n "$new_pid" ]; then
        check "the restarted service runs the new files" \
            test "$(readlink "/proc/$new_pid/exe")" = "$root/opt/qir/bin/QIR"
        kill -TERM "$new_pid"
        for _ in $(seq 100); do
            kill -0 "$new_pid" 2>/dev/null || break
            sleep 0.1
        done
    fi
    check "the earlier layout's log directory became the link to /var/log/qir" \
        test "$(readlink "$root/opt/qir/bin/log")" = /var/log/qir
    check "the earlier logs are in /var/log/qir" \
        grep -qx "an earlier line" "$root/var/log/qir/QIR/QIR_2026-12-01_1.log"
    check "dpkg knows qir $next_version" \
        test "$(in_root "dpkg-query -W -f='\${Version}' qir")" = "$next_version"
else
    fail "QIR does not answer before the upgrade"
fi
rm -f "$root/usr/bin/deb-systemd-invoke"
in_root "dpkg-divert --quiet --local --rename --remove /usr/bin/deb-systemd-invoke 2>/dev/null"
rm -rf "$root/run/systemd/system"

# ------------------------------------------------------------------ the shells
if [ -n "$shells_deb" ]; then
    step "apt-get install ./$(basename "$shells_deb")"
    check "qir-shells installs with its dependencies" \
        apt_in_root "install ./tmp/debs/$(basename "$shells_deb")"
    missing=$(in_root "for f in /opt/qir/*/bin/* /opt/qir/*/Frameworks/*.so; do ldd \$f; done" |
        grep -c "not found" || true)
    check "every shell program and library finds its libraries ($missing missing)" \
        test "$missing" -eq 0
fi

# ------------------------------------------------------------------ removal
step "apt-get remove, then purge"
packages="qir qir-dev"
[ -n "$shells_deb" ] && packages="$packages qir-shells"
check "the packages are removed" apt_in_root "remove $packages"
check "remove keeps the service's logs" test -d "$root/var/log/qir/QIR"
check "remove takes the programs" test ! -e "$root/opt/qir/bin/QIR"
# Only qir has conffiles, so only qir is left to purge (apt-get purge would
# not know the others any more).
purge() { in_root "dpkg --purge $packages" >"$work/purge.log" 2>&1; }
check "the packages are purged" purge
cat "$work/purge.log" >>"$work/apt.log"
check "purge says in one line that it leaves the plug-in an operator added" \
    grep -qx "qir: purge leaves the files an operator added: /opt/qir/bin/plugins/libhello.so" \
    "$work/purge.log"
check "the added plug-in is still there" test -f "$root/opt/qir/bin/plugins/libhello.so"
check "purge removes /var/log/qir" test ! -e "$root/var/log/qir"
check "purge removes the configuration's owner and mode" \
    test -z "$(in_root "dpkg-statoverride --list /etc/qir/QIRConfig.ini" || true)"
# Everything that was not there before the packages came, apart from what the
# compiler and the shells' dependencies brought, must have gone.
in_root "find / -xdev -path /proc -prune -o -path /tmp -prune -o -path /var -prune -o -print | sort" \
    >"$work/files-after"
left=$(comm -13 "$base_files" "$work/files-after" | grep -E 'qir|QIR|Morvane|tessro' |
    grep -vxE '/opt/qir|/opt/qir/bin|/opt/qir/bin/plugins|/opt/qir/bin/plugins/libhello.so' || true)
check "nothing of the packages is left but the added plug-in${left:+: $left}" test -z "$left"
check "the user and group qir are gone" \
    test -z "$(in_root 'getent passwd qir; getent group qir' || true)"
check "dpkg knows nothing of them" \
    test -z "$(in_root "dpkg-query -W -f='\${Package} \${Status}\n' $packages 2>/dev/null |
        grep -v 'not-installed'" || true)"

echo
if [ "$failures" -ne 0 ]; then
    echo "package test: $failures check(s) failed"
    exit 1
fi
echo "package test: every check passed"
