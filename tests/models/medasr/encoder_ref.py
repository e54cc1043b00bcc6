"""Reference forward pass of the MedASR encoder in float64 PyTorch over the
weights the fixture writer saved, compared with the engine's tensor dumps.

Written from the model's definition: dense and ReLU, two unpadded stride-2
convolutions, dense; conformer blocks whose feed-forward and convolution
residuals are weighted, bias-free layer norms, rotary embedding (rotate-half
form) on queries and keys, plain soft-max attention, a convolution module
with the unfused batch norm; output norm and CTC projection.

    encoder_ref.py <weights dir> <dump dir> <dump prefix> key=value ...

keys: n_layers n_heads kernel eps ff_w0 ff_w1 conv_w0 conv_w1 rope_theta tol
Exit status 0 when every dump agrees with the reference.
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


def lin(x, w):
    return x @ w.T


def rope(x, theta):
    """x [T, n, e]: each head's pairs (i, i + e/2) rotated by pos * theta^(-2i/e)."""
    T, _, e = x.shape
    half = e // 2
    inv = theta ** (-torch.arange(half, dtype=torch.float64) * 2.0 / e)
    ang = torch.arange(T, dtype=torch.float64)[:, None] * inv[None, :]
    cos, sin = torch.cos(ang)[:, None, :], torch.sin(ang)[:, None, :]
    x1, x2 = x[..., :half], x[..., half:]
    return torch.cat([x1 * cos - x2 * sin, x2 * cos + x1 * sin], dim=-1)


def forward(W, mel, a):
    eps = float(a["eps"])
    H = int(a["n_heads"])
    k = int(a["kernel"])
    w0, w1 = float(a["ff_w0"]), float(a["ff_w1"])
    c0, c1 = float(a["conv_w0"]), float(a["conv_w1"])
    theta = float(a["rope_theta"])

    def norm(x, w):
        return F.layer_norm(x, (x.shape[-1],), w, None, eps=eps)

    taps = {}
    s = "enc.subsampling."
    x = F.relu(lin(mel, W(s + "dense_0.weight")) + W(s + "dense_0.bias"))  # [T, h]
    x = x.T[None]
    x = F.relu(F.conv1d(x, W(s + "conv_0.weight"), W(s + "conv_0.bias"), stride=2))
    x = F.relu(F.conv1d(x, W(s + "conv_1.weight"), W(s + "conv_1.bias"), stride=2))
    x = lin(x[0].T, W(s + "dense_1.weight")) + W(s + "dense_1.bias")  # [T2, h]
    taps["enc.subsampling.out"] = x
    T, h = x.shape
    e = h // H

    def ff(x, b, n):
        f = lin(F.silu(lin(norm(x, W(b + f"norm_{n}.weight")), W(b + f"{n}_up.weight"))), W(b + f"{n}_down.weight"))
        return w0 * x + w1 * f

    for i in range(int(a["n_layers"])):
        b = f"enc.blocks.{i}."
        x1 = ff(x, b, "ff1")
        t = norm(x1, W(b + "norm_attn.weight"))
        q = rope(lin(t, W(b + "attn_q.weight")).reshape(T, H, e), theta)
        kk = rope(lin(t, W(b + "attn_k.weight")).reshape(T, H, e), theta)
        v = lin(t, W(b + "attn_v.weight")).reshape(T, H, e)
        sc = torch.einsum("qhd,khd->hqk", q, kk) / np.sqrt(e)
        o = torch.einsum("hqk,khd->qhd", torch.softmax(sc, dim=-1), v).reshape(T, h)
        x2 = x1 + lin(o, W(b + "attn_o.weight"))

        c = norm(x2, W(b + "norm_conv.weight")).T[None]  # [1, h, T]
        c = F.glu(F.conv1d(c, W(b + "conv_pointwise1.weight")), dim=1)
        L = (k - 1) // 2
        c = F.conv1d(F.pad(c, (L, k - 1 - L)), W(b + "conv_depthwise.weight"), groups=h)
        bn = b + "conv_bn."
        c = (c - W(bn + "running_mean")[None, :, None]) / torch.sqrt(W(bn + "running_var")[None, :, None] + 1e-5)
        c = c * W(bn + "weight")[None, :, None] + W(bn + "bias")[None, :, None]
        c = F.conv1d(F.silu(c), W(b + "conv_pointwise2.weight"))[0].T
        x3 = c0 * x2 + c1 * c
        x4 = ff(x3, b, "ff2")
        x = norm(x4, W(b + "norm_post.weight"))
        taps[f"enc.block.{i}.out"] = x
        if i == 0:
            taps.update({"enc.block.0.post_ff1": x1, "enc.block.0.post_attn": x2, "enc.block.0.post_conv": x3,
                         "enc.block.0.post_ff2": x4})
    z = norm(x, W("enc.out_norm.weight"))
    taps["enc.out_norm.out"] = z
    logits = lin(z, W("ctc.proj.weight")[:, :, 0]) + W("ctc.proj.bias")  # [T2, V]
    taps["enc.ctc_logits"] = logits.T
    taps["dec.enc_out"] = z
    return taps


def read_dump(d, name):
    p = d / f"{name}.f32"
    if not p.exists():
        raise SystemExit(f"missing dump {p}")
    meta = json.loads((d / f"{name}.json").read_text())
    data = np.fromfile(p, dtype="<f4").astype(np.float64)
    return data.reshape(meta["shape"])


def main():
    wdir, ddir, prefix = Path(sys.argv[1]), Path(sys.argv[2]), sys.argv[3]
    a = dict(s.split("=", 1) for s in sys.argv[4:])
    tol = float(a.get("tol", "1e-4"))
    W = Weights(wdir)
    M = np.load(wdir / "enc.subsampling.dense_0.weight.npy").shape[1]
    mel = torch.from_numpy(read_dump(ddir, prefix + "mel.in").reshape(-1, M))  # [T, M] of the one item
    expected = forward(W, mel, a)
    worst = 0.0
    for name, ref in expected.items():
        ref = ref.numpy()
        got = read_dump(ddir, prefix + name)
        # Dumps leave out leading extents of 1 (the batch of a single run).
        if got.size == ref.size:
            got = got.reshape(ref.shape)
        else:
            print(f"FAIL: {name}: shape {got.shape}, expected {ref.shape}")
            return 1
        err = float(np.max(np.abs(got - ref)) / max(1.0, float(np.max(np.abs(ref)))))
        print(f"{name}: shape {list(ref.shape)} max rel err {err:.3g}")
        worst = max(worst, err)
    if worst > tol:
        print(f"FAIL: worst error {worst:.3g} > {tol}")
        return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
