#!/bin/sh
# Installs the SDK from the build tree into a private prefix, moves the prefix
# (the installed files must not depend on where they were put), builds the
# example plug-ins out of tree with find_package(QIRPluginSDK) and a small
# program with `pkg-config --cflags --libs qir-plugin`, and runs the program
# on the plug-ins.
#   sdk_install_test.sh <build dir> <source dir> <work dir> <cmake> <c++ compiler> <libdir> [flags]
set -eu
build=$1
source=$2
work=$3
cmake=$4
cxx=$5
libdir=$6
flags=${7:-}

rm -rf "$work"
mkdir -p "$work"

# The SDK is the runtime library (component service) and the development
# files (component dev).
"$cmake" --install "$build" --prefix "$work/installed" --component service
"$cmake" --install "$build" --prefix "$work/installed" --component dev
mv "$work/installed" "$work/prefix"
prefix=$work/prefix

for f in "$libdir/libqirsdk.so" include/qir/plugin.h include/qir/stdout_lock.h \
         "$libdir/cmake/QIRPluginSDK/QIRPluginSDKConfig.cmake" \
         "$libdir/cmake/QIRPluginSDK/QIRPluginSDKConfigVersion.cmake" \
         "$libdir/pkgconfig/qir-plugin.pc"; do
    if [ ! -e "$prefix/$f" ]; then
        echo "missing in the installed SDK: $f" >&2
        exit 1
    fi
done
if grep -rq "$build" "$prefix/$libdir/cmake" "$prefix/$libdir/pkgconfig"; then
    echo "the installed package names the build tree" >&2
    exit 1
fi

# The example plug-ins, exactly as an outside author builds them.
CXXFLAGS="$flags" LDFLAGS="$flags" "$cmake" -S "$source/examples/plugins" \
    -B "$work/plugins-build" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_CXX_COMPILER="$cxx" \
    -DCMAKE_BUILD_TYPE=Release
"$cmake" --build "$work/plugins-build" -j 4
"$cmake" --install "$work/plugins-build" --prefix "$work/plugins-prefix"
for p in libecho.so libsystem.so; do
    if [ ! -f "$work/plugins-prefix/bin/plugins/$p" ]; then
        echo "example plug-in not installed: bin/plugins/$p" >&2
        exit 1
    fi
done

# A program built with pkg-config only.
PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig
export PKG_CONFIG_PATH
# shellcheck disable=SC2046
"$cxx" -std=c++17 -Wall -Wextra -Werror $flags -o "$work/install_probe" \
    "$source/tests/sdk/install_probe.cpp" $(pkg-config --cflags --libs qir-plugin) -ldl \
    -Wl,-rpath,"$prefix/$libdir"
"$work/install_probe" "$work/plugins-prefix/bin/plugins/libecho.so" \
    "$work/plugins-prefix/bin/plugins/libsystem.so"
