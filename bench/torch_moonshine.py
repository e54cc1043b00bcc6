"""Plain PyTorch Moonshine over the benchmark's weights: the raw-audio stem,
rotary encoder blocks, and greedy decoding with a KV cache to a fixed cap,
timed per thread count.

    torch_moonshine.py <dir> threads=1,8 repeat=3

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

d, H = hp["d"], hp["n_heads"]
h = d // H
n_rot = int(math.floor(h * np.float32(hp["rotary"])))
n_rot -= n_rot % 2
G = hp["G"]
s0, s1, s2 = hp["strides"]
inv = hp["theta"] ** (-2.0 * torch.arange(n_rot // 2, dtype=torch.float32) / n_rot)


def ln(x, w):
    return F.layer_norm(x, (x.shape[-1],), w, None, eps=1e-5)


def rope(x, pos):
    ang = pos[:, None].float() * inv[None, :]
    c, s = torch.cos(ang)[:, None, :], torch.sin(ang)[:, None, :]
    x0, x1 = x[..., 0:n_rot:2], x[..., 1:n_rot:2]
    r = torch.stack((x0 * c - x1 * s, x0 * s + x1 * c), dim=-1).flatten(-2)
    return torch.cat((r, x[..., n_rot:]), dim=-1)


def attn(q, k, v):
    s = torch.matmul(q.transpose(0, 1), k.permute(1, 2, 0)) / math.sqrt(h)  # [H, Tq, Tk]
    o = torch.matmul(torch.softmax(s, dim=-1), v.transpose(0, 1))  # [H, Tq, h]
    return o.transpose(0, 1).reshape(q.shape[0], d)


def encode(x):
    y = torch.tanh(F.conv1d(x[None, None, :], W["enc.conv.0.weight"], stride=s0))[0]
    y = F.group_norm(y[None], 1, W["enc.conv.norm.weight"], W["enc.conv.norm.bias"], eps=hp["eps"])
    y = F.gelu(F.conv1d(y, W["enc.conv.1.weight"], W["enc.conv.1.bias"], stride=s1))
    y = F.gelu(F.conv1d(y, W["enc.conv.2.weight"], W["enc.conv.2.bias"], stride=s2))[0]
    x = y.T.contiguous()
    T = x.shape[0]
    pos = torch.arange(T)
    for i in range(hp["n_enc"]):
        b = f"enc.blocks.{i}."
        xn = ln(x, W[b + "norm_attn.weight"])
        q = rope(F.linear(xn, W[b + "attn.q.weight"]).view(T, H, h), pos)
        k = rope(F.linear(xn, W[b + "attn.k.weight"]).view(T, H, h), pos)
        v = F.linear(xn, W[b + "attn.v.weight"]).view(T, H, h)
        x = x + F.linear(attn(q, k, v), W[b + "attn.out.weight"])
        xn = ln(x, W[b + "norm_ffn.weight"])
        x = x + F.linear(F.gelu(F.linear(xn, W[b + "ffn.fc1.weight"], W[b + "ffn.fc1.bias"])),
                         W[b + "ffn.fc2.weight"], W[b + "ffn.fc2.bias"])
    return ln(x, W["enc.final_norm.weight"])


def decode(enc):
    T = enc.shape[0]
    E = W["dec.token_embd.weight"]
    L = hp["n_dec"]
    cross = [(F.linear(enc, W[f"dec.blocks.{l}.cross_attn.k.weight"]).view(T, H, h),
              F.linear(enc, W[f"dec.blocks.{l}.cross_attn.v.weight"]).view(T, H, h)) for l in range(L)]
    ks, vs = [[] for _ in range(L)], [[] for _ in range(L)]
    ids, cur, n_past = [], hp["start"], 0
    while n_past < hp["max_pos"]:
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
        logits = F.linear(ln(x, W["dec.final_norm.weight"]), E)[0]
        n_past += 1
        m = logits.max()
        cur = int(torch.nonzero(logits == m)[-1])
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
