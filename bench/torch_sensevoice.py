"""The same SenseVoice utterance through a plain PyTorch model, timed like
the C++ side: Kaldi filterbank (torchaudio), low-frame-rate stacking and
CMVN, the SAN-M encoder with its four prefix rows, the CTC head and greedy
decoding, over the weights the benchmark saved (.npy, numpy shape = ggml
shape reversed). Written from the model's definition; float32 throughout.

    torch_sensevoice.py DIR threads=1,8 repeat=3 mels=80 lfr_m=7 lfr_n=6 heads=4 kernel=11 n_blocks=50 tp_blocks=20

Prints one line per thread count:
    threads N mel_ms X enc_ms Y dec_ms Z tokens K frames T
(each time the minimum over the repeats).
"""
import math
import sys
import time
from pathlib import Path

import numpy as np
import torch
import torch.nn.functional as F
import torchaudio

import blas_threads

torch.set_grad_enabled(False)


def features(pcm, shift, scale, mels, lfr_m, lfr_n):
    fb = torchaudio.compliance.kaldi.fbank((pcm * 32768.0)[None], num_mel_bins=mels, frame_length=25.0,
                                           frame_shift=10.0, dither=0.0, window_type="hamming",
                                           snip_edges=True, sample_frequency=16000.0)
    T = fb.shape[0]
    left = (lfr_m - 1) // 2
    n_out = (T + lfr_n - 1) // lfr_n
    padded = torch.cat([fb[:1].expand(left, -1), fb, fb[-1:].expand(lfr_m + n_out * lfr_n, -1)])
    idx = torch.arange(n_out)[:, None] * lfr_n + torch.arange(lfr_m)[None, :]
    x = padded[idx].reshape(n_out, lfr_m * mels)
    return (x + shift) * scale


def positions(T, d):
    half = d // 2
    inv = torch.exp(-math.log(10000.0) * torch.arange(half, dtype=torch.float32) / (half - 1))
    ang = torch.arange(1, T + 1, dtype=torch.float32)[:, None] * inv[None, :]
    pe = torch.zeros(T, d)
    pe[:, :half] = torch.sin(ang)
    pe[:, half:2 * half] = torch.cos(ang)
    return pe


def block(w, p, x, H, kernel, residual):
    d = w[p + ".attn.out.weight"].shape[0]
    xn = F.layer_norm(x, (x.shape[-1],), w[p + ".norm_attn.weight"], w[p + ".norm_attn.bias"], eps=1e-12)
    qkv = F.linear(xn, w[p + ".attn.qkv.weight"], w[p + ".attn.qkv.bias"])
    q, k, v = qkv.split(d, dim=-1)
    mem = F.conv1d(v.T[None], w[p + ".attn.fsmn.weight"], padding=(kernel - 1) // 2, groups=d)[0].T + v
    T = x.shape[0]
    qh, kh, vh = (t.reshape(T, H, d // H).transpose(0, 1) for t in (q, k, v))
    s = torch.softmax(qh @ kh.transpose(1, 2) / math.sqrt(d // H), dim=-1)
    att = (s @ vh).transpose(0, 1).reshape(T, d)
    a = F.linear(att, w[p + ".attn.out.weight"], w[p + ".attn.out.bias"]) + mem
    y = x + a if residual else a
    yn = F.layer_norm(y, (d,), w[p + ".norm_ffn.weight"], w[p + ".norm_ffn.bias"], eps=1e-12)
    h = F.relu(F.linear(yn, w[p + ".ffn.fc1.weight"], w[p + ".ffn.fc1.bias"]))
    return y + F.linear(h, w[p + ".ffn.fc2.weight"], w[p + ".ffn.fc2.bias"])


def encode(w, x, a):
    H, kernel = int(a["heads"]), int(a["kernel"])
    d = w["enc.after_norm.weight"].shape[0]
    emb = w["enc.embed.weight"]
    x = torch.cat([emb[0:1], emb[1:3], emb[15:16], x])
    x = x * math.sqrt(d) + positions(x.shape[0], x.shape[1])
    x = block(w, "enc.encoders0.0", x, H, kernel, False)
    for i in range(int(a["n_blocks"]) - 1):
        x = block(w, f"enc.encoders.{i}", x, H, kernel, True)
    x = F.layer_norm(x, (d,), w["enc.after_norm.weight"], w["enc.after_norm.bias"], eps=1e-12)
    for i in range(int(a["tp_blocks"])):
        x = block(w, f"enc.tp_encoders.{i}", x, H, kernel, True)
    x = F.layer_norm(x, (d,), w["enc.tp_norm.weight"], w["enc.tp_norm.bias"], eps=1e-12)
    return torch.log_softmax(F.linear(x, w["ctc.head.weight"], w["ctc.head.bias"]), dim=-1)


def greedy(lp):
    best = lp.argmax(dim=-1).tolist()
    out, prev = [], -1
    for b in best:
        if b != prev and b != 0:
            out.append(b)
        prev = b
    return out


def main():
    d = Path(sys.argv[1])
    a = dict(s.split("=", 1) for s in sys.argv[2:])
    w = {p.stem: torch.from_numpy(np.load(p)) for p in d.glob("*.npy") if p.stem != "pcm"}
    pcm = torch.from_numpy(np.load(d / "pcm.npy"))
    mels, lfr_m, lfr_n = int(a["mels"]), int(a["lfr_m"]), int(a["lfr_n"])
    repeat = int(a.get("repeat", "3"))
    for n in [int(t) for t in a["threads"].split(",")]:
        print(blas_threads.pin(n), flush=True)
        best = [1e30, 1e30, 1e30]
        tokens = frames = 0
        for r in range(repeat + 1):
            t0 = time.perf_counter()
            x = features(pcm, w["frontend.cmvn.shift"], w["frontend.cmvn.scale"], mels, lfr_m, lfr_n)
            t1 = time.perf_counter()
            lp = encode(w, x, a)
            t2 = time.perf_counter()
            ids = greedy(lp)
            t3 = time.perf_counter()
            if r == 0:
                continue
            best = [min(best[0], (t1 - t0) * 1e3), min(best[1], (t2 - t1) * 1e3), min(best[2], (t3 - t2) * 1e3)]
            tokens, frames = len(ids), x.shape[0]
        print(f"threads {n} mel_ms {best[0]:.3f} enc_ms {best[1]:.3f} dec_ms {best[2]:.3f} tokens {tokens} "
              f"frames {frames}", flush=True)


if __name__ == "__main__":
    main()
