# Helpers for scripts that work in a fresh Debian 12 root (sourced, bash).
# Callers run as root, inside their own mount namespace (qir_private_mounts), so
# every mount made here disappears with the process even if cleanup is skipped.

QIR_MIRROR=${QIR_MIRROR:-http://deb.debian.org/debian}

# Re-executes the calling script in a private mount namespace unless it already
# runs in one. Usage: qir_private_mounts "$0" "$@"
qir_private_mounts() {
    if [ -z "${QIR_IN_PRIVATE_MOUNTS:-}" ]; then
        export QIR_IN_PRIVATE_MOUNTS=1
        exec unshare --mount --propagation private -- bash "$@"
    fi
}

# qir_fresh_root DIR CACHE [PACKAGE,...]: DIR becomes a copy of a minimal
# bookworm root (plus the listed packages). The debootstrap result is kept in
# CACHE and reused, so only the first run downloads it.
qir_fresh_root() {
    local dir=$1 cache=$2 include=${3:-}
    if [ ! -e "$cache/.complete" ]; then
        rm -rf "$cache"
        mkdir -p "$(dirname "$cache")"
        debootstrap --variant=minbase ${include:+--include="$include"} bookworm "$cache" \
            "$QIR_MIRROR" >"$cache.log" 2>&1 || {
            echo "debootstrap failed, see $cache.log" >&2
            return 1
        }
        touch "$cache/.complete"
    fi
    qir_unmount_root "$dir"
    rm -rf "$dir"
    mkdir -p "$(dirname "$dir")"
    cp -a "$cache" "$dir"
    rm -f "$dir/.complete"
    cp /etc/resolv.conf "$dir/etc/resolv.conf"
}

# qir_mount_root DIR: what programs in the root expect of /proc, /sys and /dev.
qir_mount_root() {
    local dir=$1
    mount -t proc proc "$dir/proc"
    mount -t sysfs sysfs "$dir/sys"
    mount --bind /dev "$dir/dev"
    mount --bind /dev/pts "$dir/dev/pts"
}

# qir_unmount_root DIR: undoes qir_mount_root (and anything mounted below DIR).
qir_unmount_root() {
    local dir=$1 m
    [ -d "$dir" ] || return 0
    dir=$(realpath "$dir")
    # Deepest first.
    for m in $(awk -v d="$dir" '$2 == d || index($2, d "/") == 1 { print $2 }' /proc/mounts |
        sort -r); do
        umount -l "$m" 2>/dev/null || true
    done
}
