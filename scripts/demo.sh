#!/usr/bin/env bash
# The main job: installs what is missing, builds everything, speaks a random
# sequence of the demo vocabulary's words (the digits zero to nine and twenty
# command words) and streams it at real-time pace through orvel-server,
# showing the text as it grows and the final text beside what was said.
#   bash scripts/demo.sh [model.gguf]
# Without an argument it uses the small trained model in models/ (see
# models/orvel-demo-words.md); any other streaming model file may be given.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build build -j"$(nproc)"

model="${1:-models/orvel-demo-words.gguf}"
# The decoder's per-chunk timing notes are left out of the demo's output.
/usr/bin/python3 scripts/demo_stream.py ./build/orvel-server "$model" 2> >(grep -v '^decoder (' >&2)
