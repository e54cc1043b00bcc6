"""Plain PyTorch Qwen3-ASR over the benchmark's weights, in float32: the
chunked convolution stem and transformer encoder, the chat prompt with the
audio rows in place of its placeholders, and greedy decoding with a KV cache
for a fixed number of tokens, timed per thread count.

    torch_qwen3_asr.py <dir> threads=1,8 repeat=2 n_window=50 enc_heads=16 heads=16 kv_heads=8 prefix=9 steps=256

The features (mel.npy) and prompt ids (ids.npy) are the engine's; the mel
stage is timed as an STFT, power and filterbank product of the same size.
Per thread count prints the pinning line, then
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

torch.set_grad_enabled(False)

root = Path(sys.argv[1])
opts = dict(a.split("=", 1) for a in sys.argv[2:])
threads = [int(t) for t in opts.get("threads", "1,8").split(",")]
repeat = int(opts.get("repeat", "2"))
n_window = int(opts["n_window"])
enc_heads = int(opts["enc_heads"])
H, Hkv = int(opts["heads"]), int(opts["kv_heads"])
prefix = int(opts["prefix"])
n_steps = int(opts["steps"])
W = {p.stem: torch.from_numpy(np.load(p).astype(np.float32)) for p in root.glob("*.npy")}
mel = W.pop("mel")
ids = W.pop("ids").to(torch.int64)
audio = W.pop("audio")
n_dec = sum(1 for k in W if k.startswith("dec.blocks.") and k.endswith(".attn.q.weight"))
n_enc = sum(1 for k in W if k.startswith("enc.blocks.") and k.endswith(".attn.q.weight"))
hd = W["dec.blocks.0.attn.q_norm.weight"].shape[0]
EPS, THETA = 1e-6, 1e6


def aftercnn(x):
    for _ in range(3):
        x = (x - 1) // 2 + 1
    return x


def lin(x, w, b=None):
    return F.linear(x, w, b)


def attention(q, k, v, causal):
    """q [H, n, d], k and v [H, m, d]; causal aligns the last query with the last key."""
    s = torch.matmul(q, k.transpose(1, 2)) / math.sqrt(q.shape[-1])
    if causal:
        n, m = q.shape[1], k.shape[1]
        s = s.masked_fill(torch.ones(n, m, dtype=torch.bool).triu(m - n + 1), float("-inf"))
    return torch.matmul(torch.softmax(s, dim=-1), v)


def encode(m):
    M, T = m.shape
    cw = 2 * n_window
    n = -(-T // cw)
    padded = torch.zeros(M, n * cw)
    padded[:, :T] = m
    x = padded.reshape(M, n, cw).permute(1, 0, 2)[:, None]
    for i in range(3):
        x = F.gelu(F.conv2d(x, W[f"enc.conv.{i}.weight"], W[f"enc.conv.{i}.bias"], stride=2, padding=1))
    N, C, Mp, t = x.shape
    x = lin(x.permute(0, 3, 1, 2).reshape(N, t, C * Mp), W["enc.conv_out.weight"])
    D = x.shape[-1]
    half = D // 2
    inv = torch.exp(-math.log(10000.0) / (half - 1) * torch.arange(half, dtype=torch.float32))
    ang = torch.arange(t, dtype=torch.float32)[:, None] * inv[None, :]
    x = (x + torch.cat([torch.sin(ang), torch.cos(ang)], 1)[None]).reshape(N * t, D)
    R = (n - 1) * t + aftercnn(T - (n - 1) * cw)
    x = x[:R]
    dh = D // enc_heads
    for i in range(n_enc):
        p = f"enc.blocks.{i}."
        h = F.layer_norm(x, (D,), W[p + "norm_attn.weight"], W[p + "norm_attn.bias"], 1e-5)
        q, k, v = (lin(h, W[p + f"attn.{s}.weight"], W[p + f"attn.{s}.bias"]).view(R, enc_heads, dh).transpose(0, 1)
                   for s in ("q", "k", "v"))
        a = attention(q, k, v, False)
        x = x + lin(a.transpose(0, 1).reshape(R, D), W[p + "attn.out.weight"], W[p + "attn.out.bias"])
        h = F.layer_norm(x, (D,), W[p + "norm_ffn.weight"], W[p + "norm_ffn.bias"], 1e-5)
        x = x + lin(F.gelu(lin(h, W[p + "ffn.fc1.weight"], W[p + "ffn.fc1.bias"])), W[p + "ffn.fc2.weight"],
                    W[p + "ffn.fc2.bias"])
    x = F.layer_norm(x, (D,), W["enc.ln_post.weight"], W["enc.ln_post.bias"], 1e-5)
    return lin(F.gelu(lin(x, W["enc.proj1.weight"], W["enc.proj1.bias"])), W["enc.proj2.weight"], W["enc.proj2.bias"])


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
    logits = lin(rms(x, W["dec.output_norm.weight"]), W["dec.token_embd.weight"])[-1]
    return int(torch.nonzero(logits == logits.max())[-1])  # the last of equal maxima


def prefill(enc, cache):
    E = W["dec.token_embd.weight"]
    R = enc.shape[0]
    x = torch.cat([E[ids[:prefix]], enc, E[ids[prefix + R:]]])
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


fb = torch.rand(mel.shape[0], 201)
win = torch.hann_window(400)
for n in threads:
    print(blas_threads.pin(n), flush=True)
    best = [1e30] * 4
    out = []
    for r in range(repeat + 1):
        t0 = time.perf_counter()
        spec = torch.stft(audio, 400, 160, window=win, center=True, pad_mode="reflect", return_complex=True)
        _ = torch.log10(torch.clamp(fb @ spec.abs() ** 2, min=1e-10))
        t1 = time.perf_counter()
        enc = encode(mel)
        t2 = time.perf_counter()
        cache = [None] * n_dec
        first = prefill(enc, cache)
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
