"""Plain PyTorch Canary-Qwen over the benchmark's weights, in float32: the
FastConformer encoder (the Parakeet reference's blocks), the projection, the
chat prompt with the audio rows in place of its placeholders, and greedy
decoding with a KV cache for a fixed number of tokens, timed per thread count.

    torch_canary_qwen.py <dir> threads=1,8 repeat=2 enc_heads=8 kernel=9 heads=16 kv_heads=8 prefix=N steps=256

The features (mel.npy) and prompt ids (ids.npy) are the engine's; the mel
stage is timed as the same front-end over the audio (audio.npy). Per thread
count prints the pinning line, then
"row <threads> mel_ms=.. enc_ms=.. prefill_ms=.. step_ms=.. steps=.. ids=a,b,...".
"""
import math
import sys
import time
from pathlib import Path

import numpy as np
import torch
import torch.nn.functional as F

sys.path.insert(0, str(Path(__file__).resolve().parent))
import blas_threads  # noqa: E402
import torch_parakeet  # noqa: E402  (pre-encode and conformer blocks)

torch.set_grad_enabled(False)

root = Path(sys.argv[1])
opts = dict(a.split("=", 1) for a in sys.argv[2:])
threads = [int(t) for t in opts.get("threads", "1,8").split(",")]
repeat = int(opts.get("repeat", "2"))
enc_heads, kernel = int(opts["enc_heads"]), int(opts["kernel"])
H, Hkv = int(opts["heads"]), int(opts["kv_heads"])
prefix = int(opts["prefix"])
n_steps = int(opts["steps"])
W = {p.stem: torch.from_numpy(np.load(p).astype(np.float32)) for p in root.glob("*.npy")}
mel = W.pop("mel")
ids = W.pop("ids").to(torch.int64)
audio = W.pop("audio")
n_dec = sum(1 for k in W if k.startswith("dec.blocks.") and k.endswith(".attn.q.weight"))
hd = W["dec.blocks.0.attn.q_norm.weight"].shape[0]
EPS, THETA = 1e-6, 1e6
blocks = []
while f"enc.blocks.{len(blocks)}.norm_ff1.weight" in W:
    blocks.append(torch_parakeet.Block(W, len(blocks), enc_heads, kernel))


def lin(x, w, b=None):
    return F.linear(x, w, b)


def attention(q, k, v, causal):
    """q [H, n, d], k and v [H, m, d]; causal aligns the last query with the last key."""
    s = torch.matmul(q, k.transpose(1, 2)) / math.sqrt(q.shape[-1])
    if causal:
        n, m = q.shape[1], k.shape[1]
        s = s.masked_fill(torch.ones(n, m, dtype=torch.bool).triu(m - n + 1), float("-inf"))
    return torch.matmul(torch.softmax(s, dim=-1), v)


def rms(x, w):
    return x * torch.rsqrt((x * x).mean(-1, keepdim=True) + EPS) * w


inv_rope = THETA ** (-2.0 * torch.arange(hd // 2, dtype=torch.float32) / hd)


def rope(x, pos):
    ang = pos[:, None].float() * inv_rope[None, :]
    c, s = torch.cos(ang)[:, None, :], torch.sin(ang)[:, None, :]
    x1, x2 = x[..., : hd // 2], x[..., hd // 2:]
    return torch.cat([x1 * c - x2 * s, x2 * c + x1 * s], -1)


def layer(x, il, pos, cache):
    p = f"dec.blocks.{il}."
    N = x.shape[0]
    h = rms(x, W[p + "norm_attn.weight"])
    q = rope(rms(lin(h, W[p + "attn.q.weight"]).view(N, H, hd), W[p + "attn.q_norm.weight"]), pos)
    k = rope(rms(lin(h, W[p + "attn.k.weight"]).view(N, Hkv, hd), W[p + "attn.k_norm.weight"]), pos)
    v = lin(h, W[p + "attn.v.weight"]).view(N, Hkv, hd)
    if cache[il] is not None:
        k = torch.cat([cache[il][0], k])
        v = torch.cat([cache[il][1], v])
    cache[il] = (k, v)
    G = H // Hkv
    kr = k.repeat_interleave(G, dim=1).transpose(0, 1)
    vr = v.repeat_interleave(G, dim=1).transpose(0, 1)
    a = attention(q.transpose(0, 1), kr, vr, N > 1)
    y = x + lin(a.transpose(0, 1).reshape(N, H * hd), W[p + "attn.o.weight"])
    f = rms(y, W[p + "norm_ffn.weight"])
    return y + lin(F.silu(lin(f, W[p + "ffn.gate.weight"])) * lin(f, W[p + "ffn.up.weight"]), W[p + "ffn.down.weight"])


def head(x):
    logits = lin(rms(x[-1:], W["dec.output_norm.weight"]), W["dec.token_embd.weight"])[0]
    return int(torch.nonzero(logits == logits.max())[-1])  # the last of equal maxima


def encode(m):
    x = torch_parakeet.encoder(W, blocks, m, False)
    return lin(x, W["enc.proj.weight"], W["enc.proj.bias"])


def prefill(rows, cache):
    E = W["dec.token_embd.weight"]
    R = rows.shape[0]
    x = torch.cat([E[ids[:prefix]], rows, E[ids[prefix + R:]]])
    pos = torch.arange(x.shape[0])
    for il in range(n_dec):
        x = layer(x, il, pos, cache)
    return head(x)


def steps(first, T, cache):
    E = W["dec.token_embd.weight"]
    out = [first]
    for p in range(T, T + n_steps - 1):
        x = E[out[-1]][None]
        pos = torch.tensor([p])
        for il in range(n_dec):
            x = layer(x, il, pos, cache)
        out.append(head(x))
    return out


fb = torch.rand(mel.shape[0], 257)
win = torch.hann_window(400, periodic=False)
for n in threads:
    print(blas_threads.pin(n), flush=True)
    best = [1e30] * 4
    out = []
    for r in range(repeat + 1):
        t0 = time.perf_counter()
        torch_parakeet.mel_features(audio, fb, win)
        t1 = time.perf_counter()
        rows = encode(mel)
        t2 = time.perf_counter()
        cache = [None] * n_dec
        first = prefill(rows, cache)
        t3 = time.perf_counter()
        out = steps(first, len(ids), cache)
        t4 = time.perf_counter()
        if r == 0:
            continue
        per = (t4 - t3) * 1e3 / max(1, n_steps - 1)
        best = [min(best[0], (t1 - t0) * 1e3), min(best[1], (t2 - t1) * 1e3), min(best[2], (t3 - t2) * 1e3),
                min(best[3], per)]
    print(f"row {n} mel_ms={best[0]:.1f} enc_ms={best[1]:.1f} prefill_ms={best[2]:.1f} step_ms={best[3]:.3f} "
          f"steps={n_steps - 1} ids={','.join(map(str, out))}", flush=True)
