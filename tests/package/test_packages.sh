#!/usr/bin/env bash
# The Debian packages as a user gets them: builds them from BUILD_DIR (cmake
# --build BUILD_DIR --target package), checks them with lintian, installs them
# with apt-get into a fresh Debian 12 root, starts /opt/qir/bin/QIR the way its
# systemd unit does (the unit's user, no terminal), has it answer a request,
# builds an outside plug-in against the installed qir-dev and has the service
# answer through it, stops the service with SIGTERM, then removes and purges
# the packages and checks that nothing of them is left.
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

# Starts the service as the unit does: its ExecStart as its User and Group,
# in a new session without a terminal, standard input from /dev/null.
start_as_unit() {
    : >"$root/tmp/qir.out"
    chroot "$root" setsid setpriv --reuid="$unit_user" --regid="$unit_group" --clear-groups \
        --reset-env "$unit_exec" </dev/null >"$root/tmp/qir.out" 2>&1 &
    qir_pid=$!
    local i
    for i in $(seq 100); do
        if [ "$(post "$port" '{"funcname":"echo","taskid":0}')" != "" ]; then
            return 0
        fi
        kill -0 "$qir_pid" 2>/dev/null || break
        sleep 0.1
    done
    echo "   the service did not answer; its output:"
    sed 's/^/   | /' "$root/tmp/qir.out" | tail -n 20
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
owned=$(in_root "find /opt/qir /etc/qir -user qir" | sort | tr '\n' ' ')
check "qir owns only log/ and tmp/ beside the executable ($owned)" \
    test "$owned" = "/opt/qir/bin/log /opt/qir/bin/tmp "
writable=$(in_root "setpriv --reuid=qir --regid=qir --clear-groups find /opt/qir /etc/qir -writable" |
    sort | tr '\n' ' ')
check "qir can write only log/ and tmp/ ($writable)" \
    test "$writable" = "/opt/qir/bin/log /opt/qir/bin/tmp "
unit=$root/lib/systemd/system/qir.service
check "the unit is /lib/systemd/system/qir.service" test -f "$unit"
unit_exec=$(sed -n 's/^ExecStart=//p' "$unit")
unit_user=$(sed -n 's/^User=//p' "$unit")
unit_group=$(sed -n 's/^Group=//p' "$unit")
check "the unit runs /opt/qir/bin/QIR as qir:qir" \
    test "$unit_exec:$unit_user:$unit_group" = "/opt/qir/bin/QIR:qir:qir"
for line in StandardInput=null KillSignal=SIGTERM Restart=on-failure \
    "ReadWritePaths=/opt/qir/bin/log /opt/qir/bin/tmp" WantedBy=multi-user.target; do
    check "the unit says $line" grep -qx "$line" "$unit"
done
# systemd's own check of the unit, on a copy whose ExecStart points into the root.
if command -v systemd-analyze >/dev/null; then
    mkdir -p "$work/unit-check"
    sed "s|^ExecStart=.*|ExecStart=$root$unit_exec|" "$unit" >"$work/unit-check/qir.service"
    verdict=$(systemd-analyze verify "$work/unit-check/qir.service" 2>&1 || echo "exit $?")
    check "systemd-analyze verify finds nothing to say about the unit${verdict:+: $verdict}" \
        test -z "$verdict"
else
    skip "systemd-analyze verify of the unit: systemd-analyze is not installed (package systemd)"
fi
check "/opt/qir/bin/QIRConfig.ini is the conffile /etc/qir/QIRConfig.ini" \
    test "$(readlink "$root/opt/qir/bin/QIRConfig.ini")" = /etc/qir/QIRConfig.ini

# ------------------------------------------------------------------ run
port=$(free_port)
sed -i "s/^port *=.*/port=$port/" "$root/etc/qir/QIRConfig.ini"
step "QIR as the unit runs it, on port $port"
if start_as_unit; then
    pass "QIR answers on the port of /etc/qir/QIRConfig.ini"
    answer=$(post "$port" '{"funcname":"echo","taskid":1,"params":{"x":[1,2]}}')
    check "echo answers $answer" test "$answer" = '{"funcname":"echo","taskid":1,"params":{"x":[1,2]}}'
    # The root's user qir is not known outside it: compare user ids.
    check "QIR runs as qir" test "$(stat -c %u "/proc/$qir_pid")" = "$qir_uid"
    check "QIR has no controlling terminal" test "$(awk '{ print $7 }' "/proc/$qir_pid/stat")" = 0
    logs=$(in_root "find /opt/qir/bin/log/QIR -name 'QIR_*.log' -user qir" | wc -l)
    check "QIR writes its log below /opt/qir/bin/log/QIR as qir" test "$logs" -ge 1
    stop_as_unit
else
    fail "QIR does not answer"
fi

# ------------------------------------------------------------------ an outside plug-in
step "an outside plug-in built against qir-dev"
check "qir-dev and a compiler install" \
    apt_in_root "install ./tmp/debs/$(basename "$dev_deb") g++ cmake make pkg-config"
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
rm -f "$root/opt/qir/bin/plugins/libhello.so"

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
check "remove keeps the service's logs" test -d "$root/opt/qir/bin/log/QIR"
check "remove takes the programs" test ! -e "$root/opt/qir/bin/QIR"
# Only qir has conffiles, so only qir is left to purge (apt-get purge would
# not know the others any more).
purge() { in_root "dpkg --purge $packages" >>"$work/apt.log" 2>&1; }
check "the packages are purged" purge
# Everything that was not there before the packages came, apart from what the
# compiler and the shells' dependencies brought, must have gone.
in_root "find / -xdev -path /proc -prune -o -path /tmp -prune -o -path /var -prune -o -print | sort" \
    >"$work/files-after"
left=$(comm -13 "$base_files" "$work/files-after" | grep -E 'qir|QIR|Morvane|tessro' || true)
check "nothing of the packages is left${left:+: $left}" test -z "$left"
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
