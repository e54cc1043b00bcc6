"""Plain PyTorch Granite Speech over the benchmark's weights, in float32: the
block-attention conformer encoder with its CTC bypass, the Q-Former
projector, the chat prompt with the audio rows in place of its placeholders,
and greedy decoding with a KV cache for a fixed number of tokens, timed per
thread count.

    torch_granite.py <dir> threads=1,8 repeat=2 enc_heads=8 context=200 max_pos=512 prj_heads=16 window=15 nq=3
                     heads=32 kv_heads=8 prefix=N steps=256 emb=.. attn=.. res=.. logits=..

The stacked features (rows.npy) and prompt ids (ids.npy) are the engine's;
the mel stage is timed as an STFT, power and filterbank product of the same
size. Per thread count prints the pinning line, then
"row <threads> mel_ms=.. enc_ms=.. prefill_ms=.. step_ms=.. steps=.. ids=a,b,...".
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
opts = dict(a.split("=", 1) for a in sys.argv[2:])
threads = [int(t) for t in opts.get("threads", "1,8").split(",")]
repeat = int(opts.get("repeat", "2"))
enc_heads, C, Pm = int(opts["enc_heads"]), int(opts["context"]), int(opts["max_pos"])
prj_heads, window, nq = int(opts["prj_heads"]), int(opts["window"]), int(opts["nq"])
H, Hkv = int(opts["heads"]), int(opts["kv_heads"])
prefix, n_steps = int(opts["prefix"]), int(opts["steps"])
EMB, ATTN, RES, LOGITS = (float(opts[k]) for k in ("emb", "attn", "res", "logits"))
W = {p.stem: torch.from_numpy(np.load(p).astype(np.float32)) for p in root.glob("*.npy")}
rows = W.pop("rows")
ids = W.pop("ids").to(torch.int64)
audio = W.pop("audio")
n_enc = sum(1 for k in W if k.startswith("enc.blocks.") and k.endswith(".attn.q.weight"))
n_prj = sum(1 for k in W if k.startswith("proj.qformer.blocks.") and k.endswith(".ffn.up.weight"))
n_dec = sum(1 for k in W if k.startswith("dec.blocks.") and k.endswith(".attn.q.weight"))
E = W["dec.token_embd.weight"].shape[1]
hd = E // H
EPS, THETA = 1e-5, 10000.0
for i in range(n_enc):
    p = f"enc.blocks.{i}.conv."
    W[p + "scale"] = W[p + "bn.weight"] / torch.sqrt(W[p + "bn.running_var"] + 1e-5)
    W[p + "shift"] = W[p + "bn.bias"] - W[p + "bn.running_mean"] * W[p + "scale"]


def lin(x, w, b=None):
    return F.linear(x, w, b)


def ln(x, p, eps=1e-5):
    return F.layer_norm(x, (x.shape[-1],), W[p + ".weight"], W[p + ".bias"], eps)


idx = torch.arange(C)
dist = Pm + idx[:, None] - idx[None, :]


def encode(x):
    T, D = x.shape[0], W["enc.input_linear.bias"].shape[0]
    x = lin(x, W["enc.input_linear.weight"], W["enc.input_linear.bias"])
    nb = -(-T // C)
    Tp = nb * C
    mask = torch.zeros(nb, 1, C, C)
    mask[-1, :, :, T - C * (nb - 1):] = float("-inf")
    dh = D // enc_heads
    for i in range(n_enc):
        b = f"enc.blocks.{i}."
        x = x + 0.5 * lin(F.silu(lin(ln(x, b + "norm_ff1"), W[b + "ff1.up.weight"], W[b + "ff1.up.bias"])),
                          W[b + "ff1.down.weight"], W[b + "ff1.down.bias"])
        h = torch.cat([ln(x, b + "norm_attn"), torch.zeros(Tp - T, D)])
        q = lin(h, W[b + "attn.q.weight"]).view(nb, C, enc_heads, dh).transpose(1, 2)
        kv = lin(h, W[b + "attn.kv.weight"])
        k = kv[:, :D].reshape(nb, C, enc_heads, dh).transpose(1, 2)
        v = kv[:, D:].reshape(nb, C, enc_heads, dh).transpose(1, 2)
        rel = W[b + "attn.rel_pos_emb.weight"][dist]  # [C, C, dh]
        s = (q @ k.transpose(-1, -2) + torch.einsum("bhid,ijd->bhij", q, rel)) / math.sqrt(dh) + mask
        a = (torch.softmax(s, dim=-1) @ v).transpose(1, 2).reshape(Tp, D)[:T]
        x = x + lin(a, W[b + "attn.out.weight"], W[b + "attn.out.bias"])
        y = lin(ln(x, b + "norm_conv"), W[b + "conv.pointwise1.weight"][:, :, 0], W[b + "conv.pointwise1.bias"])
        Ei = y.shape[1] // 2
        y = y[:, :Ei] * torch.sigmoid(y[:, Ei:])
        K = W[b + "conv.depthwise.weight"].shape[2]
        y = F.conv1d(y.T[None], W[b + "conv.depthwise.weight"], padding=(K - 1) // 2, groups=Ei)[0].T
        y = F.silu(y * W[b + "conv.scale"] + W[b + "conv.shift"])
        x = x + lin(y, W[b + "conv.pointwise2.weight"][:, :, 0], W[b + "conv.pointwise2.bias"])
        x = x + 0.5 * lin(F.silu(lin(ln(x, b + "norm_ff2"), W[b + "ff2.up.weight"], W[b + "ff2.up.bias"])),
                          W[b + "ff2.down.weight"], W[b + "ff2.down.bias"])
        x = ln(x, b + "norm_post")
        if i + 1 == n_enc // 2:
            post = torch.softmax(lin(x, W["enc.ctc_proj.weight"], W["enc.ctc_proj.bias"]), dim=-1)
            x = x + lin(post, W["enc.ctc_bypass.weight"], W["enc.ctc_bypass.bias"])
    return x


def mha(q, k, v):
    N, Lq, P = q.shape
    dh = P // prj_heads
    q = q.view(N, Lq, prj_heads, dh).transpose(1, 2)
    k = k.view(N, -1, prj_heads, dh).transpose(1, 2)
    v = v.view(N, -1, prj_heads, dh).transpose(1, 2)
    return (torch.softmax(q @ k.transpose(-1, -2) / math.sqrt(dh), -1) @ v).transpose(1, 2).reshape(N, Lq, P)


def project(enc):
    T, Ein = enc.shape
    nw = -(-T // window)
    e = torch.cat([enc, torch.zeros(nw * window - T, Ein)]).view(nw, window, Ein)
    q = ln(W["proj.query"].reshape(3, -1), "proj.qformer.final_norm", 1e-12)
    x = q.repeat(nq // 3, 1)[None].expand(nw, nq, -1)
    for i in range(n_prj):
        b = f"proj.qformer.blocks.{i}."

        def L(n, t):
            return lin(t, W[b + n + ".weight"], W[b + n + ".bias"])

        x1 = ln(L("self_attn.out", mha(L("self_attn.q", x), L("self_attn.k", x), L("self_attn.v", x))) + x,
                b + "norm_self_attn", 1e-12)
        x2 = ln(L("cross_attn.out", mha(L("cross_attn.q", x1), L("cross_attn.k", e), L("cross_attn.v", e))) + x1,
                b + "norm_cross_attn", 1e-12)
        x = ln(L("ffn.down", F.gelu(L("ffn.up", x2))) + x2, b + "norm_ffn", 1e-12)
    return lin(x.reshape(nw * nq, -1), W["proj.linear.weight"], W["proj.linear.bias"])


def rms(x, w):
    return x * torch.rsqrt((x * x).mean(-1, keepdim=True) + EPS) * w


inv_rope = THETA ** (-2.0 * torch.arange(hd // 2, dtype=torch.float32) / hd)


def rope(x, pos):
    ang = pos[:, None].float() * inv_rope[None, :]
    c, s = torch.cos(ang)[:, None, :], torch.sin(ang)[:, None, :]
    x1, x2 = x[..., : hd // 2], x[..., hd // 2:]
    return torch.cat([x1 * c - x2 * s, x2 * c + x1 * s], -1)


def layer(x, il, pos, cache):
    p = f"dec.blocks.{il}."
    N = x.shape[0]
    h = rms(x, W[p + "norm_attn.weight"])
    q = rope(lin(h, W[p + "attn.q.weight"]).view(N, H, hd), pos)
    k = rope(lin(h, W[p + "attn.k.weight"]).view(N, Hkv, hd), pos)
    v = lin(h, W[p + "attn.v.weight"]).view(N, Hkv, hd)
    if cache[il] is not None:
        k = torch.cat([cache[il][0], k])
        v = torch.cat([cache[il][1], v])
    cache[il] = (k, v)
    G = H // Hkv
    kr = k.repeat_interleave(G, dim=1).transpose(0, 1)
    vr = v.repeat_interleave(G, dim=1).transpose(0, 1)
    s = torch.matmul(q.transpose(0, 1), kr.transpose(1, 2)) * ATTN
    if N > 1:
        m = kr.shape[1]
        s = s.masked_fill(torch.ones(N, m, dtype=torch.bool).triu(m - N + 1), float("-inf"))
    a = torch.matmul(torch.softmax(s, dim=-1), vr)
    y = x + RES * lin(a.transpose(0, 1).reshape(N, H * hd), W[p + "attn.o.weight"])
    f = rms(y, W[p + "norm_ffn.weight"])
    return y + RES * lin(F.silu(lin(f, W[p + "ffn.gate.weight"])) * lin(f, W[p + "ffn.up.weight"]),
                         W[p + "ffn.down.weight"])


head_w = W.get("dec.output.weight", W["dec.token_embd.weight"])


def head(x):
    logits = lin(rms(x, W["dec.output_norm.weight"]), head_w)[-1] / LOGITS
    return int(torch.nonzero(logits == logits.max())[-1])  # the last of equal maxima


def prefill(aud, cache):
    Et = W["dec.token_embd.weight"]
    R = aud.shape[0]
    x = torch.cat([Et[ids[:prefix]], aud, Et[ids[prefix + R:]]]) * EMB
    pos = torch.arange(x.shape[0])
    for il in range(n_dec):
        x = layer(x, il, pos, cache)
    return head(x)


def steps(first, T, cache):
    Et = W["dec.token_embd.weight"]
    out = [first]
    for p in range(T, T + n_steps - 1):
        x = Et[out[-1]][None] * EMB
        pos = torch.tensor([p])
        for il in range(n_dec):
            x = layer(x, il, pos, cache)
        out.append(head(x))
    return out


n_mels = rows.shape[1] // 2
fb = torch.rand(n_mels, 257)
win = torch.hann_window(400)
for n in threads:
    print(blas_threads.pin(n), flush=True)
    best = [1e30] * 4
    out = []
    for r in range(repeat + 1):
        t0 = time.perf_counter()
        spec = torch.stft(audio, 512, 160, win_length=400, window=win, center=True, pad_mode="reflect",
                          return_complex=True)
        _ = torch.log10(torch.clamp(fb @ spec.abs() ** 2, min=1e-10))
        t1 = time.perf_counter()
        aud = project(encode(rows))
        t2 = time.perf_counter()
        cache = [None] * n_dec
        first = prefill(aud, cache)
        t3 = time.perf_counter()
        out = steps(first, len(ids), cache)
        t4 = time.perf_counter()
        if r == 0:
            continue
        per = (t4 - t3) * 1e3 / max(1, n_steps - 1)
        best = [min(best[0], (t1 - t0) * 1e3), min(best[1], (t2 - t1) * 1e3), min(best[2], (t3 - t2) * 1e3),
                min(best[3], per)]
    print(f"row {n} mel_ms={best[0]:.1f} enc_ms={best[1]:.1f} prefill_ms={best[2]:.1f} step_ms={best[3]:.3f} "
          f"steps={n_steps - 1} ids={','.join(map(str, out))}", flush=True)
