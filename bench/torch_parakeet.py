"""The same Parakeet utterance through a plain PyTorch model, timed like the
C++ side: log-mel features, the conformer encoder and greedy RNN-T decoding
over the weights the benchmark saved (.npy, numpy shape = ggml shape
reversed). Written from the model's definition; float32 throughout.

    torch_parakeet.py DIR threads=1,8 repeat=3

Prints one line per thread count:
    threads N mel_ms X enc_ms Y dec_ms Z tokens K
(each time the minimum over the repeats), after the line saying how its
BLAS was pinned for that row.
"""
import math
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


def mel_features(x, fb, win):
    """Pre-emphasis, 512-point STFT of 400-sample Hann frames, slaney mel
    bands, natural log and per-band normalisation (the last frame zeroed)."""
    y = torch.cat([x[:1], x[1:] - 0.97 * x[:-1]])
    spec = torch.stft(y, 512, 160, win_length=400, window=win, center=True, pad_mode="constant", return_complex=True)
    lm = torch.log(fb @ (spec.abs() ** 2) + 2.0 ** -24)
    L = lm.shape[1] - 1
    part = lm[:, :L]
    out = lm.clone()
    out[:, :L] = (part - part.mean(dim=1, keepdim=True)) / (part.std(dim=1, keepdim=True) + 1e-5)
    out[:, L] = 0.0
    return out


def pre_encode(w, feats):
    p = "enc.pre_encode."
    C = w[p + "conv.0.weight"].shape[0]
    x = feats.T[None, None]  # (1, 1, T, F)
    x = F.relu(F.conv2d(x, w[p + "conv.0.weight"], w[p + "conv.0.bias"], stride=2, padding=1))
    for dw, pw in (("2", "3"), ("5", "6")):
        x = F.conv2d(x, w[p + f"conv.{dw}.weight"], w[p + f"conv.{dw}.bias"], stride=2, padding=1, groups=C)
        x = F.relu(F.conv2d(x, w[p + f"conv.{pw}.weight"], w[p + f"conv.{pw}.bias"]))
    _, _, Tp, Fp = x.shape
    x = x.transpose(1, 2).reshape(Tp, C * Fp)
    return F.linear(x, w[p + "out.weight"], w[p + "out.bias"])


def rel_positions(T, d):
    pos = torch.arange(T - 1, -T, -1, dtype=torch.float32)[:, None]
    k = torch.arange(0, d // 2, dtype=torch.float32)[None, :]
    ang = pos * torch.exp(k * (-2.0 * math.log(10000.0) / d))
    pe = torch.zeros(2 * T - 1, d)
    pe[:, 0::2] = torch.sin(ang)
    pe[:, 1::2] = torch.cos(ang)
    return pe


class Block:
    def __init__(self, w, i, H, K):
        b = f"enc.blocks.{i}."
        g = lambda n: w.get(b + n)
        self.g, self.H, self.K = g, H, K
        scale = g("conv.bn.weight") / torch.sqrt(g("conv.bn.running_var") + 1e-5)
        self.bn_scale = scale
        self.bn_shift = g("conv.bn.bias") - g("conv.bn.running_mean") * scale
        self.pw1 = g("conv.pointwise1.weight")[:, :, 0]
        self.pw2 = g("conv.pointwise2.weight")[:, :, 0]

    def ln(self, x, n):
        return F.layer_norm(x, (x.shape[-1],), self.g(n + ".weight"), self.g(n + ".bias"), eps=1e-5)

    def ff(self, x, p):
        h = self.ln(x, "norm_" + p)
        h = F.silu(F.linear(h, self.g(p + ".linear1.weight"), self.g(p + ".linear1.bias")))
        return x + 0.5 * F.linear(h, self.g(p + ".linear2.weight"), self.g(p + ".linear2.bias"))

    def attn(self, x, pe):
        g, H = self.g, self.H
        T, D = x.shape
        dh = D // H
        h = self.ln(x, "norm_attn")
        q = F.linear(h, g("attn.linear_q.weight"), g("attn.linear_q.bias")).view(T, H, dh)
        k = F.linear(h, g("attn.linear_k.weight"), g("attn.linear_k.bias")).view(T, H, dh).transpose(0, 1)
        v = F.linear(h, g("attn.linear_v.weight"), g("attn.linear_v.bias")).view(T, H, dh).transpose(0, 1)
        p = F.linear(pe, g("attn.linear_pos.weight")).view(-1, H, dh).transpose(0, 1)  # (H, 2T-1, dh)
        qu = (q + g("attn.pos_bias_u")).transpose(0, 1)
        qv = (q + g("attn.pos_bias_v")).transpose(0, 1)
        ac = torch.matmul(qu, k.transpose(1, 2))
        bd = torch.matmul(qv, p.transpose(1, 2)).contiguous()  # (H, T, 2T-1), column r = distance T-1-r
        # query i, key j: distance i - j sits at column T-1-i+j
        bd = bd.as_strided((H, T, T), (T * (2 * T - 1), 2 * T - 2, 1), T - 1)
        s = torch.softmax((ac + bd) / math.sqrt(dh), dim=-1)
        o = torch.matmul(s, v).transpose(0, 1).reshape(T, D)
        return x + F.linear(o, g("attn.linear_out.weight"), g("attn.linear_out.bias"))

    def conv(self, x):
        g = self.g
        T, D = x.shape
        h = self.ln(x, "norm_conv")
        h = F.glu(F.linear(h, self.pw1, g("conv.pointwise1.bias")), dim=-1)
        h = F.conv1d(h.T[None], g("conv.depthwise.weight"), g("conv.depthwise.bias"), padding=(self.K - 1) // 2,
                     groups=D)[0].T
        h = F.silu(h * self.bn_scale + self.bn_shift)
        return x + F.linear(h, self.pw2, g("conv.pointwise2.bias"))

    def forward(self, x, pe):
        x = self.ff(x, "ff1")
        x = self.attn(x, pe)
        x = self.conv(x)
        x = self.ff(x, "ff2")
        return self.ln(x, "norm_out")


def encoder(w, blocks, feats, xscale):
    x = pre_encode(w, feats)
    if xscale:
        x = x * math.sqrt(x.shape[1])
    pe = rel_positions(x.shape[0], x.shape[1])
    for b in blocks:
        x = b.forward(x, pe)
    return x


class Rnnt:
    def __init__(self, w):
        emb = w["pred.embed.weight"]
        self.V, self.H = emb.shape
        self.emb = emb
        n = 0
        while f"pred.lstm.{n}.Wx" in w:
            n += 1
        self.lstm = torch.nn.LSTM(self.H, self.H, num_layers=n)
        for l in range(n):
            getattr(self.lstm, f"weight_ih_l{l}").copy_(w[f"pred.lstm.{l}.Wx"])
            getattr(self.lstm, f"weight_hh_l{l}").copy_(w[f"pred.lstm.{l}.Wh"])
            getattr(self.lstm, f"bias_ih_l{l}").copy_(w[f"pred.lstm.{l}.bias"])
            getattr(self.lstm, f"bias_hh_l{l}").zero_()
        self.n = n
        self.w = w

    def decode(self, enc, max_symbols=10):
        w = self.w
        blank = self.V - 1
        proj = F.linear(enc, w["joint.enc.weight"], w["joint.enc.bias"])
        state = (torch.zeros(self.n, 1, self.H), torch.zeros(self.n, 1, self.H))
        x = torch.zeros(1, 1, self.H)  # no token yet: a zero input, not the blank's row
        out, new_state = self.lstm(x, state)
        top = out[0, 0]
        toks = []
        for t in range(enc.shape[0]):
            for _ in range(max_symbols):
                z = F.linear(torch.relu(proj[t] + F.linear(top, w["joint.pred.weight"], w["joint.pred.bias"])),
                             w["joint.out.weight"], w["joint.out.bias"])
                k = int(torch.argmax(z[: self.V]))
                if k == blank:
                    break
                toks.append((k, t))
                state = new_state
                out, new_state = self.lstm(self.emb[k].view(1, 1, -1), state)
                top = out[0, 0]
        return toks


def main():
    d = Path(sys.argv[1])
    args = dict(a.split("=", 1) for a in sys.argv[2:])
    threads = [int(t) for t in args.get("threads", "1,8").split(",")]
    repeat = int(args.get("repeat", "3"))
    xscale = args.get("xscaling", "1") == "1"
    heads, kernel = int(args.get("heads", "8")), int(args.get("kernel", "9"))
    w = load(d)
    pcm = torch.from_numpy(np.load(d / "pcm.npy"))
    n_mels = w["enc.pre_encode.out.weight"].shape[1] // w["enc.pre_encode.conv.0.weight"].shape[0] * 8
    n_mels = int(args.get("mels", str(n_mels)))
    import torchaudio

    fb = torchaudio.functional.melscale_fbanks(257, 0.0, 8000.0, n_mels, 16000, norm="slaney",
                                               mel_scale="slaney").T.contiguous()
    win = torch.hann_window(400, periodic=False)
    blocks = []
    i = 0
    while f"enc.blocks.{i}.norm_ff1.weight" in w:
        blocks.append(Block(w, i, heads, kernel))
        i += 1
    dec = Rnnt(w)
    for n in threads:
        print(blas_threads.pin(n), flush=True)
        best = [float("inf")] * 3
        ntok = 0
        for _ in range(repeat + 1):  # the first round warms up
            t0 = time.perf_counter()
            feats = mel_features(pcm, fb, win)
            t1 = time.perf_counter()
            enc = encoder(w, blocks, feats, xscale)
            t2 = time.perf_counter()
            toks = dec.decode(enc)
            t3 = time.perf_counter()
            for j, v in enumerate((t1 - t0, t2 - t1, t3 - t2)):
                best[j] = min(best[j], v * 1e3)
            ntok = len(toks)
        print("threads %d mel_ms %.2f enc_ms %.2f dec_ms %.2f tokens %d frames %d" % (n, *best, ntok, enc.shape[0]))
        sys.stdout.flush()


if __name__ == "__main__":
    main()
