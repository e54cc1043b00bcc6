"""The same MedASR utterance through a plain PyTorch model, timed like the
C++ side: log-mel features from the file's window and filterbank, the
encoder (subsampling, weighted-residual conformer blocks with rotary
attention, batch-normalised convolution module) and greedy CTC, over the
weights the benchmark saved (.npy, numpy shape = ggml shape reversed).
Written from the model's definition; float32 throughout.

    torch_medasr.py DIR threads=1,8 repeat=3 heads=8 kernel=15 eps=1e-6 ff_w1=0.5

Prints the BLAS pinning line of each row, then
    threads N mel_ms X enc_ms Y dec_ms Z tokens K frames T
(each time the minimum over the repeats).
"""
import sys
import time
from pathlib import Path

import numpy as np
import torch
import torch.nn.functional as F

import blas_threads

torch.set_grad_enabled(False)


def load(d):
    return {p.stem: torch.from_numpy(np.load(p)) for p in d.glob("*.npy") if p.stem != "pcm"}


def features(w, x, n_fft=512, win=400, hop=160, floor=1e-5):
    window = torch.zeros(n_fft)
    window[:win] = w["frontend.window"]
    padded = torch.cat([x, torch.zeros(n_fft - win)])
    frames = padded.unfold(0, n_fft, hop)[: (len(x) - win) // hop + 1] * window
    power = torch.fft.rfft(frames, dim=1).abs() ** 2  # [F, bins]
    return torch.log(torch.clamp(power @ w["frontend.mel_filterbank"], min=floor))  # [F, M]


def rope(x, theta=10000.0):
    T, _, e = x.shape
    half = e // 2
    inv = theta ** (-torch.arange(half, dtype=torch.float32) * 2.0 / e)
    ang = torch.arange(T, dtype=torch.float32)[:, None] * inv[None, :]
    cos, sin = torch.cos(ang)[:, None, :], torch.sin(ang)[:, None, :]
    x1, x2 = x[..., :half], x[..., half:]
    return torch.cat([x1 * cos - x2 * sin, x2 * cos + x1 * sin], dim=-1)


def encoder(w, mel, a):
    H, k, eps = int(a["heads"]), int(a["kernel"]), float(a["eps"])
    w0, w1, c0, c1 = float(a["ff_w0"]), float(a["ff_w1"]), float(a["conv_w0"]), float(a["conv_w1"])
    s = "enc.subsampling."
    x = F.relu(F.linear(mel, w[s + "dense_0.weight"], w[s + "dense_0.bias"])).T[None]
    x = F.relu(F.conv1d(x, w[s + "conv_0.weight"], w[s + "conv_0.bias"], stride=2))
    x = F.relu(F.conv1d(x, w[s + "conv_1.weight"], w[s + "conv_1.bias"], stride=2))
    x = F.linear(x[0].T, w[s + "dense_1.weight"], w[s + "dense_1.bias"])
    T, h = x.shape
    e = h // H

    def norm(t, g):
        return F.layer_norm(t, (h,), g, None, eps=eps)

    n_layers = sum(1 for key in w if key.endswith(".norm_post.weight"))
    for i in range(n_layers):
        b = f"enc.blocks.{i}."

        def ff(t, n):
            f = F.linear(F.silu(F.linear(norm(t, w[b + f"norm_{n}.weight"]), w[b + f"{n}_up.weight"])),
                         w[b + f"{n}_down.weight"])
            return w0 * t + w1 * f

        x1 = ff(x, "ff1")
        t = norm(x1, w[b + "norm_attn.weight"])
        q = rope(F.linear(t, w[b + "attn_q.weight"]).view(T, H, e)).transpose(0, 1)
        kk = rope(F.linear(t, w[b + "attn_k.weight"]).view(T, H, e)).transpose(0, 1)
        v = F.linear(t, w[b + "attn_v.weight"]).view(T, H, e).transpose(0, 1)
        p = torch.softmax(torch.matmul(q, kk.transpose(1, 2)) * (1.0 / e ** 0.5), dim=-1)
        o = torch.matmul(p, v).transpose(0, 1).reshape(T, h)
        x2 = x1 + F.linear(o, w[b + "attn_o.weight"])
        c = norm(x2, w[b + "norm_conv.weight"]).T[None]
        c = F.glu(F.conv1d(c, w[b + "conv_pointwise1.weight"]), dim=1)
        L = (k - 1) // 2
        c = F.conv1d(F.pad(c, (L, k - 1 - L)), w[b + "conv_depthwise.weight"], groups=h)
        bn = b + "conv_bn."
        c = F.batch_norm(c, w[bn + "running_mean"], w[bn + "running_var"], w[bn + "weight"], w[bn + "bias"],
                         training=False, eps=1e-5)
        c = F.conv1d(F.silu(c), w[b + "conv_pointwise2.weight"])[0].T
        x3 = c0 * x2 + c1 * c
        x = norm(ff(x3, "ff2"), w[b + "norm_post.weight"])
    z = norm(x, w["enc.out_norm.weight"])
    return F.linear(z, w["ctc.proj.weight"][:, :, 0], w["ctc.proj.bias"])  # [T2, V]


def greedy(logits, blank=0):
    ids, prev = [], -1
    for y in logits.argmax(dim=1).tolist():
        if y == blank:
            prev = -1
            continue
        if y != prev and not 1 <= y <= 3:
            ids.append(y)
        prev = y
    return ids


def main():
    d = Path(sys.argv[1])
    a = {"ff_w0": "1", "ff_w1": "0.5", "conv_w0": "1", "conv_w1": "1", "eps": "1e-6", "heads": "8", "kernel": "15"}
    a.update(s.split("=", 1) for s in sys.argv[2:])
    threads = [int(t) for t in a.get("threads", "1,8").split(",")]
    repeat = int(a.get("repeat", "3"))
    w = load(d)
    pcm = torch.from_numpy(np.load(d / "pcm.npy"))
    for n in threads:
        print(blas_threads.pin(n), flush=True)
        best = [1e30, 1e30, 1e30]
        tokens = frames = 0
        for r in range(repeat + 1):  # the first round warms up
            t0 = time.perf_counter()
            mel = features(w, pcm)
            t1 = time.perf_counter()
            logits = encoder(w, mel, a)
            t2 = time.perf_counter()
            ids = greedy(logits)
            t3 = time.perf_counter()
            if r == 0:
                continue
            for j, v in enumerate((t1 - t0, t2 - t1, t3 - t2)):
                best[j] = min(best[j], v * 1000.0)
            tokens, frames = len(ids), logits.shape[0]
        print(f"threads {n} mel_ms {best[0]:.3f} enc_ms {best[1]:.3f} dec_ms {best[2]:.3f} tokens {tokens} "
              f"frames {frames}", flush=True)


if __name__ == "__main__":
    main()
