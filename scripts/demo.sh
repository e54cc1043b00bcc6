#!/usr/bin/env bash
# The main job: installs what is missing, builds everything and runs the server.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build build -j"$(nproc)"
# Without a model the server prints its usage line (exit code 2).
./build/orvel-server || test $? -eq 2
