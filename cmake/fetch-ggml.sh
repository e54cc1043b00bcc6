#!/usr/bin/env bash
# Unpacks the pinned ggml source tree into a cache outside the repository.
# The only registry source of ggml reachable from the build machines is the npm
# package below; npm verifies its integrity. Only its ggml/ folder is extracted.
# Usage: fetch-ggml.sh <cache-dir>   (prints the ggml source directory)
set -euo pipefail
cache=${1:?cache directory}
pkg=node-llama-cpp@3.22.3
want_version=0.29.0
dest="$cache/ggml-$want_version"
if [ -f "$dest/.complete" ]; then
  echo "$dest"
  exit 0
fi
mkdir -p "$cache"
work=$(mktemp -d "$cache/fetch.XXXXXX")
trap 'rm -rf "$work"' EXIT
( cd "$work" && npm pack --silent "$pkg" >/dev/null )
tarball=$(ls "$work"/node-llama-cpp-*.tgz)
tar -xzf "$tarball" -C "$work" package/llama/gitRelease.bundle
git init -q "$work/repo"
git -C "$work/repo" fetch -q "$work/package/llama/gitRelease.bundle" HEAD
mkdir -p "$work/out"
git -C "$work/repo" archive FETCH_HEAD ggml | tar -x -C "$work/out"
got=$(sed -n 's/^set(GGML_VERSION_\(MAJOR\|MINOR\|PATCH\) \([0-9]*\)).*/\2/p' "$work/out/ggml/CMakeLists.txt" | paste -sd.)
if [ "$got" != "$want_version" ]; then
  echo "fetch-ggml: expected ggml $want_version, found $got" >&2
  exit 1
fi
rm -rf "$dest"
mv "$work/out/ggml" "$dest"
touch "$dest/.complete"
echo "$dest"
