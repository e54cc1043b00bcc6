"""Reference forward passes of the SAN-M block, its FSMN branch, the Shaw block
attention and the sinusoidal position table, in float64 PyTorch over the
weights the fixture writer saved.

Written from the layers' definitions, not from the ggml graphs: attention is
per-head softmax(q k^T / sqrt(d_head) + mask) v, the FSMN memory is torch's
grouped conv1d, Shaw positions are looked up per (query, key) pair with einsum.

    layers_ref.py <root>

<root>/manifest.txt holds one case a line: "<subdir> <kind> key=value ...".
Inputs and outputs are .npy files (numpy shape = ggml shape reversed); each
case writes <root>/<subdir>/expect.npy.
"""
import math
import sys
from pathlib import Path

import numpy as np
import torch
import torch.nn.functional as F

torch.set_grad_enabled(False)
torch.set_default_dtype(torch.float64)


def load(path):
    return torch.from_numpy(np.load(path).astype(np.float64))


def save(path, t):
    np.save(path, t.detach().numpy().astype(np.float32))


class Weights:
    def __init__(self, root):
        self.w = {p.stem: load(p) for p in root.glob("*.npy")}

    def __call__(self, name):
        return self.w.get(name)


def ints(s):
    return [int(v) for v in s.split(",")] if s else []


# ---- SAN-M -------------------------------------------------------------------------


def fsmn(v, kernel, mask):
    """v (T, d); kernel (d, 1, K); mask (T,) of 1 / 0 or None."""
    K = kernel.shape[-1]
    vm = v * mask[:, None] if mask is not None else v
    conv = F.conv1d(vm.T[None], kernel, padding=(K - 1) // 2, groups=v.shape[1])[0].T
    return conv + v  # the values as they came, not the masked ones


def sanm_attention(W, p, x, H, kernel):
    """x (T, d_in), already normalised."""
    qkv = x @ W(p + "qkv_w").T + W(p + "qkv_b")
    d = qkv.shape[1] // 3
    q, k, v = qkv[:, :d], qkv[:, d : 2 * d], qkv[:, 2 * d :]
    memory = fsmn(v, kernel, None)
    dh = d // H
    heads = []
    for h in range(H):
        sl = slice(h * dh, (h + 1) * dh)
        s = q[:, sl] @ k[:, sl].T / math.sqrt(dh)
        heads.append(torch.softmax(s, dim=-1) @ v[:, sl])
    out = torch.cat(heads, dim=1)
    return out @ W(p + "attn_out_w").T + W(p + "attn_out_b") + memory


def ln(x, w, b):
    return F.layer_norm(x, (x.shape[-1],), w, b, eps=1e-12)


def sanm_block(W, p, x, H, residual):
    kernel = W(p + "fsmn_w")
    a = sanm_attention(W, p, ln(x, W(p + "norm1_w"), W(p + "norm1_b")), H, kernel)
    y = x + a if residual else a
    h = torch.relu(ln(y, W(p + "norm2_w"), W(p + "norm2_b")) @ W(p + "fc1_w").T + W(p + "fc1_b"))
    return y + h @ W(p + "fc2_w").T + W(p + "fc2_b")


def case_sanm(W, d, a):
    x = load(d / "x.npy")  # (B, T, d_in)
    B, T, _ = x.shape
    lengths = ints(a.get("lengths", "")) or [T] * B
    p = a["block"] + "."
    out = None
    for b in range(B):
        # each utterance alone, on its own frames
        y = sanm_block(W, p, x[b, : lengths[b]], int(a["n_heads"]), a["block"] == "res")
        if out is None:
            out = torch.zeros(B, T, y.shape[1])
        out[b, : lengths[b]] = y
    save(d / "expect.npy", out)


def case_fsmn(W, d, a):
    v = load(d / "v.npy")  # (B, T, d)
    B, T, _ = v.shape
    lengths = ints(a["lengths"])
    out = torch.stack([fsmn(v[b], W(a["kernel"]), (torch.arange(T) < lengths[b]).double()) for b in range(B)])
    save(d / "expect.npy", out)


# ---- Shaw block attention ------------------------------------------------------------


def case_shaw(W, d, a):
    x = load(d / "x.npy")  # (B, T, D)
    dist = load(d / "dist.npy").long().reshape(-1)  # query * C + key
    mask = load(d / "mask.npy")  # (B * nb, 1, C, C): [block][query][key]
    H, hd, C, nb = int(a["n_heads"]), int(a["head_dim"]), int(a["C"]), int(a["n_blocks"])
    eps = float(a["eps"])
    B, T, D = x.shape
    Tp = C * nb
    inner = H * hd
    nb_, ob_ = W("shaw.norm_b"), W("shaw.out_b")
    if a.get("bias", "1") == "0":
        nb_, ob_ = None, None
    h = F.layer_norm(x, (D,), W("shaw.norm_w"), nb_, eps=eps)
    h = torch.cat([h, torch.zeros(B, Tp - T, D)], dim=1)
    q = h @ W("shaw.q_w").T
    kv = h @ W("shaw.kv_w").T
    k, v = kv[..., :inner], kv[..., inner:]
    blk = lambda t: t.reshape(B, nb, C, H, hd)
    q, k, v = blk(q), blk(k), blk(v)
    R = W("shaw.rel_pos_emb")[dist].reshape(C, C, hd)  # [query][key]
    s = torch.einsum("bnqhd,bnkhd->bnhqk", q, k) + torch.einsum("bnqhd,qkd->bnhqk", q, R)
    s = s / math.sqrt(hd) + mask.reshape(B, nb, 1, C, C)
    dead = torch.isinf(s).all(dim=-1, keepdim=True)
    p = torch.softmax(s, dim=-1)
    p = torch.where(dead, torch.zeros_like(p), p)  # a query that sees no key attends to nothing
    out = torch.einsum("bnhqk,bnkhd->bnqhd", p, v).reshape(B, Tp, inner)[:, :T]
    out = out @ W("shaw.out_w").T
    if ob_ is not None:
        out = out + ob_
    save(d / "expect.npy", out)


# ---- sinusoidal position table ---------------------------------------------------------


def case_pe(W, d, a):
    dm, T = int(a["d"]), int(a["T"])
    half = dm // 2
    inv = np.exp(np.arange(half, dtype=np.float64) * (-math.log(10000.0) / (half - 1)))
    ang = np.arange(1, T + 1, dtype=np.float64)[:, None] * inv[None, :]
    out = np.zeros((T, dm))
    out[:, :half] = np.sin(ang)
    out[:, half : 2 * half] = np.cos(ang)
    np.save(d / "expect.npy", out.astype(np.float32))


def main():
    root = Path(sys.argv[1])
    W = Weights(root)
    kinds = {"sanm": case_sanm, "fsmn": case_fsmn, "shaw": case_shaw, "pe": case_pe}
    for line in (root / "manifest.txt").read_text().splitlines():
        if not line.strip():
            continue
        sub, kind, *kv = line.split()
        kinds[kind](W, root / sub, dict(item.split("=", 1) for item in kv))


if __name__ == "__main__":
    main()
