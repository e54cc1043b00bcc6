"""Reference forward pass of the SenseVoice encoder and CTC head in plain
PyTorch (float64), over the weights the fixture writer saved, compared with
the engine's tensor dumps of one run.

Written from the model's definition: four prefix rows (language, event,
emotion, normalisation) in front of the stacked filterbank frames, scaling by
sqrt(d_model), sinusoidal positions 1..T+4 (sines, then cosines), a first
SAN-M block without attention residual, residual SAN-M blocks, layer norms
with eps 1e-12, the CTC head and a log-softmax. The features are the run's
own input (the front-end is checked on its own elsewhere).

    sensevoice_ref.py <weights dir> <dump dir> <dump prefix> key=value ... [-- <next case> ...]

keys: n_blocks tp_blocks d_model n_heads kernel lid textnorm tol
Exit status 0 when every dump present agrees with the reference, and the
dumps the block counts call for exist (and no others).
"""
import math
import os
import sys

# Tiny products: threads only add waiting on a shared machine.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
os.environ.setdefault("OMP_NUM_THREADS", "1")
from pathlib import Path

import numpy as np
import torch
import torch.nn.functional as F

torch.set_grad_enabled(False)
torch.set_num_threads(1)
torch.set_default_dtype(torch.float64)


class Weights:
    def __init__(self, d):
        self.d = d

    def __call__(self, name):
        return torch.from_numpy(np.load(self.d / f"{name}.npy").astype(np.float64))


def ln(x, w, b):
    return F.layer_norm(x, (x.shape[-1],), w, b, eps=1e-12)


def lin(x, w, b):
    return x @ w.T + b


def attention(W, p, x, d, H, kernel):
    T = x.shape[0]
    qkv = lin(x, W(p + ".attn.qkv.weight"), W(p + ".attn.qkv.bias"))
    q, k, v = qkv[:, :d], qkv[:, d : 2 * d], qkv[:, 2 * d :]
    # memory: depthwise convolution over time of the values, plus the values
    fk = W(p + ".attn.fsmn.weight")  # [d, 1, kernel]
    pad = (kernel - 1) // 2
    mem = F.conv1d(v.T[None], fk, padding=pad, groups=d)[0].T + v
    dh = d // H
    out = torch.zeros(T, d)
    for h in range(H):
        sl = slice(h * dh, (h + 1) * dh)
        s = (q[:, sl] @ k[:, sl].T) / math.sqrt(dh)
        out[:, sl] = torch.softmax(s, dim=-1) @ v[:, sl]
    return lin(out, W(p + ".attn.out.weight"), W(p + ".attn.out.bias")) + mem


def ffn(W, p, x):
    h = torch.relu(lin(x, W(p + ".ffn.fc1.weight"), W(p + ".ffn.fc1.bias")))
    return lin(h, W(p + ".ffn.fc2.weight"), W(p + ".ffn.fc2.bias"))


def block(W, p, x, d, H, kernel, residual):
    a = attention(W, p, ln(x, W(p + ".norm_attn.weight"), W(p + ".norm_attn.bias")), d, H, kernel)
    y = x + a if residual else a
    return y + ffn(W, p, ln(y, W(p + ".norm_ffn.weight"), W(p + ".norm_ffn.bias")))


def positions(T, d):
    half = d // 2
    inv = torch.exp(-math.log(10000.0) * torch.arange(half, dtype=torch.float64) / (half - 1))
    ang = torch.arange(1, T + 1, dtype=torch.float64)[:, None] * inv[None, :]
    pe = torch.zeros(T, d)
    pe[:, :half] = torch.sin(ang)
    pe[:, half : 2 * half] = torch.cos(ang)
    return pe


def read(ddir, name):
    p = ddir / f"{name}.f32"
    return torch.from_numpy(np.fromfile(p, dtype="<f4").astype(np.float64)) if p.exists() else None


def check(argv):
    wdir, ddir, prefix = Path(argv[0]), Path(argv[1]), argv[2]
    a = dict(s.split("=", 1) for s in argv[3:])
    W = Weights(wdir)
    nb, ntp = int(a["n_blocks"]), int(a["tp_blocks"])
    d, H, kernel = int(a["d_model"]), int(a["n_heads"]), int(a["kernel"])
    tol = float(a.get("tol", "1e-4"))
    emb = W("enc.embed.weight")  # [16, d_input]
    din = emb.shape[1]
    feats = read(ddir, prefix + "frontend.in")
    if feats is None:
        raise SystemExit("missing the features dump")
    feats = feats.reshape(-1, din)
    T = feats.shape[0]

    ref = {}
    ref["enc.prefix.lid_emb"] = emb[int(a["lid"])][None]
    ref["enc.prefix.event_emo_emb"] = emb[1:3]
    ref["enc.prefix.textnorm_emb"] = emb[int(a["textnorm"])][None]
    x = torch.cat([emb[int(a["lid"])][None], emb[1:3], emb[int(a["textnorm"])][None], feats])
    ref["enc.input.with_prefix"] = x
    x = x * math.sqrt(d) + positions(T + 4, din)
    ref["enc.embed.out"] = x
    x = block(W, "enc.encoders0.0", x, d, H, kernel, False)
    ref["enc.encoders0.0.out"] = x
    n = nb - 1
    for i in range(n):
        x = block(W, f"enc.encoders.{i}", x, d, H, kernel, True)
        if i in (0, n // 2, n - 1):
            ref[f"enc.encoders.{i}.out"] = x
    x = ln(x, W("enc.after_norm.weight"), W("enc.after_norm.bias"))
    ref["enc.after_norm.out"] = x
    for i in range(ntp):
        x = block(W, f"enc.tp_encoders.{i}", x, d, H, kernel, True)
        if i in (0, ntp // 2, ntp - 1):
            ref[f"enc.tp_encoders.{i}.out"] = x
    x = ln(x, W("enc.tp_norm.weight"), W("enc.tp_norm.bias"))
    ref["enc.tp_norm.out"] = x
    logits = lin(x, W("ctc.head.weight"), W("ctc.head.bias"))
    ref["ctc.logits.raw"] = logits
    ref["ctc.log_probs"] = torch.log_softmax(logits, dim=-1)

    bad = 0
    for name, r in ref.items():
        got = read(ddir, prefix + name)
        if got is None:
            print(f"{name}: missing dump")
            bad += 1
            continue
        got = got.reshape(r.shape)
        err = (got - r).abs().max().item() / max(1.0, r.abs().max().item())
        ok = err <= tol
        bad += 0 if ok else 1
        print(f"{name}: rows {r.shape[0]} err {err:.3g} {'ok' if ok else 'FAIL'}")
    # a block count of n dumps blocks 0, n/2 and n-1 only
    for kind, count in (("encoders", n), ("tp_encoders", ntp)):
        for i in range(count + 2):
            named = f"enc.{kind}.{i}.out"
            present = (ddir / f"{prefix}{named}.f32").exists()
            if present != (named in ref):
                print(f"{named}: dump {'present' if present else 'absent'}, unexpected")
                bad += 1
    return bad


def main():
    cases, cur = [], []
    for arg in sys.argv[1:]:
        if arg == "--":
            cases.append(cur)
            cur = []
        else:
            cur.append(arg)
    cases.append(cur)
    bad = 0
    for c in cases:
        print(f"case {c[2]}")
        bad += check(c)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
