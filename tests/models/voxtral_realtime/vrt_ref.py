"""Reference forward pass of the Voxtral Realtime network in plain PyTorch
(float64), over the weights the fixture writer saved (<name>.npy, numpy shape
= ggml shape reversed), written from the model's definition:

- embedder: two causal 1-D convolutions over the mel frames (2 and 1 zero
  frames on the left, kernel 3, the second of stride 2), erf GELU after each;
- encoder blocks: RMSNorm, Q (with bias), K (none), V (with bias), NeoX
  rotary positions, attention under a causal sliding window of W frames,
  output projection (with bias), RMSNorm, SiLU-gated FFN with a down bias;
- projector: final RMSNorm, ds consecutive frames joined (a partial group
  dropped), linear, erf GELU, linear;
- delay conditioning: t = [cos(delay f), sin(delay f)], per layer
  (1 + ada2 GELU(ada1 t)) times the FFN norm weight;
- decoder: token embedding plus the audio row, RMSNorm, Q/K/V without bias,
  NeoX rotary positions, grouped-query causal attention, output projection,
  RMSNorm with the conditioned weight, SiLU-gated FFN, final RMSNorm and the
  tied head.
"""
import math
import sys
from pathlib import Path

import numpy as np
import torch
import torch.nn.functional as F

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "support"))
from tap_ref import compare_taps  # noqa: E402  (the shared dump comparison)

torch.set_grad_enabled(False)
torch.set_default_dtype(torch.float64)


class Weights:
    def __init__(self, d):
        self.d = Path(d)
        self.cache = {}

    def __call__(self, name):
        if name not in self.cache:
            self.cache[name] = torch.from_numpy(np.load(self.d / f"{name}.npy").astype(np.float64))
        return self.cache[name]


def rms(x, w, eps):
    return x / torch.sqrt((x * x).mean(-1, keepdim=True) + eps) * w


def lin(x, w, b=None):
    y = x @ w.T
    return y + b if b is not None else y


def rope(x, pos, theta):
    # x [T, heads, hd]: pairs (i, i + hd/2) rotate by pos * theta^(-2i/hd).
    hd = x.shape[-1]
    half = hd // 2
    inv = theta ** (-torch.arange(half, dtype=torch.float64) * 2.0 / hd)
    ang = pos[:, None].double() * inv[None, :]
    c, s = torch.cos(ang)[:, None, :], torch.sin(ang)[:, None, :]
    x1, x2 = x[..., :half], x[..., half:]
    return torch.cat([x1 * c - x2 * s, x2 * c + x1 * s], dim=-1)


def attention(q, k, v, mask):
    # q [Tq, H, hd], k and v [Tk, Hkv, hd], mask [Tq, Tk] additive.
    H, Hkv, hd = q.shape[1], k.shape[1], q.shape[2]
    G = H // Hkv
    k = k.repeat_interleave(G, dim=1)
    v = v.repeat_interleave(G, dim=1)
    s = torch.einsum("qhd,khd->hqk", q, k) / math.sqrt(hd) + mask[None]
    p = torch.softmax(s, dim=-1)
    return torch.einsum("hqk,khd->qhd", p, v).reshape(q.shape[0], H * hd)


def window_mask(T, W):
    i = torch.arange(T)[:, None]
    j = torch.arange(T)[None, :]
    ok = (i - j >= 0) & (i - j < W)
    m = torch.full((T, T), -math.inf)
    m[ok] = 0.0
    return m


def embedder(W, mel):
    # mel [n, M] frames first -> [T_emb, d]
    x = mel.T[None]
    x = F.gelu(F.conv1d(F.pad(x, (2, 0)), W("enc.conv.0.weight"), W("enc.conv.0.bias")))
    x = F.gelu(F.conv1d(F.pad(x, (1, 0)), W("enc.conv.1.weight"), W("enc.conv.1.bias"), stride=2))
    return x[0].T


def encoder(W, mel, hp, taps=None):
    """hp: n_layers n_heads head_dim window ds eps theta"""
    x = embedder(W, mel)
    if taps is not None:
        taps["enc.embedder.out"] = x
    T = x.shape[0]
    H, hd, eps = hp["n_heads"], hp["head_dim"], hp["eps"]
    pos = torch.arange(T)
    mask = window_mask(T, hp["window"])
    for i in range(hp["n_layers"]):
        p = f"enc.blocks.{i}."
        a = rms(x, W(p + "norm_attn.weight"), eps)
        q = lin(a, W(p + "attn.q.weight"), W(p + "attn.q.bias")).reshape(T, H, hd)
        k = lin(a, W(p + "attn.k.weight")).reshape(T, H, hd)
        v = lin(a, W(p + "attn.v.weight"), W(p + "attn.v.bias")).reshape(T, H, hd)
        q, k = rope(q, pos, hp["theta"]), rope(k, pos, hp["theta"])
        x = x + lin(attention(q, k, v, mask), W(p + "attn.out.weight"), W(p + "attn.out.bias"))
        f = rms(x, W(p + "norm_ffn.weight"), eps)
        g = F.silu(lin(f, W(p + "ffn.gate.weight"))) * lin(f, W(p + "ffn.up.weight"))
        x = x + lin(g, W(p + "ffn.down.weight"), W(p + "ffn.down.bias"))
        if taps is not None:
            taps[f"enc.block.{i}.out"] = x
    y = rms(x, W("enc.final_norm.weight"), eps)
    if taps is not None:
        taps["enc.out"] = y
    ds = hp["ds"]
    n = T // ds
    y = y[: n * ds].reshape(n, ds * y.shape[1])
    out = lin(F.gelu(lin(y, W("proj.linear_1.weight"))), W("proj.linear_2.weight"))
    if taps is not None:
        taps["proj.out"] = out
    return out


def ada_scales(W, delay, n_layers):
    inv = W("dec.time_embed.inv_freq")
    h = W("dec.output_norm.weight").shape[0]
    half = inv.shape[0]
    t = torch.zeros(h)
    t[:half] = torch.cos(delay * inv)
    t[half : 2 * half] = torch.sin(delay * inv)
    rows = []
    for l in range(n_layers):
        p = f"dec.blocks.{l}."
        s = lin(F.gelu(lin(t, W(p + "ada.linear_1.weight"))), W(p + "ada.linear_2.weight"))
        rows.append((1.0 + s) * W(p + "norm_ffn.weight"))
    return torch.stack(rows), t


def decoder(W, ids, audio, hp, delay, taps=None):
    """All-row logits [T, V]. hp: n_layers n_heads n_kv_heads head_dim eps theta"""
    E = W("dec.token_embd.weight")
    scales, _ = ada_scales(W, delay, hp["n_layers"])
    T = len(ids)
    x = E[torch.tensor(ids)]
    if taps is not None:
        taps["dec.token_emb"] = x
    x = x + audio
    if taps is not None:
        taps["dec.audio_injected"] = x
    H, Hkv, hd, eps = hp["n_heads"], hp["n_kv_heads"], hp["head_dim"], hp["eps"]
    pos = torch.arange(T)
    mask = window_mask(T, T + 1)
    L = hp["n_layers"]
    for l in range(L):
        p = f"dec.blocks.{l}."
        a = rms(x, W(p + "norm_attn.weight"), eps)
        q = lin(a, W(p + "attn.q.weight")).reshape(T, H, hd)
        k = lin(a, W(p + "attn.k.weight")).reshape(T, Hkv, hd)
        v = lin(a, W(p + "attn.v.weight")).reshape(T, Hkv, hd)
        q, k = rope(q, pos, hp["theta"]), rope(k, pos, hp["theta"])
        x = x + lin(attention(q, k, v, mask), W(p + "attn.o.weight"))
        f = rms(x, scales[l], eps)
        g = F.silu(lin(f, W(p + "ffn.gate.weight"))) * lin(f, W(p + "ffn.up.weight"))
        x = x + lin(g, W(p + "ffn.down.weight"))
        if taps is not None and l in (0, L // 2, L - 1):
            taps[f"dec.block.{l}.out"] = x
    y = rms(x, W("dec.output_norm.weight"), eps)
    if taps is not None:
        taps["dec.out_before_head"] = y
    return y @ E.T


def compare(taps, ddir, prefix, tol):
    return compare_taps(ddir, prefix, taps, tol)


def parse(line):
    parts = line.split()
    args = {}
    for p in parts[3:]:
        k, v = p.split("=", 1)
        try:
            args[k] = int(v)
        except ValueError:
            args[k] = float(v)
    return Path(parts[0]), Path(parts[1]), parts[2], args
