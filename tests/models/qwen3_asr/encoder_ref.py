"""Reference forward pass of the Qwen3-ASR audio encoder in plain PyTorch
(float64), over the weights the fixture writer saved, compared with the
engine's tensor dumps.

Written from the model's definition: the mel frames cut into chunks of
2 * n_window frames (the last one zero-padded), per chunk three 3x3 stride-2
convolutions with erf GELU, the flattened (channel, frequency) rows projected
to d_model, a sinusoidal position code restarting in every chunk, the rows of
all chunks concatenated (padding rows of the last chunk dropped), pre-norm
transformer blocks with full attention over the utterance, a final LayerNorm
and a two-layer projector.

    encoder_ref.py <cases file>

Each line: <weights dir> <dump dir> <dump prefix> key=value ... with keys
n_layers n_heads n_window tol. Exit status 0 when every dump agrees.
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


def load(d, name):
    return torch.from_numpy(np.load(d / f"{name}.npy").astype(np.float64))


def aftercnn(x):
    for _ in range(3):
        x = (x - 1) // 2 + 1
    return x


def position_code(length, channels):
    half = channels // 2
    inc = math.log(10000.0) / (half - 1)
    inv = torch.exp(-inc * torch.arange(half, dtype=torch.float64))
    ang = torch.arange(length, dtype=torch.float64)[:, None] * inv[None, :]
    return torch.cat([torch.sin(ang), torch.cos(ang)], dim=1)


def ln(x, w, b):
    return F.layer_norm(x, (x.shape[-1],), w, b, eps=1e-5)


def lin(x, w, b=None):
    y = x @ w.T
    return y + b if b is not None else y


def forward(W, mel, n_layers, n_heads, n_window):
    M, T = mel.shape
    cw = 2 * n_window
    n = -(-T // cw)
    padded = torch.zeros(M, n * cw)
    padded[:, :T] = mel
    chunks = padded.reshape(M, n, cw).permute(1, 0, 2)  # [n, M, cw]
    taps = {"host.mel_packed": chunks}
    x = chunks[:, None]  # [n, 1, M, cw]
    for i in range(3):
        x = F.gelu(F.conv2d(x, W(f"enc.conv.{i}.weight"), W(f"enc.conv.{i}.bias"), stride=2, padding=1))
    N, C, Mp, t = x.shape
    x = x.permute(0, 3, 1, 2).reshape(N, t, C * Mp)
    x = lin(x, W("enc.conv_out.weight"))
    taps["enc.subsample.out"] = x
    pe = position_code(t, x.shape[-1])
    taps["host.pos"] = pe
    x = (x + pe[None]).reshape(N * t, -1)
    last = T - (n - 1) * cw
    R = (n - 1) * t + aftercnn(last)
    x = x[:R]
    taps["enc.pos_add.out"] = x
    D = x.shape[-1]
    dh = D // n_heads
    for i in range(n_layers):
        p = f"enc.blocks.{i}."
        h = ln(x, W(p + "norm_attn.weight"), W(p + "norm_attn.bias"))
        q, k, v = (
            lin(h, W(p + f"attn.{nm}.weight"), W(p + f"attn.{nm}.bias")).reshape(R, n_heads, dh).transpose(0, 1)
            for nm in ("q", "k", "v")
        )
        a = torch.softmax(q @ k.transpose(1, 2) / math.sqrt(dh), dim=-1) @ v
        x = x + lin(a.transpose(0, 1).reshape(R, D), W(p + "attn.out.weight"), W(p + "attn.out.bias"))
        h = ln(x, W(p + "norm_ffn.weight"), W(p + "norm_ffn.bias"))
        x = x + lin(F.gelu(lin(h, W(p + "ffn.fc1.weight"), W(p + "ffn.fc1.bias"))), W(p + "ffn.fc2.weight"),
                    W(p + "ffn.fc2.bias"))
        if i == 0 or i == n_layers - 1:
            taps[f"enc.block.{i}.out"] = x
    x = ln(x, W("enc.ln_post.weight"), W("enc.ln_post.bias"))
    taps["enc.ln_post.out"] = x
    x = lin(F.gelu(lin(x, W("enc.proj1.weight"), W("enc.proj1.bias"))), W("enc.proj2.weight"), W("enc.proj2.bias"))
    taps["enc.proj.out"] = x
    return taps


def check(line):
    parts = line.split()
    wdir, ddir, prefix = Path(parts[0]), Path(parts[1]), parts[2]
    a = dict(p.split("=", 1) for p in parts[3:])
    tol = float(a["tol"])
    mel = torch.from_numpy(np.load(wdir / "mel.npy").astype(np.float64))
    taps = forward(lambda n: load(wdir, n), mel, int(a["n_layers"]), int(a["n_heads"]), int(a["n_window"]))
    return compare_taps(ddir, prefix, taps, tol)


def main():
    lines = [l for l in Path(sys.argv[1]).read_text().splitlines() if l.strip()]
    results = [check(l) for l in lines]
    sys.exit(0 if lines and all(results) else 1)


main()
