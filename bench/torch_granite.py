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
from pathlib import Path

import torch
import torch.nn.functional as F

sys.path.insert(0, str(Path(__file__).resolve().parent))
from torch_lm import Decoder, count, lin, load_weights, options, stft_mel, timed_rows  # noqa: E402

root = Path(sys.argv[1])
opts, threads, repeat = options(sys.argv[2:])
enc_heads, C, Pm = int(opts["enc_heads"]), int(opts["context"]), int(opts["max_pos"])
prj_heads, window, nq = int(opts["prj_heads"]), int(opts["window"]), int(opts["nq"])
H, Hkv = int(opts["heads"]), int(opts["kv_heads"])
prefix, n_steps = int(opts["prefix"]), int(opts["steps"])
EMB, ATTN, RES, LOGITS = (float(opts[k]) for k in ("emb", "attn", "res", "logits"))
W = load_weights(root)
rows = W.pop("rows")
ids = W.pop("ids").to(torch.int64)
audio = W.pop("audio")
n_enc = count(W, "enc.blocks.")
n_prj = count(W, "proj.qformer.blocks.", ".ffn.up.weight")
E = W["dec.token_embd.weight"].shape[1]
hd = E // H
EPS, THETA = 1e-5, 10000.0
for i in range(n_enc):
    p = f"enc.blocks.{i}.conv."
    W[p + "scale"] = W[p + "bn.weight"] / torch.sqrt(W[p + "bn.running_var"] + 1e-5)
    W[p + "shift"] = W[p + "bn.bias"] - W[p + "bn.running_mean"] * W[p + "scale"]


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


dec = Decoder(W, H, Hkv, hd, EPS, THETA, head_w=W.get("dec.output.weight", W["dec.token_embd.weight"]), emb=EMB,
              attn_scale=ATTN, res=RES, logits=LOGITS, full_head=True)
n_mels = rows.shape[1] // 2
fb = torch.rand(n_mels, 257)
win = torch.hann_window(400)
timed_rows(threads, repeat,
           [("mel", lambda _: stft_mel(audio, fb, win, 512)), ("enc", lambda _: project(encode(rows)))], dec, ids,
           prefix, n_steps)
