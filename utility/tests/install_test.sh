#!/bin/sh
# Installs libZUL into a temporary prefix, then builds and runs a small program
# against it twice: through pkg-config and through the CMake package.
# usage: install_test.sh <build dir> <consumer source dir> [sanitizer flags]
set -eu
build=$1 consumer=$2 sanitize=${3:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
expected="consumer 900150983cd24fb0d6963f7d28e17f72 1 0.1.1002"

cmake --install "$build" --component zul --prefix "$work/prefix" >/dev/null
libdir=$(dirname "$(find "$work/prefix" -name libZUL.so | head -n 1)")
# The message-box dialog goes with the library, where the library looks for it.
[ -x "$work/prefix/libexec/zul-msgbox" ] || { echo "zul-msgbox not installed" >&2; exit 1; }
flags=""
[ -n "$sanitize" ] && flags="-fsanitize=$sanitize"

export PKG_CONFIG_PATH="$libdir/pkgconfig"
# shellcheck disable=SC2046
g++ -std=c++20 $flags "$consumer/main.cpp" -o "$work/by-pkg-config" \
    $(pkg-config --cflags --libs zul) -Wl,-rpath,"$libdir"
got=$("$work/by-pkg-config")
[ "$got" = "$expected" ] || { echo "pkg-config consumer printed: $got" >&2; exit 1; }

cmake -S "$consumer" -B "$work/cmake-build" -G Ninja -DCMAKE_PREFIX_PATH="$work/prefix" \
    -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" >/dev/null
cmake --build "$work/cmake-build" >/dev/null
got=$("$work/cmake-build/zul_consumer")
[ "$got" = "$expected" ] || { echo "CMake consumer printed: $got" >&2; exit 1; }
echo "installed libZUL works through pkg-config and find_package(ZUL)"
