"""Plain PyTorch Voxtral over the benchmark's weights, in float32: the
encoder and projector per 30-second chunk, the instruction prompt with the
audio rows in place of its placeholders, and greedy decoding with a KV cache
for a fixed number of tokens, timed per thread count.

    torch_voxtral.py <dir> <tag> threads=1,8 repeat=2 enc_heads=20 heads=32 kv_heads=8 k=4 steps=448

The features (<tag>.mel.npy, mel-major) and prompt ids (<tag>.ids.npy) are
the engine's; the mel stage is timed as an STFT, power and filterbank product
of the same size over <tag>.audio.npy. Per thread count prints the pinning
line, then "row <threads> mel_ms=.. enc_ms=.. prefill_ms=.. step_ms=.. steps=.. ids=a,b,...".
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
tag = sys.argv[2]
opts = dict(a.split("=", 1) for a in sys.argv[3:])
threads = [int(t) for t in opts.get("threads", "1,8").split(",")]
repeat = int(opts.get("repeat", "2"))
enc_heads = int(opts["enc_heads"])
H, Hkv = int(opts["heads"]), int(opts["kv_heads"])
K = int(opts["k"])
n_steps = int(opts["steps"])
W = {p.stem: torch.from_numpy(np.load(p).astype(np.float32)) for p in root.glob("*.npy") if not p.stem.startswith("clip")}
mel = torch.from_numpy(np.load(root / f"clip{tag}.mel.npy").astype(np.float32))
ids = torch.from_numpy(np.load(root / f"clip{tag}.ids.npy").astype(np.int64))
audio = torch.from_numpy(np.load(root / f"clip{tag}.audio.npy").astype(np.float32))
n_dec = sum(1 for k in W if k.startswith("dec.blocks.") and k.endswith(".attn.q.weight"))
n_enc = sum(1 for k in W if k.startswith("enc.blocks.") and k.endswith(".attn.q.weight"))
hd = W["dec.blocks.0.attn.q.weight"].shape[0] // H
P = W["enc.pos_emb.weight"].shape[0]
EPS, THETA = 1e-5, 1e8


def lin(x, w, b=None):
    return F.linear(x, w, b)


def attention(q, k, v, causal):
    """q [H, n, d], k and v [H, m, d]; causal aligns the last query with the last key."""
    s = torch.matmul(q, k.transpose(1, 2)) / math.sqrt(q.shape[-1])
    if causal:
        n, m = q.shape[1], k.shape[1]
        s = s.masked_fill(torch.ones(n, m, dtype=torch.bool).triu(m - n + 1), float("-inf"))
    return torch.matmul(torch.softmax(s, dim=-1), v)


def encode_chunk(m):
    """m [M, 2P] -> [P / K, hidden]."""
    x = F.gelu(F.conv1d(m[None], W["enc.conv.0.weight"], W["enc.conv.0.bias"], padding=1))
    x = F.gelu(F.conv1d(x, W["enc.conv.1.weight"], W["enc.conv.1.bias"], stride=2, padding=1))
    x = x[0].T + W["enc.pos_emb.weight"]
    S, D = x.shape
    dh = D // enc_heads
    for i in range(n_enc):
        p = f"enc.blocks.{i}."
        h = F.layer_norm(x, (D,), W[p + "norm_attn.weight"], W[p + "norm_attn.bias"], 1e-5)
        q = lin(h, W[p + "attn.q.weight"], W[p + "attn.q.bias"]).view(S, enc_heads, dh).transpose(0, 1)
        k = lin(h, W[p + "attn.k.weight"]).view(S, enc_heads, dh).transpose(0, 1)
        v = lin(h, W[p + "attn.v.weight"], W[p + "attn.v.bias"]).view(S, enc_heads, dh).transpose(0, 1)
        a = attention(q, k, v, False)
        x = x + lin(a.transpose(0, 1).reshape(S, D), W[p + "attn.out.weight"], W[p + "attn.out.bias"])
        h = F.layer_norm(x, (D,), W[p + "norm_ffn.weight"], W[p + "norm_ffn.bias"], 1e-5)
        x = x + lin(F.gelu(lin(h, W[p + "ffn.fc1.weight"], W[p + "ffn.fc1.bias"])), W[p + "ffn.fc2.weight"],
                    W[p + "ffn.fc2.bias"])
    x = F.layer_norm(x, (D,), W["enc.ln_post.weight"], W["enc.ln_post.bias"], 1e-5).reshape(S // K, K * D)
    return lin(F.gelu(lin(x, W["proj.linear_1.weight"])), W["proj.linear_2.weight"])


def encode(m):
    F_ = 2 * P
    n = m.shape[1] // F_
    return torch.cat([encode_chunk(m[:, c * F_:(c + 1) * F_]) for c in range(n)])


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
    q = rope(lin(h, W[p + "attn.q.weight"]).view(N, H, hd), pos)
    k = rope(lin(h, W[p + "attn.k.weight"]).view(N, Hkv, hd), pos)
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
    logits = lin(rms(x[-1:], W["dec.output_norm.weight"]), W["dec.output.weight"])[0]
    return int(torch.nonzero(logits == logits.max())[-1])  # the last of equal maxima


def prefill(enc, cache):
    E = W["dec.token_embd.weight"]
    R = enc.shape[0]
    x = torch.cat([E[ids[:3]], enc, E[ids[3 + R:]]])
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
