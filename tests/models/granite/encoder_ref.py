"""Reference forward pass of the Granite Speech encoder and Q-Former
projector in plain PyTorch (float64), over the weights the fixture writer
saved, compared with the engine's tensor dumps.

Written from the model's definition: rows of two stacked mel frames through
an input linear; conformer blocks of a half-step feed-forward, self-attention
inside fixed blocks of `context` frames with Shaw relative positions (scores
q.k + q.R[max_pos + i - j], the padded frames of the last block masked as
keys), a convolution module (pointwise GLU at twice the width, depthwise
convolution, batch norm with running statistics, SiLU, pointwise), a second
half-step feed-forward and a LayerNorm; after n_layers // 2 blocks the CTC
posterior is projected back into the stream; chosen block outputs
(counted from 1, taken before that correction) are concatenated in front of
the last. The projector cuts the output into zero-padded windows, refines
three learned queries (tiled to nq) with self-attention, cross-attention to
the window and an erf-GELU feed-forward, each followed by a residual
LayerNorm, and maps every query to the decoder width.

    encoder_ref.py <cases file>

Each line: <weights dir> <dump dir> <dump prefix> key=value ... with keys
n_layers heads context max_pos cats prj_heads window nq eps tol. Exit status
0 when every dump agrees.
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
torch.set_num_threads(2)


def ln(x, w, b, eps=1e-5):
    return F.layer_norm(x, (x.shape[-1],), w, b, eps=eps)


def lin(x, w, b=None):
    y = x @ w.T
    return y + b if b is not None else y


def feed_forward(W, b, which, x):
    h = ln(x, W(f"{b}norm_{which}.weight"), W(f"{b}norm_{which}.bias"))
    h = F.silu(lin(h, W(f"{b}{which}.up.weight"), W(f"{b}{which}.up.bias")))
    return x + 0.5 * lin(h, W(f"{b}{which}.down.weight"), W(f"{b}{which}.down.bias"))


def block_attention(W, b, x, heads, context, max_pos):
    T, D = x.shape
    C = context
    nb = -(-T // C)
    Tp = nb * C
    h = ln(x, W(b + "norm_attn.weight"), W(b + "norm_attn.bias"))
    h = torch.cat([h, torch.zeros(Tp - T, D)], dim=0)
    q = lin(h, W(b + "attn.q.weight"))
    kv = lin(h, W(b + "attn.kv.weight"))
    A = q.shape[1]
    k, v = kv[:, :A], kv[:, A:]
    hd = A // heads
    q, k, v = (t.reshape(nb, C, heads, hd) for t in (q, k, v))
    i = torch.arange(C)
    rel = W(b + "attn.rel_pos_emb.weight")[max_pos + i[:, None] - i[None, :]]  # [C, C, hd]
    s = torch.einsum("bihd,bjhd->bhij", q, k) + torch.einsum("bihd,ijd->bhij", q, rel)
    s = s / math.sqrt(hd)
    real = T - C * (nb - 1)
    mask = torch.zeros(nb, 1, C, C)
    mask[nb - 1, :, :, real:] = float("-inf")
    p = torch.softmax(s + mask, dim=-1)
    o = torch.einsum("bhij,bjhd->bihd", p, v).reshape(Tp, A)[:T]
    return lin(o, W(b + "attn.out.weight"), W(b + "attn.out.bias"))


def conv_module(W, b, x):
    h = ln(x, W(b + "norm_conv.weight"), W(b + "norm_conv.bias"))
    pw1 = W(b + "conv.pointwise1.weight")[:, :, 0]
    h = lin(h, pw1, W(b + "conv.pointwise1.bias"))
    E = h.shape[1] // 2
    h = h[:, :E] * torch.sigmoid(h[:, E:])
    dw = W(b + "conv.depthwise.weight")  # [E, 1, K]
    K = dw.shape[2]
    h = F.conv1d(h.T[None], dw, padding=(K - 1) // 2, groups=E)[0].T
    mean, var = W(b + "conv.bn.running_mean"), W(b + "conv.bn.running_var")
    h = (h - mean) / torch.sqrt(var + 1e-5) * W(b + "conv.bn.weight") + W(b + "conv.bn.bias")
    h = F.silu(h)
    return lin(h, W(b + "conv.pointwise2.weight")[:, :, 0], W(b + "conv.pointwise2.bias"))


def encoder(W, rows, n_layers, heads, context, max_pos, cats):
    taps = {}
    x = lin(rows, W("enc.input_linear.weight"), W("enc.input_linear.bias"))
    taps["enc.input_linear.out"] = x
    captured = []
    for i in range(n_layers):
        b = f"enc.blocks.{i}."
        x = feed_forward(W, b, "ff1", x)
        x = x + block_attention(W, b, x, heads, context, max_pos)
        x = x + conv_module(W, b, x)
        x = feed_forward(W, b, "ff2", x)
        x = ln(x, W(b + "norm_post.weight"), W(b + "norm_post.bias"))
        if (i + 1) in cats:
            captured.append(x)
        if i + 1 == n_layers // 2:
            post = torch.softmax(lin(x, W("enc.ctc_proj.weight"), W("enc.ctc_proj.bias")), dim=-1)
            x = x + lin(post, W("enc.ctc_bypass.weight"), W("enc.ctc_bypass.bias"))
        if i in (0, n_layers // 2, n_layers - 1):
            taps[f"enc.block.{i}.out"] = x
    out = torch.cat(captured + [x], dim=1)
    taps["enc.out"] = out
    return taps, out


def attention(q, k, v, heads):
    N, Lq, P = q.shape
    Lk = k.shape[1]
    dh = P // heads
    q = q.reshape(N, Lq, heads, dh).transpose(1, 2)
    k = k.reshape(N, Lk, heads, dh).transpose(1, 2)
    v = v.reshape(N, Lk, heads, dh).transpose(1, 2)
    p = torch.softmax(q @ k.transpose(-1, -2) / math.sqrt(dh), dim=-1)
    return (p @ v).transpose(1, 2).reshape(N, Lq, P)


def projector(W, enc, heads, window, nq, eps, n_layers):
    T, Ein = enc.shape
    nw = -(-T // window)
    e = torch.cat([enc, torch.zeros(nw * window - T, Ein)], dim=0).reshape(nw, window, Ein)
    query = W("proj.query").reshape(3, -1)
    query = ln(query, W("proj.qformer.final_norm.weight"), W("proj.qformer.final_norm.bias"), eps)
    x = query.repeat(nq // 3, 1)[None].expand(nw, nq, -1)
    for i in range(n_layers):
        b = f"proj.qformer.blocks.{i}."

        def L(name, t):
            return lin(t, W(f"{b}{name}.weight"), W(f"{b}{name}.bias"))

        s = L("self_attn.out", attention(L("self_attn.q", x), L("self_attn.k", x), L("self_attn.v", x), heads))
        x1 = ln(s + x, W(b + "norm_self_attn.weight"), W(b + "norm_self_attn.bias"), eps)
        c = L("cross_attn.out", attention(L("cross_attn.q", x1), L("cross_attn.k", e), L("cross_attn.v", e), heads))
        x2 = ln(c + x1, W(b + "norm_cross_attn.weight"), W(b + "norm_cross_attn.bias"), eps)
        f = L("ffn.down", F.gelu(L("ffn.up", x2)))
        x = ln(f + x2, W(b + "norm_ffn.weight"), W(b + "norm_ffn.bias"), eps)
    taps = {"proj.qformer.out": x}
    taps["proj.out"] = lin(x.reshape(nw * nq, -1), W("proj.linear.weight"), W("proj.linear.bias"))
    return taps


def check(line):
    parts = line.split()
    wdir, ddir, prefix = Path(parts[0]), Path(parts[1]), parts[2]
    a = dict(p.split("=", 1) for p in parts[3:])
    tol = float(a["tol"])
    W = weights(wdir)
    rows = torch.from_numpy(np.load(wdir / "rows.npy").astype(np.float64))
    cats = [] if a["cats"] == "-" else [int(v) for v in a["cats"].split(",")]
    n_prj = len({p.name.split(".")[3] for p in wdir.glob("proj.qformer.blocks.*.ffn.up.weight.npy")})
    taps, out = encoder(W, rows, int(a["n_layers"]), int(a["heads"]), int(a["context"]), int(a["max_pos"]), cats)
    taps.update(projector(W, out, int(a["prj_heads"]), int(a["window"]), int(a["nq"]), float(a["eps"]), n_prj))
    return compare(ddir, prefix, taps, tol)


def compare(ddir, prefix, taps, tol):
    return compare_taps(ddir, prefix, taps, tol)


def weights(wdir):
    cache = {}

    def W(name):
        if name not in cache:
            cache[name] = torch.from_numpy(np.load(wdir / f"{name}.npy").astype(np.float64))
        return cache[name]

    return W


def main():
    lines = [l for l in Path(sys.argv[1]).read_text().splitlines() if l.strip()]
    results = [check(l) for l in lines]
    sys.exit(0 if lines and all(results) else 1)


if __name__ == "__main__":
    main()
