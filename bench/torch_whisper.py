"""Plain PyTorch Whisper over the benchmark's weights (float32): the log-mel
of the whole input, 30-second windows of 3000 frames, the encoder, and a
greedy decoder with a KV cache (cross keys and values once per window, the
prefix in one pass, then one token per step) under the engine's rules for
timestamps off: the suppress list at every step, the begin list at the
first, the last of equal maxima, an end at end-of-text or after 256 steps.

    torch_whisper.py <dir> threads=1,8 repeat=1

<dir> holds the fixture's .npy weights, audio.npy and hp.json (heads,
prefix, eot, suppress lists). Per thread count prints the pinning line, then
"row <threads> mel_ms=<..> enc_ms=<..> dec_ms=<..> tokens=<sampled> windows=<n>".
"""
import json
import math
import sys
import time
from pathlib import Path

import numpy as np
import torch
import torch.nn.functional as F

sys.path.insert(0, str(Path(__file__).resolve().parent))
import blas_threads  # noqa: E402

torch.set_grad_enabled(False)

root = Path(sys.argv[1])
opts = dict(a.split("=", 1) for a in sys.argv[2:])
threads = [int(t) for t in opts.get("threads", "1,8").split(",")]
repeat = int(opts.get("repeat", "1"))
hp = json.loads((root / "hp.json").read_text())
W = {p.stem: torch.from_numpy(np.load(p).astype(np.float32)) for p in root.glob("*.npy") if p.stem != "audio"}
H = hp["heads"]
n_enc = sum(1 for k in W if k.startswith("enc.blocks.") and k.endswith(".norm_ffn.weight"))
n_dec = sum(1 for k in W if k.startswith("dec.blocks.") and k.endswith(".norm_ffn.weight"))
E_tok = W["dec.token_embd.weight"]
d = E_tok.shape[1]
hd = d // H
suppress = torch.tensor(hp["suppress"], dtype=torch.long)
begin = torch.tensor(hp["begin_suppress"], dtype=torch.long)
WIN = 3000


def ln(x, p):
    return F.layer_norm(x, (x.shape[-1],), W[p + ".weight"], W[p + ".bias"], eps=1e-5)


def lin(x, p, bias=True):
    return F.linear(x, W[p + ".weight"], W[p + ".bias"] if bias else None)


def heads(x):
    return x.view(x.shape[0], H, hd).transpose(0, 1)  # [H, T, hd]


def attend(q, k, v, mask=None):
    s = torch.matmul(q, k.transpose(1, 2)) / math.sqrt(hd)
    if mask is not None:
        s = s + mask
    return torch.matmul(torch.softmax(s, dim=-1), v).transpose(0, 1).reshape(q.shape[1], d)


def log_mel(x):
    spec = torch.stft(x, 400, 160, window=W["frontend.window"], center=True, pad_mode="reflect", return_complex=True)
    power = spec[:, :-1].abs() ** 2
    m = torch.clamp(W["frontend.mel_filterbank"] @ power, min=1e-10).log10()
    m = torch.maximum(m, m.max() - 8.0)
    return (m + 4.0) / 4.0  # [mels, frames]


def encode(mel):
    x = F.gelu(F.conv1d(mel[None], W["enc.conv.0.weight"], W["enc.conv.0.bias"], padding=1))
    x = F.gelu(F.conv1d(x, W["enc.conv.1.weight"], W["enc.conv.1.bias"], stride=2, padding=1))[0].T
    x = x + W["enc.pos_emb.weight"][: x.shape[0]]
    for i in range(n_enc):
        p = f"enc.blocks.{i}."
        h = ln(x, p + "norm_attn")
        q, k, v = lin(h, p + "attn.q"), lin(h, p + "attn.k", False), lin(h, p + "attn.v")
        x = x + lin(attend(heads(q), heads(k), heads(v)), p + "attn.out")
        x = x + lin(F.gelu(lin(ln(x, p + "norm_ffn"), p + "ffn.fc1")), p + "ffn.fc2")
    return ln(x, "enc.final_norm")


def decode(enc):
    """Greedy decoding of one window; returns the number of sampled tokens."""
    cross = []
    for i in range(n_dec):
        p = f"dec.blocks.{i}."
        cross.append((heads(lin(enc, p + "cross_attn.k", False)), heads(lin(enc, p + "cross_attn.v"))))
    ks = [None] * n_dec
    vs = [None] * n_dec

    def forward(tokens, pos0):
        n = len(tokens)
        x = E_tok[tokens] + W["dec.pos_emb.weight"][pos0: pos0 + n]
        mask = None
        if n > 1:
            mask = torch.triu(torch.full((n, n), -math.inf), diagonal=1)
        for i in range(n_dec):
            p = f"dec.blocks.{i}."
            h = ln(x, p + "norm_self")
            q, k, v = heads(lin(h, p + "self_attn.q")), heads(lin(h, p + "self_attn.k", False)), heads(
                lin(h, p + "self_attn.v"))
            ks[i] = k if ks[i] is None else torch.cat((ks[i], k), dim=1)
            vs[i] = v if vs[i] is None else torch.cat((vs[i], v), dim=1)
            x = x + lin(attend(q, ks[i], vs[i], mask), p + "self_attn.out")
            h = ln(x, p + "norm_cross")
            x = x + lin(attend(heads(lin(h, p + "cross_attn.q")), *cross[i]), p + "cross_attn.out")
            x = x + lin(F.gelu(lin(ln(x, p + "norm_ffn"), p + "ffn.fc1")), p + "ffn.fc2")
        return F.linear(ln(x[-1:], "dec.final_norm"), E_tok)[0]

    def pick(logits, first):
        logits[suppress] = -math.inf
        if first:
            logits[begin] = -math.inf
        m = logits.max()
        return int(torch.nonzero(logits == m)[-1])

    prefix = hp["prefix"]
    cur = pick(forward(torch.tensor(prefix), 0), True)
    sampled, past = 1, len(prefix)
    for _ in range(256):
        if cur == hp["eot"] or past >= hp["n_text_ctx"]:
            break
        cur = pick(forward(torch.tensor([cur]), past), False)
        past += 1
        sampled += 1
    return sampled


audio = torch.from_numpy(np.load(root / "audio.npy").astype(np.float32))
for n in threads:
    print(blas_threads.pin(n), flush=True)
    best = None
    for r in range(repeat + 1):
        t0 = time.perf_counter()
        mel = log_mel(audio)
        t1 = time.perf_counter()
        enc_s, dec_s, tokens, windows = 0.0, 0.0, 0, 0
        for seek in range(0, mel.shape[1], WIN):
            win = torch.zeros(mel.shape[0], WIN)
            part = mel[:, seek: seek + WIN]
            win[:, : part.shape[1]] = part
            a = time.perf_counter()
            enc = encode(win)
            b = time.perf_counter()
            tokens += decode(enc)
            c = time.perf_counter()
            enc_s += b - a
            dec_s += c - b
            windows += 1
        row = ((t1 - t0) * 1e3, enc_s * 1e3, dec_s * 1e3, tokens, windows)
        if r > 0 and (best is None or sum(row[:3]) < sum(best[:3])):
            best = row
    print(f"row {n} mel_ms={best[0]:.1f} enc_ms={best[1]:.1f} dec_ms={best[2]:.1f} tokens={best[3]} "
          f"windows={best[4]}", flush=True)
