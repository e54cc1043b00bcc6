"""Plain PyTorch Moonshine Streaming over the benchmark's weights: framing,
per-frame normalisation and compression, the causal convolutions, encoder
blocks with sliding-window masks, the adapter, and greedy decoding with a KV
cache to the generation budget, timed per thread count.

    torch_moonshine_streaming.py <dir> threads=1,8 repeat=3

Per thread count prints the pinning line, then
"row <threads> enc_ms=<..> dec_ms=<..> ids=<a,b,...>".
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
repeat = int(opts.get("repeat", "3"))
hp = json.loads((root / "hp.json").read_text())
W = {p.stem: torch.from_numpy(np.load(p)) for p in root.glob("*.npy")}

f = hp["f"]
He, he = hp["enc_heads"], hp["enc_head_dim"]
D, H = hp["D"], hp["dec_heads"]
h = D // H
n_rot = int(math.floor(hp["dec_head_dim"] * np.float32(hp["rotary"])))
n_rot -= n_rot % 2
G = hp["G"]
inv = hp["theta"] ** (-2.0 * torch.arange(n_rot // 2, dtype=torch.float32) / n_rot)


def ln(x, w):
    return F.layer_norm(x, (x.shape[-1],), w, None, eps=1e-5)


def rope(x, pos):
    ang = pos[:, None].float() * inv[None, :]
    c, s = torch.cos(ang)[:, None, :], torch.sin(ang)[:, None, :]
    x0, x1 = x[..., 0:n_rot:2], x[..., 1:n_rot:2]
    r = torch.stack((x0 * c - x1 * s, x0 * s + x1 * c), dim=-1).flatten(-2)
    return torch.cat((r, x[..., n_rot:]), dim=-1)


def causal(t, w, b):  # t [T, C]
    return F.conv1d(F.pad(t.T[None], (4, 0)), w, b, stride=2)[0].T


def encode(x):
    n_pad = -(-x.shape[0] // f) * f
    fr = F.pad(x, (0, n_pad - x.shape[0])).view(-1, f)
    fr = F.layer_norm(fr, (f,), eps=hp["cmvn_eps"])
    y = torch.asinh(fr * torch.exp(W["enc.embedder.comp.log_k"][0]))
    y = F.silu(F.linear(y, W["enc.embedder.linear.weight"]))
    y = F.silu(causal(y, W["enc.embedder.conv1.weight"], W["enc.embedder.conv1.bias"]))
    x = causal(y, W["enc.embedder.conv2.weight"], W["enc.embedder.conv2.bias"]).contiguous()
    T = x.shape[0]
    idx = torch.arange(T)
    delta = idx[:, None] - idx[None, :]
    for i in range(hp["n_enc"]):
        left, right = hp["windows"][2 * i], hp["windows"][2 * i + 1]
        mask = torch.zeros(T, T).masked_fill(~((delta > -right) & (delta < left)), float("-inf"))
        b = f"enc.blocks.{i}."
        xn = ln(x, W[b + "norm_attn.weight"])
        q = F.linear(xn, W[b + "attn.q.weight"]).view(T, He, he).transpose(0, 1)
        k = F.linear(xn, W[b + "attn.k.weight"]).view(T, He, he).transpose(0, 1)
        v = F.linear(xn, W[b + "attn.v.weight"]).view(T, He, he).transpose(0, 1)
        p = torch.softmax(torch.matmul(q, k.transpose(1, 2)) / math.sqrt(he) + mask, dim=-1)
        o = torch.matmul(p, v).transpose(0, 1).reshape(T, He * he)
        x = x + F.linear(o, W[b + "attn.out.weight"])
        xn = ln(x, W[b + "norm_ffn.weight"])
        x = x + F.linear(F.gelu(F.linear(xn, W[b + "ffn.fc1.weight"], W[b + "ffn.fc1.bias"])),
                         W[b + "ffn.fc2.weight"], W[b + "ffn.fc2.bias"])
    return ln(x, W["enc.final_norm.weight"])


def attn(q, k, v):
    s = torch.matmul(q.transpose(0, 1), k.permute(1, 2, 0)) / math.sqrt(h)
    o = torch.matmul(torch.softmax(s, dim=-1), v.transpose(0, 1))
    return o.transpose(0, 1).reshape(q.shape[0], D)


def decode(enc):
    T = enc.shape[0]
    a = enc + W["adapter.pos_emb.weight"][:T]
    if hp["proj"]:
        a = F.linear(a, W["adapter.proj.weight"])
    E, head = W["dec.token_embd.weight"], W["dec.lm_head.weight"]
    L = hp["n_dec"]
    cross = [(F.linear(a, W[f"dec.blocks.{l}.cross_attn.k.weight"]).view(T, H, h),
              F.linear(a, W[f"dec.blocks.{l}.cross_attn.v.weight"]).view(T, H, h)) for l in range(L)]
    budget = T * 4 * f * 13 // 32000 + 24
    if budget < 1 or budget >= hp["max_pos"]:
        budget = hp["max_pos"]
    ks, vs = [[] for _ in range(L)], [[] for _ in range(L)]
    ids, cur, n_past = [], hp["start"], 0
    while n_past < budget:
        x = E[cur][None, :]
        pp = torch.tensor([n_past])
        for l in range(L):
            b = f"dec.blocks.{l}."
            xn = ln(x, W[b + "norm_self.weight"])
            q = rope(F.linear(xn, W[b + "self_attn.q.weight"]).view(1, H, h), pp)
            ks[l].append(rope(F.linear(xn, W[b + "self_attn.k.weight"]).view(1, H, h), pp))
            vs[l].append(F.linear(xn, W[b + "self_attn.v.weight"]).view(1, H, h))
            x = x + F.linear(attn(q, torch.cat(ks[l]), torch.cat(vs[l])), W[b + "self_attn.out.weight"])
            xn = ln(x, W[b + "norm_cross.weight"])
            q = F.linear(xn, W[b + "cross_attn.q.weight"]).view(1, H, h)
            x = x + F.linear(attn(q, *cross[l]), W[b + "cross_attn.out.weight"])
            y = F.linear(ln(x, W[b + "norm_ffn.weight"]), W[b + "ffn.fc1.weight"], W[b + "ffn.fc1.bias"])
            x = x + F.linear(F.silu(y[:, G:]) * y[:, :G], W[b + "ffn.fc2.weight"], W[b + "ffn.fc2.bias"])
        logits = F.linear(ln(x, W["dec.final_norm.weight"]), head)[0]
        n_past += 1
        cur = int(torch.nonzero(logits == logits.max())[-1])
        if cur == hp["eos"]:
            break
        ids.append(cur)
    return ids


audio = torch.from_numpy(np.load(root / "audio.npy"))
for n in threads:
    print(blas_threads.pin(n), flush=True)
    best_e, best_d, ids = 1e30, 1e30, []
    for r in range(repeat + 1):
        t0 = time.perf_counter()
        enc = encode(audio)
        t1 = time.perf_counter()
        ids = decode(enc)
        t2 = time.perf_counter()
        if r == 0:
            continue
        best_e, best_d = min(best_e, (t1 - t0) * 1e3), min(best_d, (t2 - t1) * 1e3)
    print(f"row {n} enc_ms={best_e:.1f} dec_ms={best_d:.1f} ids={','.join(map(str, ids))}", flush=True)
