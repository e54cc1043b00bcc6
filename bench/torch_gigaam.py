"""The same GigaAM utterance through a plain PyTorch model, timed like the C++
side: the model's own log-mel front-end (window and filterbank from the
file, left-aligned frames, no centring), the rotary conformer encoder and
greedy RNN-T decoding, over the weights the benchmark saved (.npy, numpy
shape = ggml shape reversed). Written from the model's definition; float32
throughout. Every row pins torch's and the BLAS's threads first.

    torch_gigaam.py DIR threads=1,8 repeat=3 heads=16 hop=160 n_fft=320

Prints one line per thread count:
    threads N mel_ms X enc_ms Y dec_ms Z tokens K frames F
(each time the minimum over the repeats).
"""
import sys
import time
from pathlib import Path

import numpy as np
import torch
import torch.nn.functional as F

sys.path.insert(0, str(Path(__file__).resolve().parent))
import blas_threads  # noqa: E402

torch.set_grad_enabled(False)


def load(d):
    return {p.stem: torch.from_numpy(np.load(p)) for p in d.glob("*.npy") if p.stem != "pcm"}


def features(pcm, window, fb, n_fft, hop):
    W = window.shape[0]
    frames = pcm.unfold(0, W, hop) * window  # (T, W)
    spec = torch.fft.rfft(frames, n=n_fft, dim=1)
    power = spec.real ** 2 + spec.imag ** 2
    return torch.log(torch.clamp(power @ fb.T, 1e-9, 1e9)).T  # (M, T)


def rotary_tables(T, e):
    half = e // 2
    inv = 5000.0 ** (-torch.arange(half, dtype=torch.float32) * 2.0 / e)
    ang = torch.arange(T, dtype=torch.float32)[:, None] * inv[None, :]
    return torch.cos(ang)[:, None, :], torch.sin(ang)[:, None, :]


class Block:
    def __init__(self, w, i, heads):
        b = f"enc.blocks.{i}."
        self.g = lambda n: w[b + n]
        self.h = heads
        self.pw1 = w[b + "conv.pointwise1.weight"][:, :, 0]
        self.pw2 = w[b + "conv.pointwise2.weight"][:, :, 0]

    def ln(self, x, n):
        return F.layer_norm(x, (x.shape[-1],), self.g(n + ".weight"), self.g(n + ".bias"), eps=1e-5)

    def lin(self, x, n):
        return F.linear(x, self.g(n + ".weight"), self.g(n + ".bias"))

    def ff(self, x, p):
        return x + 0.5 * self.lin(F.silu(self.lin(self.ln(x, "norm_" + p), p + ".linear1")), p + ".linear2")

    def forward(self, x, cos, sin):
        T, d = x.shape
        e = d // self.h
        x = self.ff(x, "ff1")
        a = self.ln(x, "norm_attn")
        ah = a.view(T, self.h, e)
        x1, x2 = ah[..., : e // 2], ah[..., e // 2:]
        r = torch.cat([x1 * cos - x2 * sin, x2 * cos + x1 * sin], dim=-1).view(T, d)
        q = self.lin(r, "attn.linear_q").view(T, self.h, e).transpose(0, 1)
        k = self.lin(r, "attn.linear_k").view(T, self.h, e).transpose(0, 1)
        v = self.lin(a, "attn.linear_v").view(T, self.h, e).transpose(0, 1)
        s = torch.softmax(torch.matmul(q, k.transpose(1, 2)) / (e ** 0.5), dim=-1)
        o = torch.matmul(s, v).transpose(0, 1).reshape(T, d)
        x = x + self.lin(o, "attn.linear_out")
        c = self.ln(x, "norm_conv")
        c = F.glu(F.linear(c, self.pw1, self.g("conv.pointwise1.bias")), dim=-1)
        kk = self.g("conv.depthwise.weight").shape[-1]
        c = F.conv1d(c.T[None], self.g("conv.depthwise.weight"), self.g("conv.depthwise.bias"),
                     padding=(kk - 1) // 2, groups=d)[0].T
        c = F.silu(self.ln(c, "conv.ln"))
        x = x + F.linear(c, self.pw2, self.g("conv.pointwise2.bias"))
        x = self.ff(x, "ff2")
        return self.ln(x, "norm_out")


def encoder(w, blocks, mel, heads):
    x = mel[None]
    for i in (0, 2):
        k = w[f"enc.pre_encode.conv.{i}.weight"]
        x = F.relu(F.conv1d(x, k, w[f"enc.pre_encode.conv.{i}.bias"], stride=2, padding=(k.shape[-1] - 1) // 2))
    x = x[0].T.contiguous()
    cos, sin = rotary_tables(x.shape[0], x.shape[1] // heads)
    for b in blocks:
        x = b.forward(x, cos, sin)
    return x


def rnnt(w, enc, max_symbols=10):
    emb = w["pred.embed.weight"]
    C, H = emb.shape
    blank = C - 1
    cell = torch.nn.LSTMCell(H, H)
    cell.weight_ih.copy_(w["pred.lstm.0.Wx"])
    cell.weight_hh.copy_(w["pred.lstm.0.Wh"])
    cell.bias_ih.copy_(w["pred.lstm.0.bias"])
    cell.bias_hh.zero_()
    proj = F.linear(enc, w["joint.enc.weight"], w["joint.enc.bias"])
    h = torch.zeros(1, H)
    c = torch.zeros(1, H)
    h1, c1 = cell(torch.zeros(1, H), (h, c))  # no token yet: a zero input
    toks = []
    for t in range(enc.shape[0]):
        for _ in range(max_symbols):
            p = F.linear(h1[0], w["joint.pred.weight"], w["joint.pred.bias"])
            z = F.linear(torch.relu(proj[t] + p), w["joint.out.weight"], w["joint.out.bias"])
            k = int(torch.argmax(z))
            if k == blank:
                break
            toks.append((k, t))
            h, c = h1, c1
            h1, c1 = cell(emb[k][None], (h, c))
    return toks


def main():
    d = Path(sys.argv[1])
    a = dict(x.split("=", 1) for x in sys.argv[2:])
    threads = [int(t) for t in a.get("threads", "1,8").split(",")]
    repeat = int(a.get("repeat", "3"))
    heads, hop, n_fft = int(a.get("heads", "16")), int(a.get("hop", "160")), int(a.get("n_fft", "320"))
    w = load(d)
    pcm = torch.from_numpy(np.load(d / "pcm.npy"))
    blocks = []
    while f"enc.blocks.{len(blocks)}.norm_ff1.weight" in w:
        blocks.append(Block(w, len(blocks), heads))
    for n in threads:
        print(blas_threads.pin(n), flush=True)
        best = [float("inf")] * 3
        toks, frames = [], 0
        for _ in range(repeat + 1):  # the first round warms up
            t0 = time.perf_counter()
            mel = features(pcm, w["frontend.window"], w["frontend.mel_filterbank"], n_fft, hop)
            t1 = time.perf_counter()
            enc = encoder(w, blocks, mel, heads)
            t2 = time.perf_counter()
            toks = rnnt(w, enc)
            t3 = time.perf_counter()
            frames = enc.shape[0]
            for i, v in enumerate((t1 - t0, t2 - t1, t3 - t2)):
                best[i] = min(best[i], v * 1000.0)
        print(f"threads {n} mel_ms {best[0]:.2f} enc_ms {best[1]:.2f} dec_ms {best[2]:.2f} tokens {len(toks)} "
              f"frames {frames}", flush=True)


if __name__ == "__main__":
    main()
