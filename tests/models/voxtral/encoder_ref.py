"""Reference forward pass of the Voxtral audio encoder and projector in plain
PyTorch (float64), over the weights the fixture writer saved, compared with
the engine's tensor dumps.

Written from the model's definition: one chunk of mel frames through two 1-D
convolutions of kernel 3 and padding 1 (stride 1, then stride 2), each with
erf GELU; a learned position table over the whole chunk; pre-norm
transformer blocks (LayerNorm eps 1e-5, Q and V with biases, K without,
attention over every frame of the chunk, padding included, erf-GELU
feed-forward); a final LayerNorm; then k consecutive frames stacked into one
row and a bias-free linear, GELU, linear projector.

    encoder_ref.py <cases file>

Each line: <weights dir> <dump dir> <dump prefix> key=value ... with keys
n_layers n_heads downsample tol. Exit status 0 when every dump agrees.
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


def load(d, name):
    return torch.from_numpy(np.load(d / f"{name}.npy").astype(np.float64))


def ln(x, w, b):
    return F.layer_norm(x, (x.shape[-1],), w, b, eps=1e-5)


def lin(x, w, b=None):
    y = x @ w.T
    return y + b if b is not None else y


def forward(W, mel, n_layers, n_heads, k):
    taps = {}
    x = mel.T[None]  # [1, M, T]
    x = F.gelu(F.conv1d(x, W("enc.conv.0.weight"), W("enc.conv.0.bias"), stride=1, padding=1))
    x = F.gelu(F.conv1d(x, W("enc.conv.1.weight"), W("enc.conv.1.bias"), stride=2, padding=1))
    x = x[0].T + W("enc.pos_emb.weight")  # [S, d]
    S, D = x.shape
    dh = D // n_heads
    for i in range(n_layers):
        p = f"enc.blocks.{i}."
        h = ln(x, W(p + "norm_attn.weight"), W(p + "norm_attn.bias"))
        q = lin(h, W(p + "attn.q.weight"), W(p + "attn.q.bias"))
        kk = lin(h, W(p + "attn.k.weight"))
        v = lin(h, W(p + "attn.v.weight"), W(p + "attn.v.bias"))
        q, kk, v = (t.reshape(S, n_heads, dh).transpose(0, 1) for t in (q, kk, v))
        a = torch.softmax(q @ kk.transpose(1, 2) / math.sqrt(dh), dim=-1) @ v
        x = x + lin(a.transpose(0, 1).reshape(S, D), W(p + "attn.out.weight"), W(p + "attn.out.bias"))
        h = ln(x, W(p + "norm_ffn.weight"), W(p + "norm_ffn.bias"))
        x = x + lin(F.gelu(lin(h, W(p + "ffn.fc1.weight"), W(p + "ffn.fc1.bias"))), W(p + "ffn.fc2.weight"),
                    W(p + "ffn.fc2.bias"))
        taps[f"enc.block.{i}.out"] = x
    x = ln(x, W("enc.ln_post.weight"), W("enc.ln_post.bias"))
    taps["enc.out"] = x
    stacked = x.reshape(S // k, k * D)
    taps["proj.out"] = lin(F.gelu(lin(stacked, W("proj.linear_1.weight"))), W("proj.linear_2.weight"))
    return taps


def check(line):
    parts = line.split()
    wdir, ddir, prefix = Path(parts[0]), Path(parts[1]), parts[2]
    a = dict(p.split("=", 1) for p in parts[3:])
    tol = float(a["tol"])
    mel = load(wdir, "mel")  # [T, M]
    taps = forward(lambda n: load(wdir, n), mel, int(a["n_layers"]), int(a["n_heads"]), int(a["downsample"]))
    return compare_taps(ddir, prefix, taps, tol)


def main():
    lines = [l for l in Path(sys.argv[1]).read_text().splitlines() if l.strip()]
    results = [check(l) for l in lines]
    sys.exit(0 if lines and all(results) else 1)


main()
