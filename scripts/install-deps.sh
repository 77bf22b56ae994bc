#!/usr/bin/env bash
# Installs the Debian packages that one purpose needs and that are not
# installed yet. Purposes (any number, default: service tests shells):
#   service  build and run the service and the SDK (and curl to talk to it)
#   tests    build and run the test suite (GoogleTest, network namespaces, clang for
#            fuzzing and the lock check, headless Chromium for the browser test)
#   shells   build and run the desktop shells (Qt 6, Xvfb for headless runs)
#   package  build, check and try the Debian packages (dpkg-dev, lintian, debootstrap,
#            strace and systemd-analyze for the unit's filters)
#   bench    run the HTTP benchmark against nginx (nginx-light)
# Prints one line with what it installs and how much it downloads; the package
# manager's output goes to a log file, named when something fails.
set -euo pipefail

usage() {
    sed -n '2,11p' "$0" | sed 's/^# \{0,1\}//'
}

declare -A group=(
    [service]="g++ make cmake pkg-config gsoap libgsoap-dev rapidjson-dev
               libboost-dev libboost-thread-dev libboost-locale-dev libboost-chrono-dev
               libboost-system-dev curl"
    [tests]="libgtest-dev libgmock-dev iproute2 procps clang libclang-rt-14-dev chromium"
    [shells]="qt6-base-dev qt6-declarative-dev qt6-serialport-dev libqt6sql6-sqlite
              qml6-module-qtquick qml6-module-qtquick-controls qml6-module-qtquick-layouts
              qml6-module-qtquick-window qml6-module-qtqml-workerscript
              qml6-module-qtquick-templates xvfb xauth x11-utils"
    [package]="dpkg-dev file fakeroot lintian debootstrap strace systemd"
    [bench]="nginx-light"
)

purposes=("$@")
if [ ${#purposes[@]} -eq 0 ]; then
    purposes=(service tests shells)
fi
packages=()
for p in "${purposes[@]}"; do
    case $p in
    -h | --help)
        usage
        exit 0
        ;;
    esac
    if [ -z "${group[$p]+set}" ]; then
        echo "install-deps.sh: unknown purpose '$p'" >&2
        usage >&2
        exit 2
    fi
    # shellcheck disable=SC2206
    packages+=(${group[$p]})
done

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$p")
    fi
done
if [ ${#missing[@]} -eq 0 ]; then
    exit 0
fi

sudo=()
if [ "$(id -u)" -ne 0 ]; then
    sudo=(sudo)
fi
apt=("${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600)
logdir=$(cd "$(dirname "$0")/.." && pwd)/build-logs
mkdir -p "$logdir"
log=$logdir/install-deps.log
: >"$log"

fail() {
    echo "install-deps.sh: $1 failed; the package manager's output is in $log" >&2
    tail -n 5 "$log" | sed 's/^/  | /' >&2
    exit 1
}

"${apt[@]}" update >>"$log" 2>&1 || fail "apt-get update"
# apt-get prints what an installation would take before it asks; --assume-no
# answers that question, so nothing is installed yet.
plan=$("${apt[@]}" install --no-install-recommends --assume-no "${missing[@]}" 2>&1 || true)
echo "$plan" >>"$log"
count=$(sed -n 's/^\([0-9]*\) upgraded, \([0-9]*\) newly installed.*/\2/p' <<<"$plan")
download=$(sed -n 's/^Need to get \([^ ]* [^ ]*\).*/\1/p' <<<"$plan")
disk=$(sed -n 's/^After this operation, \([^ ]* [^ ]*\) of additional disk space.*/\1/p' <<<"$plan")
if [ -z "$count" ]; then
    fail "apt-get install (planning ${missing[*]})"
fi
echo "install-deps.sh: installing ${count} packages for ${purposes[*]}" \
    "(${download:-0 B} to download, ${disk:-no} more disk space; output in $log)"
"${apt[@]}" install -y --no-install-recommends "${missing[@]}" >>"$log" 2>&1 ||
    fail "apt-get install"
