"""Reference forward pass of the Parakeet encoder in plain PyTorch, over the
weights the fixture writer saved, compared with the engine's tensor dumps.

Written from the model's definition: the 8x convolutional subsampling, the
optional sqrt(d) scaling, FastConformer blocks with relative-position attention
whose score for query i and key j uses the sinusoid of the distance i - j
directly (no table layout, no shift), the unfused batch norm, and the
language-prompt MLP.

    encoder_ref.py <weights dir> <dump dir> <dump prefix> key=value ...

keys: d_model n_heads kernel n_layers xscaling style (regular|chunked_limited)
att_left att_right conv_left conv_right conv_ln use_prompt prompt_id tol
Exit status 0 when every dump agrees with the reference.
"""
import json
import math
import sys
from pathlib import Path

import numpy as np
import torch
import torch.nn.functional as F

torch.set_grad_enabled(False)
torch.set_default_dtype(torch.float64)


def args_of(argv):
    return dict(a.split("=", 1) for a in argv)


class Weights:
    def __init__(self, d):
        self.d = d

    def __call__(self, name):
        return torch.from_numpy(np.load(self.d / f"{name}.npy").astype(np.float64))

    def opt(self, name):
        p = self.d / f"{name}.npy"
        return torch.from_numpy(np.load(p).astype(np.float64)) if p.exists() else None


def lin(x, w, b=None):
    y = x @ w.T
    return y + b if b is not None else y


def ln(x, w, b):
    return F.layer_norm(x, (x.shape[-1],), w, b, eps=1e-5)


def sinusoid(r, d):
    """Positional encoding of relative distances r (1-D tensor) -> [len(r), d]."""
    out = torch.zeros(len(r), d)
    k = torch.arange(d // 2, dtype=torch.float64)
    omega = torch.exp(2 * k * (-math.log(10000.0) / d))
    ang = r[:, None] * omega[None, :]
    out[:, 0 : 2 * (d // 2) : 2] = torch.sin(ang)
    out[:, 1 : 2 * (d // 2) : 2] = torch.cos(ang)
    return out


def pre_encode(W, mel, causal):
    # mel [n_mels, T] -> image [1, 1, time, freq]
    x = mel.T[None, None]

    def stage(x, conv):
        if causal:
            return conv(F.pad(x, (2, 1, 2, 1)), 0)
        return conv(x, 1)

    p = "enc.pre_encode."
    C = W(p + "conv.0.bias").shape[0]
    x = stage(x, lambda t, pad: F.conv2d(t, W(p + "conv.0.weight"), W(p + "conv.0.bias"), stride=2, padding=pad))
    x = F.relu(x)
    for dw, pw in ((2, 3), (5, 6)):
        x = stage(x, lambda t, pad: F.conv2d(t, W(p + f"conv.{dw}.weight"), W(p + f"conv.{dw}.bias"), stride=2,
                                             padding=pad, groups=C))
        x = F.relu(F.conv2d(x, W(p + f"conv.{pw}.weight"), W(p + f"conv.{pw}.bias")))
    # [1, C, T', F'] -> per frame: channel by channel, frequency fastest
    _, C, T, Fq = x.shape
    flat = x[0].permute(1, 0, 2).reshape(T, C * Fq)
    return lin(flat, W(p + "out.weight"), W(p + "out.bias"))


def attention_mask(T, a):
    i = torch.arange(T)[:, None]
    j = torch.arange(T)[None, :]
    L, R = int(a["att_left"]), int(a["att_right"])
    if a["style"] == "chunked_limited":
        chunk = R + 1
        lc = L // chunk if R >= 0 else 0
        q = i // chunk if R >= 0 else torch.zeros_like(i)
        allowed = (j >= torch.clamp((q - lc) * chunk, min=0)) & (j < (q + 1) * chunk)
    elif L >= 0 and R >= 0:
        allowed = (i - j <= L) & (j - i <= R)
    else:
        allowed = torch.ones(T, T, dtype=torch.bool)
    m = torch.zeros(T, T)
    m[~allowed] = -math.inf
    return m


def block(W, i, x, a, taps):
    p = f"enc.blocks.{i}."
    g = lambda n: W(p + n)
    o = lambda n: W.opt(p + n)
    D, H = int(a["d_model"]), int(a["n_heads"])
    dh = D // H
    T = x.shape[0]

    def ff(x, k):
        h = ln(x, g(f"norm_{k}.weight"), g(f"norm_{k}.bias"))
        h = F.silu(lin(h, g(f"{k}.linear1.weight"), o(f"{k}.linear1.bias")))
        return x + 0.5 * lin(h, g(f"{k}.linear2.weight"), o(f"{k}.linear2.bias"))

    x1 = ff(x, "ff1")
    taps["after_ff1"] = x1

    h = ln(x1, g("norm_attn.weight"), g("norm_attn.bias"))
    q = lin(h, g("attn.linear_q.weight"), o("attn.linear_q.bias")).view(T, H, dh)
    k = lin(h, g("attn.linear_k.weight"), o("attn.linear_k.bias")).view(T, H, dh)
    v = lin(h, g("attn.linear_v.weight"), o("attn.linear_v.bias")).view(T, H, dh)
    u = g("attn.pos_bias_u")  # [H, dh]
    vb = g("attn.pos_bias_v")
    dist = (torch.arange(T)[:, None] - torch.arange(T)[None, :]).reshape(-1).to(torch.float64)
    pos = lin(sinusoid(dist, D), g("attn.linear_pos.weight")).view(T, T, H, dh)  # [i, j, h, :]
    ac = torch.einsum("ihd,jhd->hij", q + u, k)
    bd = torch.einsum("ihd,ijhd->hij", q + vb, pos)
    scores = (ac + bd) / math.sqrt(dh) + attention_mask(T, a)[None]
    att = torch.softmax(scores, dim=-1)
    out = torch.einsum("hij,jhd->ihd", att, v).reshape(T, D)
    x2 = x1 + lin(out, g("attn.linear_out.weight"), o("attn.linear_out.bias"))
    taps["after_attn"] = x2

    h = ln(x2, g("norm_conv.weight"), g("norm_conv.bias")).T[None]  # [1, D, T]
    h = F.conv1d(h, g("conv.pointwise1.weight"), o("conv.pointwise1.bias"))
    h = h[:, :D] * torch.sigmoid(h[:, D:])
    K = int(a["kernel"])
    Lc, Rc = int(a["conv_left"]), int(a["conv_right"])
    if Lc < 0 or Rc < 0:
        Lc = Rc = (K - 1) // 2
    h = F.conv1d(F.pad(h, (Lc, Rc)), g("conv.depthwise.weight"), o("conv.depthwise.bias"), groups=D)
    if a["conv_ln"] == "1":
        h = ln(h[0].T, g("conv.bn.weight"), g("conv.bn.bias")).T[None]
    else:
        mean, var = g("conv.bn.running_mean"), g("conv.bn.running_var")
        h = (h - mean[None, :, None]) / torch.sqrt(var[None, :, None] + 1e-5) * g("conv.bn.weight")[None, :, None] \
            + g("conv.bn.bias")[None, :, None]
    h = F.silu(h)
    h = F.conv1d(h, g("conv.pointwise2.weight"), o("conv.pointwise2.bias"))
    x3 = x2 + h[0].T
    taps["after_conv"] = x3

    x4 = ff(x3, "ff2")
    taps["after_ff2"] = x4
    y = ln(x4, g("norm_out.weight"), g("norm_out.bias"))
    taps["out"] = y
    return y


def read_dump(d, name, shape):
    p = d / f"{name}.f32"
    if not p.exists():
        raise SystemExit(f"missing dump {p}")
    data = np.fromfile(p, dtype="<f4").astype(np.float64)
    if data.size != int(np.prod(shape)):
        raise SystemExit(f"{name}: {data.size} values, expected {shape}")
    meta = json.loads((d / f"{name}.json").read_text())
    return data.reshape(shape), meta


def main():
    wdir, ddir, prefix = Path(sys.argv[1]), Path(sys.argv[2]), sys.argv[3]
    a = args_of(sys.argv[4:])
    W = Weights(wdir)
    D = int(a["d_model"])
    tol = float(a.get("tol", "1e-4"))
    mel = torch.from_numpy(np.load(wdir / "mel.npy").astype(np.float64))[0, 0]  # [n_mels, T]

    expected = {}
    x = pre_encode(W, mel, a["style"] == "chunked_limited")
    expected["enc.pre_encode.out"] = x
    if a["xscaling"] == "1":
        x = x * math.sqrt(D)
    for i in range(int(a["n_layers"])):
        taps = {}
        x = block(W, i, x, a, taps)
        if i == 0:
            for k, t in taps.items():
                expected[f"enc.block.0.{k}"] = t
    expected["enc.final"] = x
    if a.get("use_prompt", "0") == "1":
        P = W("prompt.mlp.0.weight").shape[1] - D
        one_hot = torch.zeros(x.shape[0], P)
        one_hot[:, int(a["prompt_id"])] = 1.0
        h = F.relu(lin(torch.cat([x, one_hot], dim=1), W("prompt.mlp.0.weight"), W("prompt.mlp.0.bias")))
        expected["enc.prompted"] = lin(h, W("prompt.mlp.2.weight"), W("prompt.mlp.2.bias"))

    worst = 0.0
    for name, ref in expected.items():
        ref = ref.numpy()
        got, meta = read_dump(ddir, prefix + name, ref.shape)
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
