"""Reference forward pass of the decoder-only language-model layer, in plain
PyTorch float64 over the weights the fixture writer saved.

Written from the layer's definition, not from the ggml graph: every sequence
runs alone over all its tokens with full causal attention; query head i reads
key/value head i // (n_head / n_head_kv); RoPE rotates the two halves of each
head (NeoX pairing); gate and up are read as the two separate projections.

    causal_lm_ref.py <dir> n_layer=2 n_head=4 n_head_kv=2 head_dim=8 eps=1e-6 theta=10000 n_seq=3

For every weight folder <dir>/<wt>/ (f32, f16, q8), every q/k-norm switch and every
ffn-scale switch, and every sequence <dir>/x_seq<b>.npy [N, hidden], writes
<dir>/out/<wt>_q<0|1>s<0|1>_seq<b>_y.npy (last layer's output [N, hidden]) and
..._k<il>.npy / ..._v<il>.npy (rotated keys and values [N, n_head_kv * head_dim]).
"""
import sys
from pathlib import Path

import numpy as np
import torch
import torch.nn.functional as F

torch.set_grad_enabled(False)
torch.set_default_dtype(torch.float64)


def load(p):
    return torch.from_numpy(np.load(p).astype(np.float64))


def save(p, t):
    np.save(p, t.detach().numpy().astype(np.float32))


def rms(x, w, eps):
    return x / torch.sqrt((x * x).mean(-1, keepdim=True) + eps) * w


def rope_neox(x, pos, theta):
    """x [N, heads, hd]; dimension i pairs with i + hd/2."""
    hd = x.shape[-1]
    half = hd // 2
    inv = theta ** (-2.0 * torch.arange(half, dtype=torch.float64) / hd)
    ang = pos[:, None].to(torch.float64) * inv[None, :]
    c = torch.cos(ang)[:, None, :]
    s = torch.sin(ang)[:, None, :]
    x1, x2 = x[..., :half], x[..., half:]
    return torch.cat([x1 * c - x2 * s, x2 * c + x1 * s], dim=-1)


def layer(x, W, il, a, qk, sc):
    g = lambda n: W[f"blk.{il}.{n}"]
    N = x.shape[0]
    H, Hkv, hd, eps = a["n_head"], a["n_head_kv"], a["head_dim"], a["eps"]
    G = H // Hkv
    h = rms(x, g("attn_norm"), eps)
    q = (h @ g("wq").T).reshape(N, H, hd)
    k = (h @ g("wk").T).reshape(N, Hkv, hd)
    v = (h @ g("wv").T).reshape(N, Hkv, hd)
    if qk:
        q = rms(q, g("q_norm"), eps)
        k = rms(k, g("k_norm"), eps)
    pos = torch.arange(N)
    q = rope_neox(q, pos, a["theta"])
    k = rope_neox(k, pos, a["theta"])
    kr = k.repeat_interleave(G, dim=1)  # head i -> kv head i // G
    vr = v.repeat_interleave(G, dim=1)
    scores = torch.einsum("thd,shd->hts", q, kr) / hd ** 0.5
    causal = torch.triu(torch.ones(N, N, dtype=torch.bool), diagonal=1)
    scores = scores.masked_fill(causal, float("-inf"))
    p = torch.softmax(scores, dim=-1)
    o = torch.einsum("hts,shd->thd", p, vr).reshape(N, H * hd)
    y = x + o @ g("wo").T
    f = rms(y, g("ffn_norm"), eps)
    if sc:
        f = f * g("ffn_scale")
    s = F.silu(f @ g("gate").T) * (f @ g("up").T)
    return y + s @ g("down").T, k.reshape(N, Hkv * hd), v.reshape(N, Hkv * hd)


def main():
    d = Path(sys.argv[1])
    a = {}
    for kv in sys.argv[2:]:
        key, val = kv.split("=", 1)
        a[key] = float(val) if key in ("eps", "theta") else int(val)
    out = d / "out"
    out.mkdir(exist_ok=True)
    for wt in ("f32", "f16", "q8"):
        W = {p.stem: load(p) for p in (d / wt).glob("blk.*.npy")}
        for qk in (0, 1):
            for sc in (0, 1):
                for b in range(a["n_seq"]):
                    x = load(d / f"x_seq{b}.npy")
                    stem = f"{wt}_q{qk}s{sc}_seq{b}"
                    for il in range(a["n_layer"]):
                        x, k, v = layer(x, W, il, a, qk, sc)
                        save(out / f"{stem}_k{il}.npy", k)
                        save(out / f"{stem}_v{il}.npy", v)
                    save(out / f"{stem}_y.npy", x)
    print("ok")


if __name__ == "__main__":
    main()
