#!/bin/sh
# Installs the SDK from the build tree into a private prefix, moves the prefix
# (the installed files must not depend on where they were put), builds the
# example plug-ins out of tree with find_package(QIRPluginSDK) and a small
# program with `pkg-config --cflags --libs qir-plugin`, and runs the program
# on the plug-ins. Then builds the snippets of README.md and sdk/README.md as
# they stand there and runs qir-plugin on what they build.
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
         "$libdir/pkgconfig/qir-plugin.pc" include/qir/version.h bin/qir-plugin \
         share/doc/qir/README.md share/doc/qir/exports.txt \
         share/doc/qir/examples/plugins/CMakeLists.txt \
         share/doc/qir/examples/plugins/echo.cpp share/doc/qir/examples/plugins/system.cpp; do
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

# The version macros are the package's version.
major=$(sed -n 's/^#define QIR_SDK_VERSION_MAJOR \([0-9]*\)$/\1/p' "$prefix/include/qir/version.h")
minor=$(sed -n 's/^#define QIR_SDK_VERSION_MINOR \([0-9]*\)$/\1/p' "$prefix/include/qir/version.h")
patch=$(sed -n 's/^#define QIR_SDK_VERSION_PATCH \([0-9]*\)$/\1/p' "$prefix/include/qir/version.h")
case "$(pkg-config --modversion qir-plugin)" in
"$major.$minor.$patch"*) ;;
*)
    echo "version.h says $major.$minor.$patch, qir-plugin.pc $(pkg-config --modversion qir-plugin)" >&2
    exit 1
    ;;
esac

# The READMEs' snippets, built as written (only the prefix /opt/qir is
# replaced by this one), and qir-plugin on the plug-ins they make.
sample='{"funcname":"hello","taskid":"1","params":{}}'
n=0
for readme in "$source/README.md" "$source/sdk/README.md"; do
    n=$((n + 1))
    dir=$work/snippets-$n
    sh "$source/tests/sdk/readme_snippets.sh" "$readme" "$dir"
    sed -e "s#/opt/qir/lib#$prefix/$libdir#g" -e "s#/opt/qir#$prefix#g" "$dir/run.sh" \
        >"$dir/run-here.sh"
    (cd "$dir" && sh -e ./run-here.sh >run.out)
    # What the README shows as output ("# " lines) is what the commands print.
    sed -n 's/^# //p' "$dir/run.sh" | while IFS= read -r expected; do
        if ! grep -qxF "$expected" "$dir/run.out"; then
            echo "$readme: the commands did not print: $expected" >&2
            cat "$dir/run.out" >&2
            exit 1
        fi
    done
    CXXFLAGS="$flags" LDFLAGS="$flags" "$cmake" -S "$dir" -B "$dir/build" \
        -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_CXX_COMPILER="$cxx"
    "$cmake" --build "$dir/build"
    "$prefix/bin/qir-plugin" check "$dir/build/libhello.so" "$sample"
done
