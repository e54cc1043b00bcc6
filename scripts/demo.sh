#!/usr/bin/env bash
# The main job: installs what is missing, builds everything, speaks a short
# English sentence and streams it through orvel-server, printing its lines.
#   bash scripts/demo.sh [model.gguf]
# Without a model it streams through the synthetic streaming fixture.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build build -j"$(nproc)"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
sentence="The quick brown fox jumps over the lazy dog."
espeak-ng -v en-us -s 150 -w "$work/speech.wav" "$sentence"
# 16 kHz mono float32, raw little-endian: what the server reads on its input.
sox "$work/speech.wav" -r 16000 -c 1 -b 32 -e floating-point -t raw --endian little "$work/speech.f32"

model="${1:-}"
if [ -z "$model" ]; then
  model="$work/stream-fixture.gguf"
  ./build/orvel-make-stream-fixture "$model"
  echo "note: no model given, so this streams through the synthetic streaming fixture."
  echo "note: the fixture has random weights: its text is meaningless. Give a trained model file:"
  echo "note:   bash scripts/demo.sh path/to/model.gguf"
fi
echo "said: $sentence"
# The decoder's per-chunk timing notes are left out of the demo's output.
./build/orvel-server "$model" < "$work/speech.f32" 2> >(grep -v '^decoder (' >&2)
