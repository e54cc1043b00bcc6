"""Plain PyTorch greedy steps of the audio-LLM decoder over the benchmark's weights, in float32: the
grouped-query SwiGLU decoder with per-head query and key norms (Qwen3-ASR's), a KV cache already
holding `start` rows, and `steps` one-token steps after it, timed per thread count.

    torch_lm_step.py <dir> threads=1,8 repeat=1 heads=16 kv_heads=8 start=256 steps=16

Per thread count prints the pinning line, then "row <threads> step_ms=..".
"""
import sys
import time
from pathlib import Path

import torch

sys.path.insert(0, str(Path(__file__).resolve().parent))
import blas_threads  # noqa: E402
from torch_lm import Decoder, load_weights, options  # noqa: E402

root = Path(sys.argv[1])
opts, threads, repeat = options(sys.argv[2:])
H, Hkv = int(opts["heads"]), int(opts["kv_heads"])
start, n_steps = int(opts["start"]), int(opts["steps"])
W = load_weights(root, lambda stem: stem.startswith("dec."))
hd = W["dec.blocks.0.attn.q_norm.weight"].shape[0]
dec = Decoder(W, H, Hkv, hd, 1e-6, 1e6, qk_norm=True)

for n in threads:
    print(blas_threads.pin(n), flush=True)
    best = 1e30
    for r in range(repeat + 1):
        cache = [(torch.zeros(start, Hkv, hd), torch.zeros(start, Hkv, hd)) for _ in range(dec.n_layers)]
        t0 = time.perf_counter()
        dec.steps(1, start, cache, n_steps + 1)
        ms = (time.perf_counter() - t0) * 1e3 / n_steps
        if r > 0:
            best = min(best, ms)
    print(f"row {n} step_ms={best:.3f}", flush=True)
