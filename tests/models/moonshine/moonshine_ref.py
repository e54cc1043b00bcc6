"""Reference forward pass of a Moonshine model in float64 PyTorch, over the
weights the fixture writer saved, compared with the engine's tensor dumps.

Written from the model's definition: a raw-audio stem (valid convolutions,
tanh, one-group normalisation over channels and time, erf GELU), pre-norm
transformer blocks with rotary positions on the first dimensions of every
head in adjacent pairs, a decoder with self-attention, cross-attention over
the encoder output and a gated SiLU feed-forward, and an output head tied to
the token embedding. Greedy decoding takes the last of equal maxima.

    moonshine_ref.py (<fixture dir> <dump dir or -> <tol>)...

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


def case(root, dump_dir, tol):
    hp = json.loads((root / "hp.json").read_text())

    _weights = {}

    def W(name):
        if name not in _weights:
            _weights[name] = torch.from_numpy(np.load(root / f"{name}.npy").astype(np.float64))
        return _weights[name]

    d, H = hp["d"], hp["n_heads"]
    h = d // H
    n_rot = int(math.floor(h * np.float32(hp["rotary"])))
    n_rot -= n_rot % 2
    theta = hp["theta"]
    eps = hp["eps"]

    def ln(x, w):
        return F.layer_norm(x, (x.shape[-1],), w, None, eps=1e-5)

    def rope(x, pos):
        """x [T, H, h]; rotates pairs (2i, 2i+1) of the first n_rot dims."""
        out = x.clone()
        i = torch.arange(n_rot // 2, dtype=torch.float64)
        inv = theta ** (-2.0 * i / n_rot)
        ang = pos[:, None].double() * inv[None, :]  # [T, n_rot/2]
        c, s = torch.cos(ang)[:, None, :], torch.sin(ang)[:, None, :]
        x0, x1 = x[..., 0:n_rot:2], x[..., 1:n_rot:2]
        out[..., 0:n_rot:2] = x0 * c - x1 * s
        out[..., 1:n_rot:2] = x0 * s + x1 * c
        return out

    def attn(q, k, v, causal_upto=None):
        """q [Tq, H, h], k/v [Tk, H, h] -> [Tq, d]."""
        s = torch.einsum("qhe,khe->hqk", q, k) / math.sqrt(h)
        p = torch.softmax(s, dim=-1)
        o = torch.einsum("hqk,khe->qhe", p, v)
        return o.reshape(q.shape[0], d)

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

    x = torch.from_numpy(np.load(root / "audio.npy").astype(np.float64))
    s0, s1, s2 = hp["strides"]
    y = F.conv1d(x[None, None, :], W("enc.conv.0.weight"), stride=s0)
    y = torch.tanh(y)[0]  # [c0, L1]
    check("enc.conv1.out", y.T)
    mu, var = y.mean(), y.var(unbiased=False)
    y = (y - mu) / torch.sqrt(var + eps)
    y = y * W("enc.conv.norm.weight")[:, None] + W("enc.conv.norm.bias")[:, None]
    check("enc.groupnorm.out", y.T)
    y = F.gelu(F.conv1d(y[None], W("enc.conv.1.weight"), W("enc.conv.1.bias"), stride=s1))
    check("enc.conv2.out", y[0].T)
    y = F.gelu(F.conv1d(y, W("enc.conv.2.weight"), W("enc.conv.2.bias"), stride=s2))[0]
    check("enc.conv3.out", y.T)
    xe = y.T.clone()  # [T, d]
    T = xe.shape[0]
    pos = torch.arange(T)
    for i in range(hp["n_enc"]):
        b = f"enc.blocks.{i}."
        xn = ln(xe, W(b + "norm_attn.weight"))
        q = rope((xn @ W(b + "attn.q.weight").T).reshape(T, H, h), pos)
        k = rope((xn @ W(b + "attn.k.weight").T).reshape(T, H, h), pos)
        v = (xn @ W(b + "attn.v.weight").T).reshape(T, H, h)
        xe = xe + attn(q, k, v) @ W(b + "attn.out.weight").T
        xn = ln(xe, W(b + "norm_ffn.weight"))
        f = F.gelu(xn @ W(b + "ffn.fc1.weight").T + W(b + "ffn.fc1.bias"))
        xe = xe + f @ W(b + "ffn.fc2.weight").T + W(b + "ffn.fc2.bias")
        check(f"enc.block.{i}.out", xe)
    enc = ln(xe, W("enc.final_norm.weight"))
    check("enc.final", enc)

    E = W("dec.token_embd.weight")  # [V, d]
    G = hp["G"]
    cross = []
    for l in range(hp["n_dec"]):
        b = f"dec.blocks.{l}."
        cross.append(((enc @ W(b + "cross_attn.k.weight").T).reshape(T, H, h),
                      (enc @ W(b + "cross_attn.v.weight").T).reshape(T, H, h)))
    self_k = [[] for _ in range(hp["n_dec"])]
    self_v = [[] for _ in range(hp["n_dec"])]

    def step(tok, p, first):
        x = E[tok][None, :]
        if first:
            check("dec.token_emb", x)
            check("dec.embed_sum", x)
        pp = torch.tensor([p])
        for l in range(hp["n_dec"]):
            b = f"dec.blocks.{l}."
            xn = ln(x, W(b + "norm_self.weight"))
            q = rope((xn @ W(b + "self_attn.q.weight").T).reshape(1, H, h), pp)
            self_k[l].append(rope((xn @ W(b + "self_attn.k.weight").T).reshape(1, H, h), pp))
            self_v[l].append((xn @ W(b + "self_attn.v.weight").T).reshape(1, H, h))
            k, v = torch.cat(self_k[l]), torch.cat(self_v[l])
            x = x + attn(q, k, v) @ W(b + "self_attn.out.weight").T
            xn = ln(x, W(b + "norm_cross.weight"))
            q = (xn @ W(b + "cross_attn.q.weight").T).reshape(1, H, h)
            x = x + attn(q, *cross[l]) @ W(b + "cross_attn.out.weight").T
            xn = ln(x, W(b + "norm_ffn.weight"))
            y = xn @ W(b + "ffn.fc1.weight").T + W(b + "ffn.fc1.bias")
            val, gate = y[:, :G], y[:, G:]
            x = x + (F.silu(gate) * val) @ W(b + "ffn.fc2.weight").T + W(b + "ffn.fc2.bias")
            if first:
                check(f"dec.block.{l}.out", x)
        hn = ln(x, W("dec.final_norm.weight"))
        logits = (hn @ E.T)[0]
        if first:
            check("dec.out_before_head", hn)
            check("dec.logits_raw", logits)
            check("dec.logits", torch.log_softmax(logits, dim=-1))
        if p == 20:
            check("dec.logits_raw.gen20", logits)
        m = logits.max()
        return int(torch.nonzero(logits == m)[-1])

    q_cap, eos = hp["max_pos"], hp["eos"]
    ids = []
    n_past = 0
    cur = step(hp["start"], 0, True)
    n_past = 1
    if cur != eos:
        ids.append(cur)
    while cur != eos and n_past < q_cap:
        cur = step(cur, n_past, False)
        n_past += 1
        if cur != eos:
            ids.append(cur)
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
