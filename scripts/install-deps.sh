#!/usr/bin/env bash
# Installs what building and testing orvel needs on Debian 12 (run as root, or
# with sudo available). Packages already present are left alone.
set -euo pipefail
pkgs=(
  build-essential cmake ninja-build git pkg-config
  clang libclang-rt-14-dev            # sanitizer and fuzzer runtimes
  libgtest-dev libgmock-dev libbenchmark-dev
  zlib1g-dev libopenblas-dev
  python3-numpy python3-torch python3-torchaudio python3-regex python3-sentencepiece
  unicode-data espeak-ng sox
)
missing=()
# npm fetches the pinned ggml source; a machine may have it from outside Debian.
command -v npm >/dev/null 2>&1 || pkgs+=(npm)
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -q
$sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
