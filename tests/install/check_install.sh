#!/usr/bin/env bash
# Installs the build into a scratch prefix and builds a small C program against
# it three ways: find_package (shared and static) and pkg-config.
set -euo pipefail
build=$1
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d "${ORVEL_TEST_TMP:-/tmp}/install.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work"
cmake --install "$build" --prefix "$work/prefix" >/dev/null
# Sanitizer flags are not the consumer's: build it plainly.
cmake -S "$here/consumer" -B "$work/b" -DCMAKE_PREFIX_PATH="$work/prefix" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$work/b" >/dev/null
expect="0.1.0 ok"
out=$(LD_LIBRARY_PATH="$work/prefix/lib" "$work/b/c_shared"); [ "$out" = "$expect" ] || { echo "shared: $out"; exit 1; }
out=$("$work/b/c_static"); [ "$out" = "$expect" ] || { echo "static: $out"; exit 1; }
export PKG_CONFIG_PATH="$work/prefix/lib/pkgconfig"
cc "$here/consumer/main.c" $(pkg-config --cflags --libs orvel) -o "$work/pc"
out=$(LD_LIBRARY_PATH="$work/prefix/lib" "$work/pc"); [ "$out" = "$expect" ] || { echo "pkg-config: $out"; exit 1; }
echo "install ok"
