"""Plain PyTorch Granite Speech NAR over the benchmark's weights, in float32:
the conformer encoder with block-local relative attention and the
self-conditioning CTC head, the first hypothesis by importance-weighted
pooling of the subword head, the window projector and one bidirectional pass
of the text model over audio rows and insertion slots, timed per thread
count.

    torch_granite_nar.py <dir> threads=1,8 repeat=2 L=16 heads=8 C=200 M=512 K=15 indices=4,8,12,-1 window=4
        blank=0 eos=256 prj_heads=16 block=15 ds=5 dec_heads=32 dec_kv=8 em=2 ls=1.5 am=0.3 rm=0.8

The stacked features (mel.npy) are the engine's; the mel stage is timed as an
STFT, power and filterbank product of the same size. Per thread count prints
the pinning line, then "threads <n> mel_ms .. enc_ms .. dec_ms .. tokens ..
frames .." (dec: the hypothesis, projector and text model).
"""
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
o = dict(a.split("=", 1) for a in sys.argv[2:])
threads = [int(t) for t in o.get("threads", "1,8").split(",")]
repeat = int(o.get("repeat", "2"))
L, nh, C, M, K = (int(o[k]) for k in ("L", "heads", "C", "M", "K"))
indices = [int(k) for k in o["indices"].split(",")]
window, blank_id, eos = int(o["window"]), int(o["blank"]), int(o["eos"])
prj_heads, Wn, ds = int(o["prj_heads"]), int(o["block"]), int(o["ds"])
nq, nkv = int(o["dec_heads"]), int(o["dec_kv"])
em, lsc, am, rm = (float(o[k]) for k in ("em", "ls", "am", "rm"))
W = {p.stem: torch.from_numpy(np.load(p).astype(np.float32)) for p in root.glob("*.npy")}
mel = W.pop("mel")
audio = W.pop("audio")
n_prj = sum(1 for k in W if k.startswith("prj.blocks.") and k.endswith(".norm_attn.weight"))
n_dec = sum(1 for k in W if k.startswith("dec.blocks.") and k.endswith(".norm_attn.weight"))
hd = W["enc.blocks.0.attn_rel_pos_emb.weight"].shape[1]
dhd = W["dec.blocks.0.attn.q.weight"].shape[0] // nq
RMS_EPS, PRJ_EPS, THETA = 1e-6, 1e-5, 10000.0


def ln(x, w, b, eps=1e-5):
    return F.layer_norm(x, (x.shape[-1],), w, b, eps)


def lin(x, w, b=None):
    return F.linear(x, w, b)


def rms(x, w):
    return x * torch.rsqrt((x * x).mean(-1, keepdim=True) + RMS_EPS) * w


def encode(m):
    T = m.shape[0]
    x = lin(m, W["enc.input_linear.weight"], W["enc.input_linear.bias"])
    NB = -(-T // C)
    Tp, valid = NB * C, T - C * (NB - 1)
    idx = torch.arange(C)
    dist = M + idx[:, None] - idx[None, :]
    mask = torch.zeros(NB, 1, C, C)
    if valid < C:
        mask[-1, :, :, valid:] = float("-inf")
    slots = [k - 1 if k >= 1 else (0 if k == 0 else L + k) for k in indices]
    caps, blank = {}, None
    for i in range(L):
        w = lambda n: W[f"enc.blocks.{i}." + n]
        h = ln(x, w("norm_ff1.weight"), w("norm_ff1.bias"))
        x = x + 0.5 * lin(F.silu(lin(h, w("ff1_up.weight"), w("ff1_up.bias"))), w("ff1_down.weight"),
                          w("ff1_down.bias"))
        h = torch.cat([ln(x, w("norm_attn.weight"), w("norm_attn.bias")), torch.zeros(Tp - T, x.shape[1])])
        A = nh * hd
        q = lin(h, w("attn_q.weight")).view(NB, C, nh, hd).transpose(1, 2)
        kv = lin(h, w("attn_kv.weight"))
        k = kv[:, :A].reshape(NB, C, nh, hd).transpose(1, 2)
        v = kv[:, A:].reshape(NB, C, nh, hd).transpose(1, 2)
        R = w("attn_rel_pos_emb.weight")[dist]
        s = (q @ k.transpose(-1, -2) + torch.einsum("bhid,ijd->bhij", q, R)) / math.sqrt(hd) + mask
        a = (torch.softmax(s, -1) @ v).transpose(1, 2).reshape(Tp, A)[:T]
        x = x + lin(a, w("attn_out.weight"), w("attn_out.bias"))
        h = ln(x, w("norm_conv.weight"), w("norm_conv.bias"))
        pw1 = w("conv_pointwise1.weight")
        h = lin(h, pw1.reshape(pw1.shape[0], -1), w("conv_pointwise1.bias"))
        X = h.shape[1] // 2
        h = h[:, :X] * torch.sigmoid(h[:, X:])
        h = F.conv1d(h.T[None], w("conv_depthwise.weight"), padding=(K - 1) // 2, groups=X)[0].T
        h = (h - w("conv_bn.running_mean")) * torch.rsqrt(w("conv_bn.running_var") + 1e-5) * w("conv_bn.weight") + \
            w("conv_bn.bias")
        pw2 = w("conv_pointwise2.weight")
        x = x + lin(F.silu(h), pw2.reshape(pw2.shape[0], -1), w("conv_pointwise2.bias"))
        h = ln(x, w("norm_ff2.weight"), w("norm_ff2.bias"))
        x = x + 0.5 * lin(F.silu(lin(h, w("ff2_up.weight"), w("ff2_up.bias"))), w("ff2_down.weight"),
                          w("ff2_down.bias"))
        x = ln(x, w("norm_post.weight"), w("norm_post.bias"))
        if i == L // 2 - 1:
            p = torch.softmax(lin(x, W["enc.ctc_proj.weight"], W["enc.ctc_proj.bias"]), -1)
            blank = p[:, 0]
            x = x + lin(p, W["enc.ctc_bypass.weight"], W["enc.ctc_bypass.bias"])
        for c, b in enumerate(slots):
            if b == i:
                caps[c] = x
    bpe = lin(x, W["enc.ctc_bpe.weight"], W["enc.ctc_bpe.bias"])
    return torch.cat([caps[c] for c in range(len(slots))], 1), 1.0 - blank, bpe


def hypothesis(importance, bpe):
    T, V = bpe.shape
    n = -(-T // window)
    pad = n * window - T
    imp = torch.cat([importance, torch.zeros(pad)]).view(n, window)
    lg = torch.cat([bpe, torch.zeros(pad, V)]).view(n, window, V)
    S = imp.sum(1)
    pooled = ((imp / S.clamp_min(1e-30)[:, None])[:, :, None] * lg).sum(1)
    labels = (V - 1 - torch.argmax(pooled.flip(1), 1)).tolist()
    out, prev = [], -1
    for j, lab in enumerate(labels):
        lab = blank_id if float(S[j]) <= 1e-9 else lab
        if lab != blank_id and lab != prev:
            out.append(lab - 1 if blank_id == 0 else lab)
        prev = lab
    return out


def project(cat):
    T = cat.shape[0]
    n_caps = len(indices)
    Ed = cat.shape[1] // n_caps
    parts = [ln(cat[:, i * Ed:(i + 1) * Ed], W[f"prj.layer_norms.{i}.weight"], W[f"prj.layer_norms.{i}.bias"], PRJ_EPS)
             for i in range(n_caps)]
    x = F.gelu(lin(torch.cat(parts, 1), W["prj.layer_projector.weight"], W["prj.layer_projector.bias"]))
    H = x.shape[1]
    nw = -(-T // Wn)
    frames = torch.cat([x, torch.zeros(nw * Wn - T, H)]).view(nw, Wn, H)
    keys = frames + W["prj.window_positions"].view(Wn, H)
    Qw = Wn // ds
    q = frames.view(nw, Qw, ds, H).mean(2) + W["prj.query"].view(Qw, H)
    d = H // prj_heads
    for i in range(n_prj):
        w = lambda n: W[f"prj.blocks.{i}." + n]
        qn = ln(q, w("norm_attn.weight"), w("norm_attn.bias"), PRJ_EPS)
        Q = lin(qn, w("cross_attn_q.weight"), w("cross_attn_q.bias")).view(nw, Qw, prj_heads, d).transpose(1, 2)
        Kk = lin(keys, w("cross_attn_k.weight"), w("cross_attn_k.bias")).view(nw, Wn, prj_heads, d).transpose(1, 2)
        Vv = lin(keys, w("cross_attn_v.weight"), w("cross_attn_v.bias")).view(nw, Wn, prj_heads, d).transpose(1, 2)
        a = (torch.softmax(Q @ Kk.transpose(-1, -2) / math.sqrt(d), -1) @ Vv).transpose(1, 2).reshape(nw, Qw, H)
        q = q + lin(a, w("cross_attn_o.weight"), w("cross_attn_o.bias"))
        h = ln(q, w("norm_ffn.weight"), w("norm_ffn.bias"), PRJ_EPS)
        q = q + lin(F.silu(lin(h, w("ffn_fc1.weight"), w("ffn_fc1.bias"))), w("ffn_fc2.weight"), w("ffn_fc2.bias"))
    out = lin(ln(q.reshape(nw * Qw, H), W["prj.out_norm.weight"], W["prj.out_norm.bias"], PRJ_EPS),
              W["prj.out_linear.weight"], W["prj.out_linear.bias"])
    return out[:min(out.shape[0], T // ds)]


inv_rope = THETA ** (-2.0 * torch.arange(dhd // 2, dtype=torch.float32) / dhd)


def rope(x, pos):
    ang = pos[:, None].float() * inv_rope[None, :]
    c, s = torch.cos(ang)[:, None, :], torch.sin(ang)[:, None, :]
    x1, x2 = x[..., : dhd // 2], x[..., dhd // 2:]
    return torch.cat([x1 * c - x2 * s, x2 * c + x1 * s], -1)


def text_pass(audio_rows, hyp):
    E = W["dec.token_embd.weight"]
    slots = [eos] * max(2 * len(hyp) + 1, 8)
    for i, t in enumerate(hyp):
        slots[2 * i + 1] = t
    x = torch.cat([audio_rows, E[torch.tensor(slots)] * em])
    N = x.shape[0]
    pos = torch.arange(N)
    G = nq // nkv
    for i in range(n_dec):
        w = lambda n: W[f"dec.blocks.{i}." + n]
        h = rms(x, w("norm_attn.weight"))
        q = rope(lin(h, w("attn.q.weight")).view(N, nq, dhd), pos).transpose(0, 1)
        k = rope(lin(h, w("attn.k.weight")).view(N, nkv, dhd), pos).repeat_interleave(G, 1).transpose(0, 1)
        v = lin(h, w("attn.v.weight")).view(N, nkv, dhd).repeat_interleave(G, 1).transpose(0, 1)
        a = (torch.softmax(q @ k.transpose(1, 2) * am, -1) @ v).transpose(0, 1).reshape(N, nq * dhd)
        x = x + rm * lin(a, w("attn.o.weight"))
        f = rms(x, w("norm_ffn.weight"))
        x = x + rm * lin(F.silu(lin(f, w("ffn.gate.weight"))) * lin(f, w("ffn.up.weight")), w("ffn.down.weight"))
    logits = lin(rms(x[audio_rows.shape[0]:], W["dec.output_norm.weight"]), E) / lsc
    ids = (logits.shape[1] - 1 - torch.argmax(logits.flip(1), 1)).tolist()
    out, prev = [], -1
    for d in ids:
        if d != eos and d != prev:
            out.append(d)
        prev = d
    return out


n_mels = mel.shape[1] // 2
fb = torch.rand(n_mels, 201)
win = torch.hann_window(400)
for n in threads:
    print(blas_threads.pin(n), flush=True)
    best = [1e30] * 3
    tokens = 0
    for r in range(repeat + 1):
        t0 = time.perf_counter()
        spec = torch.stft(audio, 400, 160, window=win, center=True, pad_mode="reflect", return_complex=True)
        _ = torch.log10(torch.clamp(fb @ spec.abs() ** 2, min=1e-10))
        t1 = time.perf_counter()
        cat, importance, bpe = encode(mel)
        t2 = time.perf_counter()
        hyp = hypothesis(importance, bpe)
        ids = text_pass(project(cat), hyp) if hyp else []
        t3 = time.perf_counter()
        if r == 0:
            continue
        tokens = len(ids)
        best = [min(best[0], (t1 - t0) * 1e3), min(best[1], (t2 - t1) * 1e3), min(best[2], (t3 - t2) * 1e3)]
    print(f"threads {n} mel_ms {best[0]:.1f} enc_ms {best[1]:.1f} dec_ms {best[2]:.1f} tokens {tokens} "
          f"frames {mel.shape[0]}", flush=True)
