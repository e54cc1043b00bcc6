"""Reference forward pass of the GigaAM encoder in PyTorch float64, over the
weights the fixture writer saved, compared with the engine's tensor dumps.

Written from the model's definition: two stride-2 convolutions over time
(padding (s - 1) / 2, ReLU after each), then conformer blocks: half-step
feed-forward, self-attention whose queries and keys are projected from the
normalised input after a rotary position embedding (each head's halves
rotated, base 5000) while values are projected from it unrotated, the
convolution module (pointwise, GLU, depthwise, layer norm, SiLU, pointwise),
the second half-step feed-forward and the output norm.

    encoder_ref.py <weights dir> <dump dir> <dump prefix> n_layers=.. n_heads=.. tol=..
"""
import json
import sys
from pathlib import Path

import numpy as np
import torch
import torch.nn.functional as F

torch.set_grad_enabled(False)
torch.set_default_dtype(torch.float64)


class Weights:
    def __init__(self, d):
        self.d = d

    def __call__(self, name):
        return torch.from_numpy(np.load(self.d / f"{name}.npy").astype(np.float64))


def lin(x, W, name):
    return x @ W(name + ".weight").T + W(name + ".bias")


def ln(x, W, name):
    return F.layer_norm(x, (x.shape[-1],), W(name + ".weight"), W(name + ".bias"), eps=1e-5)


def rotate(x, n_heads):
    """Rotary embedding of x [T, d], per head of e = d / n_heads dimensions:
    dimension i < e/2 pairs with i + e/2 and turns by pos * 5000^(-2i/e)."""
    T, d = x.shape
    e = d // n_heads
    xh = x.reshape(T, n_heads, e)
    half = e // 2
    inv = 5000.0 ** (-torch.arange(half, dtype=torch.float64) * 2.0 / e)
    ang = torch.arange(T, dtype=torch.float64)[:, None] * inv[None, :]  # [T, half]
    cos, sin = torch.cos(ang)[:, None, :], torch.sin(ang)[:, None, :]
    x1, x2 = xh[..., :half], xh[..., half:]
    out = torch.cat([x1 * cos - x2 * sin, x2 * cos + x1 * sin], dim=-1)
    return out.reshape(T, d)


def attention(W, p, a, n_heads):
    T, d = a.shape
    e = d // n_heads
    r = rotate(a, n_heads)
    q = lin(r, W, p + "attn.linear_q").reshape(T, n_heads, e).transpose(0, 1)
    k = lin(r, W, p + "attn.linear_k").reshape(T, n_heads, e).transpose(0, 1)
    v = lin(a, W, p + "attn.linear_v").reshape(T, n_heads, e).transpose(0, 1)
    s = torch.softmax(q @ k.transpose(1, 2) / np.sqrt(e), dim=-1)
    o = (s @ v).transpose(0, 1).reshape(T, d)
    return lin(o, W, p + "attn.linear_out")


def conv_module(W, p, x):
    d = x.shape[1]
    h = x.T[None]  # [1, d, T]
    h = F.conv1d(h, W(p + "conv.pointwise1.weight"), W(p + "conv.pointwise1.bias"))
    h = F.glu(h, dim=1)
    k = W(p + "conv.depthwise.weight").shape[-1]
    h = F.conv1d(h, W(p + "conv.depthwise.weight"), W(p + "conv.depthwise.bias"), padding=(k - 1) // 2, groups=d)
    h = ln(h[0].T, W, p + "conv.ln").T[None]
    h = F.silu(h)
    h = F.conv1d(h, W(p + "conv.pointwise2.weight"), W(p + "conv.pointwise2.bias"))
    return h[0].T


def ff(W, p, x, which):
    h = ln(x, W, p + "norm_" + which)
    h = lin(F.silu(lin(h, W, p + which + ".linear1")), W, p + which + ".linear2")
    return x + 0.5 * h


def encoder(W, mel, n_layers, n_heads):
    x = mel[None]  # [1, M, T]
    for i in (0, 2):
        w = W(f"enc.pre_encode.conv.{i}.weight")
        s = w.shape[-1]
        x = F.relu(F.conv1d(x, w, W(f"enc.pre_encode.conv.{i}.bias"), stride=2, padding=(s - 1) // 2))
    x = x[0].T  # [T', d]
    taps = {"enc.subsample.out": x}
    for i in range(n_layers):
        p = f"enc.blocks.{i}."
        r = ff(W, p, x, "ff1")
        r = r + attention(W, p, ln(r, W, p + "norm_attn"), n_heads)
        if i == 0:
            taps["enc.block.0.after_attn"] = r
        r = r + conv_module(W, p, ln(r, W, p + "norm_conv"))
        if i == 0:
            taps["enc.block.0.after_conv"] = r
        r = ff(W, p, r, "ff2")
        x = ln(r, W, p + "norm_out")
        if i in (0, n_layers // 2 - 1, n_layers - 1):
            taps[f"enc.block.{i}.out"] = x
    taps["rnnt.encoded"] = x
    taps["enc.out"] = x.T
    return taps


def main():
    wdir, ddir, prefix = Path(sys.argv[1]), Path(sys.argv[2]), sys.argv[3]
    a = dict(x.split("=", 1) for x in sys.argv[4:])
    W = Weights(wdir)
    mel = torch.from_numpy(np.load(wdir / "mel.npy").astype(np.float64))  # [M, T]
    taps = encoder(W, mel, int(a["n_layers"]), int(a["n_heads"]))
    tol = float(a["tol"])
    worst = 0.0
    for name, ref in taps.items():
        ref = ref.numpy()
        p = ddir / f"{prefix}{name}.f32"
        if not p.exists():
            print(f"FAIL: missing dump {p}")
            return 1
        got = np.fromfile(p, dtype="<f4").astype(np.float64)
        json.loads((ddir / f"{prefix}{name}.json").read_text())
        if got.size != ref.size:
            print(f"FAIL: {name}: {got.size} values, expected {ref.shape}")
            return 1
        err = float(np.max(np.abs(got.reshape(ref.shape) - ref)) / max(1.0, float(np.max(np.abs(ref)))))
        print(f"{name}: shape {list(ref.shape)} max rel err {err:.3g}")
        worst = max(worst, err)
    if worst > tol:
        print(f"FAIL: worst error {worst:.3g} > {tol}")
        return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
