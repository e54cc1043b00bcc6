"""Reference forward passes of the FastConformer block and the convolutional
subsampling front, in plain PyTorch over the weights the fixture writer saved.

Written from the model's definition, not from the ggml graph: attention scores
are (q + u)·k + (q + v)·p[distance] with the distance looked up per (query, key)
pair, convolutions are torch's own.

    conformer_ref.py block <dir> key=value ...
    conformer_ref.py pre_encode <dir> key=value ...

Inputs and outputs are .npy files in <dir> (numpy shape = ggml shape reversed).
"""
import math
import sys
from pathlib import Path

import numpy as np
import torch
import torch.nn.functional as F

torch.set_grad_enabled(False)
torch.set_default_dtype(torch.float64)  # the reference should not add its own rounding


def load(d, name):
    return torch.from_numpy(np.load(d / f"{name}.npy").astype(np.float64))


def opt(d, name):
    p = d / f"{name}.npy"
    return torch.from_numpy(np.load(p).astype(np.float64)) if p.exists() else None


def save(d, name, t):
    np.save(d / f"{name}.npy", t.detach().numpy().astype(np.float32))


def args_of(argv):
    out = {}
    for a in argv:
        k, v = a.split("=", 1)
        out[k] = v
    return out


def ints(s):
    return [int(x) for x in s.split(",")] if s else []


class Block:
    def __init__(self, d, a):
        self.d = d
        self.D = int(a["d_model"])
        self.H = int(a["n_heads"])
        self.K = int(a["kernel"])
        self.ln_conv = a.get("conv_ln", "0") == "1"
        self.w = {p.stem: torch.from_numpy(np.load(p).astype(np.float64)) for p in d.glob("blk.*.npy")}
        # distance table: row r holds distance dmax - r
        self.dist = load(d, "dist_table")
        self.dmax = (self.dist.shape[0] - 1) // 2

    def g(self, n):
        return self.w.get("blk." + n)

    def lin(self, x, n):
        y = x @ self.g(n + "_w").T
        b = self.g(n + "_b")
        return y + b if b is not None else y

    def ln(self, x, n):
        return F.layer_norm(x, (x.shape[-1],), self.g(n + "_w"), self.g(n + "_b"), eps=1e-5)

    def ff(self, x, p):
        h = self.ln(x, p + "_norm")
        h = F.silu(self.lin(h, p + "_linear1"))
        return x + 0.5 * self.lin(h, p + "_linear2")

    def attention(self, xq, xkv, q_offset, mask):
        """xq (Tq, D) queries at absolute frames q_offset + i; xkv (Tkv, D) keys at
        frames j; mask (Tq, Tkv) additive."""
        D, H = self.D, self.H
        dh = D // H
        Tq, Tkv = xq.shape[0], xkv.shape[0]
        q = self.lin(xq, "q").view(Tq, H, dh)
        k = self.lin(xkv, "k").view(Tkv, H, dh)
        v = self.lin(xkv, "v").view(Tkv, H, dh)
        p = (self.dist @ self.g("linear_pos_w").T).view(-1, H, dh)
        qi = torch.arange(Tq)[:, None] + q_offset
        kj = torch.arange(Tkv)[None, :]
        dist = qi - kj  # query minus key: positive looks back
        assert int(dist.abs().max()) <= self.dmax
        pe = p[self.dmax - dist]  # (Tq, Tkv, H, dh)
        u = self.g("pos_bias_u")  # (H, dh)
        vb = self.g("pos_bias_v")
        ac = torch.einsum("ihd,jhd->hij", q + u, k)
        bd = torch.einsum("ihd,ijhd->hij", q + vb, pe)
        s = (ac + bd) / math.sqrt(dh) + mask[None]
        dead = torch.isinf(s).all(dim=-1, keepdim=True) & (s < 0).all(dim=-1, keepdim=True)
        s = torch.where(dead, torch.zeros_like(s), s)
        prob = torch.softmax(s, dim=-1)
        prob = torch.where(dead, torch.zeros_like(prob), prob)  # a query with no key attends to nothing
        o = torch.einsum("hij,jhd->ihd", prob, v).reshape(Tq, D)
        return self.lin(o, "out")

    def conv(self, x, L, R, valid=None, cache=None):
        """x (T, D); valid (T,) 0/1; cache (L, D) frames before x."""
        D = self.D
        y = x @ self.g("pw1_w")[:, :, 0].T + self.g("pw1_b")
        y = y[:, :D] * torch.sigmoid(y[:, D:])
        if valid is not None:
            y = y * valid[:, None]
        if L != R:
            left = cache if cache is not None else torch.zeros(L, D)
            y = torch.cat([left, y, torch.zeros(R, D)], 0)
            pad = 0
        else:
            pad = L
        y = F.conv1d(y.T[None], self.g("dw_w"), self.g("dw_b"), padding=pad, groups=D)[0].T  # (T, D)
        if self.ln_conv:
            y = F.layer_norm(y, (D,), self.g("conv_ln_w"), self.g("conv_ln_b"), eps=1e-5)
        else:
            y = y * self.g("bn_scale") + self.g("bn_shift")
        y = F.silu(y)
        return y @ self.g("pw2_w")[:, :, 0].T + self.g("pw2_b")

    def forward(self, x, att_mask, L, R, valid=None, stages=None):
        x1 = self.ff(x, "ff1")
        xn = self.ln(x1, "attn_norm")
        x2 = x1 + self.attention(xn, xn, 0, att_mask)
        x3 = x2 + self.conv(self.ln(x2, "conv_norm"), L, R, valid)
        x4 = self.ff(x3, "ff2")
        y = self.ln(x4, "out_norm")
        if stages is not None:
            stages.update(after_ff1=x1, after_attn=x2, after_conv=x3, after_ff2=x4, out=y)
        return y


def block_main(d, a):
    blk = Block(d, a)
    x = load(d, "x")  # (B, T, D)
    B, T, _ = x.shape
    lengths = ints(a.get("lengths", "")) or [T] * B
    L, R = int(a.get("conv_left", "-1")), int(a.get("conv_right", "-1"))
    if L < 0 or R < 0:
        L = R = (blk.K - 1) // 2
    Lc, Rc = int(a.get("att_left", "-1")), int(a.get("att_right", "-1"))
    mode = int(a.get("mask_mode", "0"))
    chunk = opt(d, "chunk_mask")  # (T, T)
    outs, stages_all = [], []
    for b in range(B):
        n = lengths[b]
        xb = x[b, :n]
        mask = torch.zeros(n, n)
        qi = torch.arange(n)[:, None]
        kj = torch.arange(n)[None, :]
        if mode != 1 and Lc >= 0 and Rc >= 0:
            dist = qi - kj
            mask = mask.masked_fill((dist > Lc) | (dist < -Rc), -math.inf)
        if mode == 1 and chunk is not None:
            mask = mask + chunk[:n, :n]
        st = {}
        y = blk.forward(xb, mask, L, R, stages=st)
        pad = torch.zeros(T - n, blk.D)
        outs.append(torch.cat([y, pad]))
        stages_all.append({k: torch.cat([v, pad]) for k, v in st.items()})
    save(d, "expect_out", torch.stack(outs))
    for k in stages_all[0]:
        save(d, "expect_" + k, torch.stack([s[k] for s in stages_all]))


def pre_encode_main(d, a):
    causal = a.get("causal", "0") == "1"
    w = {p.stem: torch.from_numpy(np.load(p).astype(np.float64)) for p in d.glob("pre.*.npy")}
    feats = load(d, "features")  # (B, 1, F, T)
    B = feats.shape[0]
    lengths = ints(a.get("lengths", "")) or [feats.shape[3]] * B
    C = w["pre.conv0_w"].shape[0]

    def stage_pad(t):
        # (B, C, T, F): two earlier frames/bins and one later one, or symmetric 1
        return (F.pad(t, (2, 1, 2, 1)), 0) if causal else (t, 1)

    outs = []
    for b in range(B):
        x = feats[b : b + 1, :, :, : lengths[b]].transpose(2, 3)  # (1, 1, T, F)
        t, p = stage_pad(x)
        x = F.relu(F.conv2d(t, w["pre.conv0_w"], w.get("pre.conv0_b"), stride=2, padding=p))
        for dw, pw in (("conv2", "conv3"), ("conv5", "conv6")):
            t, p = stage_pad(x)
            x = F.conv2d(t, w[f"pre.{dw}_w"], w.get(f"pre.{dw}_b"), stride=2, padding=p, groups=C)
            x = F.relu(F.conv2d(x, w[f"pre.{pw}_w"], w.get(f"pre.{pw}_b")))
        _, _, Tp, Fp = x.shape
        flat = x.transpose(1, 2).reshape(1, Tp, C * Fp)  # channel by channel, frequency fastest
        y = flat @ w["pre.out_w"].T + w["pre.out_b"]
        outs.append(y[0])
    Tmax = max(o.shape[0] for o in outs)
    out = torch.stack([torch.cat([o, torch.zeros(Tmax - o.shape[0], o.shape[1])]) for o in outs])
    save(d, "expect_out", out)
    print("frames", " ".join(str(o.shape[0]) for o in outs))


if __name__ == "__main__":
    what, d = sys.argv[1], Path(sys.argv[2])
    a = args_of(sys.argv[3:])
    {"block": block_main, "pre_encode": pre_encode_main}[what](d, a)
