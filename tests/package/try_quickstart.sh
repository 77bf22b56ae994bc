#!/usr/bin/env bash
# Tries the README's Quick start as a newcomer would: in a fresh Debian 12 root
# with only git, clones REF of the repository, runs ./scripts/run.sh until the
# service answers a request, then (unless --first-only) ./scripts/test.sh.
# Prints the packages installed, the download size and the times.
#   try_quickstart.sh [--first-only] REPO REF WORK_DIR [PORT]
# Needs root, debootstrap and the Debian mirror. PORT (default 19999) is
# written into the clone's QIRConfig.ini so a busy machine can use another one.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=chroot_lib.sh
. "$here/chroot_lib.sh"
qir_private_mounts "$0" "$@"

first_only=0
if [ "${1:-}" = "--first-only" ]; then
    first_only=1
    shift
fi
repo=$1 ref=$2 work=$(mkdir -p "$3" && cd "$3" && pwd) port=${4:-19999}
root=$work/root

qir_fresh_root "$root" "$work/cache-minbase-git" git
trap 'qir_unmount_root "$root"' EXIT
qir_mount_root "$root"

git -C "$repo" bundle create "$root/qir.bundle" "$ref" >/dev/null 2>&1
in_root() { chroot "$root" /usr/bin/env -i HOME=/root PATH=/usr/sbin:/usr/bin:/sbin:/bin \
    TERM=dumb LANG=C.UTF-8 bash -c "$1"; }
in_root "git clone -q -b '$ref' /qir.bundle /root/qir"
sed -i "s/^port *=.*/port = $port/" "$root/root/qir/service/app/QIRConfig.ini"

count() { in_root "dpkg-query -W -f='\${Status}\n' | grep -c 'install ok installed'"; }
installed_kib() { in_root "dpkg-query -W -f='\${Status} \${Installed-Size}\n' |
    awk '/install ok installed/ { s += \$4 } END { print s }'"; }
archives_bytes() { du -cb "$root"/var/cache/apt/archives/*.deb 2>/dev/null | awk 'END { print $1 + 0 }'; }
before=$(count)
before_kib=$(installed_kib)
# debootstrap leaves the base system's packages in apt's cache.
before_bytes=$(archives_bytes)

# The first command: until the service answers.
start=$(date +%s.%N)
in_root "cd /root/qir && ./scripts/run.sh </dev/null" >"$work/run.out" 2>&1 &
runner=$!
answer=""
while kill -0 "$runner" 2>/dev/null; do
    if answer=$(curl -s --max-time 2 -X POST "http://127.0.0.1:$port/" \
        -d '{"funcname":"echo","taskid":1,"params":{"x":[1,2]}}' 2>/dev/null) && [ -n "$answer" ]; then
        break
    fi
    sleep 0.5
done
first=$(awk -v s="$start" -v e="$(date +%s.%N)" 'BEGIN { printf "%.0f", e - s }')
curl -s --max-time 5 -X POST "http://127.0.0.1:$port/" -d '{"funcname":"stopQIR"}' >/dev/null 2>&1 || true
wait "$runner" || true
after=$(count)
after_kib=$(installed_kib)
download=$(awk -v a="$(archives_bytes)" -v b="$before_bytes" 'BEGIN { printf "%.1f", (a - b) / 1e6 }')
echo "first command: $((after - before)) packages installed, ${download} MB downloaded," \
    "$(((after_kib - before_kib) / 1024)) MiB installed, first answer after ${first} s"
echo "first answer: ${answer:-none (see $work/run.out)}"
head -n 3 "$work/run.out" | sed 's/^/  | /'
[ -n "$answer" ] || exit 1
[ "$first_only" -eq 1 ] && exit 0

# The second command.
start=$(date +%s)
set +e
in_root "cd /root/qir && ./scripts/test.sh </dev/null" >"$work/test.out" 2>&1
rc=$?
set -e
echo "second command: exit $rc after $(($(date +%s) - start)) s; in all" \
    "$(($(count) - before)) packages installed," \
    "$(awk -v a="$(archives_bytes)" -v b="$before_bytes" 'BEGIN { printf "%.1f", (a - b) / 1e6 }') MB downloaded"
sed -n '/^== summary/,$p' "$work/test.out"
exit "$rc"
