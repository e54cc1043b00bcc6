"""Reference forward pass of a Moonshine Streaming model in float64 PyTorch,
over the weights the fixture writer saved, compared with the engine's
tensor dumps.

Written from the model's definition: the samples cut into frames, each frame
normalised to zero mean and unit (biased) variance, compressed by
asinh(x * exp(log_k)), embedded by a linear layer with SiLU, two causal
stride-2 convolutions of kernel 5 (four zero frames on the left), then
pre-norm transformer blocks whose attention admits key j for query i only
when -right < i - j < left (no positions), an adapter adding learned position
rows (and projecting to the decoder width), and a decoder with rotary
self-attention in adjacent pairs, cross-attention, a gated SiLU feed-forward
and a separate output head. Greedy decoding takes the last of equal maxima
and stops at eos or at the generation budget.

    mss_ref.py (<fixture dir> <dump dir or -> <tol>)...

Prints, per case, "ids: ..." and "end: eos|cap"; exit status 0 when every
dump of every case agrees.
"""
import json
import math
import sys
from pathlib import Path

import numpy as np
import torch
import torch.nn.functional as F

torch.set_grad_enabled(False)
torch.set_default_dtype(torch.float64)
torch.set_num_threads(1)


def dumped(i, n):
    if n <= 8 or i == 0 or i == n - 1:
        return True
    return any(i == round((n - 1) * q) for q in (0.25, 0.5, 0.75))  # round: half to even


def case(root, dump_dir, tol):
    hp = json.loads((root / "hp.json").read_text())
    _w = {}

    def W(name):
        if name not in _w:
            _w[name] = torch.from_numpy(np.load(root / f"{name}.npy").astype(np.float64))
        return _w[name]

    failures = []

    def check(name, ref):
        if dump_dir is None:
            return
        path = dump_dir / f"{name}.f32"
        if not path.exists():
            failures.append(f"{name}: no dump")
            return
        got = np.fromfile(path, dtype=np.float32).astype(np.float64)
        r = ref.reshape(-1).numpy()
        if got.size != r.size:
            failures.append(f"{name}: size {got.size} != {r.size}")
            return
        err = np.max(np.abs(got - r)) / max(1.0, np.max(np.abs(r)))
        print(f"{name}: rel err {err:.2e}")
        if not err <= tol:
            failures.append(f"{name}: rel err {err:.3e} > {tol}")

    def ln(x, w):
        return F.layer_norm(x, (x.shape[-1],), w, None, eps=1e-5)

    f = hp["f"]
    x = torch.from_numpy(np.load(root / "audio.npy").astype(np.float64))
    n = x.shape[0]
    n_pad = -(-n // f) * f
    x = torch.cat([x, torch.zeros(n_pad - n)])
    fr = x.reshape(-1, f)  # [frames, f]
    mu = fr.mean(dim=1, keepdim=True)
    var = ((fr - mu) ** 2).mean(dim=1, keepdim=True)
    y = (fr - mu) / torch.sqrt(var + np.float32(hp["cmvn_eps"]))
    check("enc.embedder.cmvn.out", y)
    y = torch.asinh(y * torch.exp(W("enc.embedder.comp.log_k")[0]))
    check("enc.embedder.comp.out", y)
    y = F.silu(y @ W("enc.embedder.linear.weight").T)  # [frames, d]
    check("enc.embedder.linear.out", y)

    def causal(t, w, b):  # t [T, C] -> [ceil(T/2), C_out]
        t = F.pad(t.T[None], (4, 0))
        return F.conv1d(t, w, b, stride=2)[0].T

    y = F.silu(causal(y, W("enc.embedder.conv1.weight"), W("enc.embedder.conv1.bias")))
    check("enc.embedder.conv1.out", y)
    y = causal(y, W("enc.embedder.conv2.weight"), W("enc.embedder.conv2.bias"))
    check("enc.embedder.conv2.out", y)

    T = y.shape[0]
    He, he = hp["enc_heads"], hp["enc_head_dim"]
    idx = torch.arange(T)
    delta = idx[:, None] - idx[None, :]
    xe = y
    L = hp["n_enc"]
    for i in range(L):
        left, right = hp["windows"][2 * i], hp["windows"][2 * i + 1]
        allowed = (delta > -right) & (delta < left)
        b = f"enc.blocks.{i}."
        xn = ln(xe, W(b + "norm_attn.weight"))
        q = (xn @ W(b + "attn.q.weight").T).reshape(T, He, he)
        k = (xn @ W(b + "attn.k.weight").T).reshape(T, He, he)
        v = (xn @ W(b + "attn.v.weight").T).reshape(T, He, he)
        s = torch.einsum("qhe,khe->hqk", q, k) / math.sqrt(he)
        s = s.masked_fill(~allowed[None], float("-inf"))
        o = torch.einsum("hqk,khe->qhe", torch.softmax(s, dim=-1), v).reshape(T, He * he)
        xe = xe + o @ W(b + "attn.out.weight").T
        xn = ln(xe, W(b + "norm_ffn.weight"))
        h1 = F.gelu(xn @ W(b + "ffn.fc1.weight").T + W(b + "ffn.fc1.bias"))
        xe = xe + h1 @ W(b + "ffn.fc2.weight").T + W(b + "ffn.fc2.bias")
        if dumped(i, L):
            check(f"enc.block.{i}.out", xe)
    enc = ln(xe, W("enc.final_norm.weight"))
    check("enc.final", enc)

    pe = W("adapter.pos_emb.weight")[:T]
    check("adapter.pos_emb", pe)
    a = enc + pe
    if hp["proj"]:
        a = a @ W("adapter.proj.weight").T
    check("adapter.out", a)

    D, H = hp["D"], hp["dec_heads"]
    h = D // H
    n_rot = int(math.floor(hp["dec_head_dim"] * np.float32(hp["rotary"])))
    n_rot -= n_rot % 2
    theta = hp["theta"]

    def rope(t, pos):  # t [T, H, h]; pairs (2i, 2i+1) of the first n_rot dims
        out = t.clone()
        j = torch.arange(n_rot // 2, dtype=torch.float64)
        ang = pos[:, None].double() * (theta ** (-2.0 * j / n_rot))[None, :]
        c, s_ = torch.cos(ang)[:, None, :], torch.sin(ang)[:, None, :]
        x0, x1 = t[..., 0:n_rot:2], t[..., 1:n_rot:2]
        out[..., 0:n_rot:2] = x0 * c - x1 * s_
        out[..., 1:n_rot:2] = x0 * s_ + x1 * c
        return out

    def attn(q, k, v):
        s = torch.einsum("qhe,khe->hqk", q, k) / math.sqrt(h)
        return torch.einsum("hqk,khe->qhe", torch.softmax(s, dim=-1), v).reshape(q.shape[0], D)

    E, head = W("dec.token_embd.weight"), W("dec.lm_head.weight")
    G, Ld = hp["G"], hp["n_dec"]
    cross = []
    for l in range(Ld):
        b = f"dec.blocks.{l}."
        cross.append(((a @ W(b + "cross_attn.k.weight").T).reshape(T, H, h),
                      (a @ W(b + "cross_attn.v.weight").T).reshape(T, H, h)))
    sk = [[] for _ in range(Ld)]
    sv = [[] for _ in range(Ld)]

    def step(tok, p, first):
        xd = E[tok][None, :]
        if first:
            check("dec.token_emb", xd)
            check("dec.embed_sum", xd)
        pp = torch.tensor([p])
        for l in range(Ld):
            b = f"dec.blocks.{l}."
            xn = ln(xd, W(b + "norm_self.weight"))
            q = rope((xn @ W(b + "self_attn.q.weight").T).reshape(1, H, h), pp)
            sk[l].append(rope((xn @ W(b + "self_attn.k.weight").T).reshape(1, H, h), pp))
            sv[l].append((xn @ W(b + "self_attn.v.weight").T).reshape(1, H, h))
            xd = xd + attn(q, torch.cat(sk[l]), torch.cat(sv[l])) @ W(b + "self_attn.out.weight").T
            xn = ln(xd, W(b + "norm_cross.weight"))
            q = (xn @ W(b + "cross_attn.q.weight").T).reshape(1, H, h)
            xd = xd + attn(q, *cross[l]) @ W(b + "cross_attn.out.weight").T
            xn = ln(xd, W(b + "norm_ffn.weight"))
            y2 = xn @ W(b + "ffn.fc1.weight").T + W(b + "ffn.fc1.bias")
            val, gate = y2[:, :G], y2[:, G:]
            xd = xd + (F.silu(gate) * val) @ W(b + "ffn.fc2.weight").T + W(b + "ffn.fc2.bias")
            if first and dumped(l, Ld):
                check(f"dec.block.{l}.out", xd)
        hn = ln(xd, W("dec.final_norm.weight"))
        logits = (hn @ head.T)[0]
        if first:
            check("dec.out_before_head", hn)
            check("dec.logits_raw", logits)
            check("dec.logits", torch.log_softmax(logits, dim=-1))
        if p == 20:
            check("dec.logits_raw.gen20", logits)
        return int(torch.nonzero(logits == logits.max())[-1])

    Q, eos = hp["max_pos"], hp["eos"]
    budget = T * 4 * f * 13 // 32000 + 24
    if budget < 1 or budget >= Q:
        budget = Q
    ids = []
    cur = step(hp["start"], 0, True)
    n_past = 1
    if cur != eos:
        ids.append(cur)
    while cur != eos and n_past < budget:
        cur = step(cur, n_past, False)
        n_past += 1
        if cur != eos:
            ids.append(cur)
    print("T:", T)
    print("ids:", " ".join(str(i) for i in ids))
    print("end:", "eos" if cur == eos else "cap")
    for f_ in failures:
        print("FAIL", f_)
    return not failures


ok = True
args = sys.argv[1:]
for i in range(0, len(args) - 2, 3):
    print("case:", args[i])
    ok = case(Path(args[i]), None if args[i + 1] == "-" else Path(args[i + 1]), float(args[i + 2])) and ok
sys.exit(0 if ok else 1)
