"""Reference forward pass of the Granite Speech decoder prompt pass in plain
PyTorch (float64), over the weights the fixture writer saved, compared with
the engine's tensor dumps; with mode=run the whole chain from the dumped
stacked features (encoder, projector, prompt pass).

Written from the model's definition: token embeddings with the audio rows in
place of the placeholders, times embedding_multiplier; per layer RMSNorm,
Q/K/V without bias, NeoX rotary positions, causal grouped-query attention
(query head i reads KV head i // (Hq / Hkv)) with the softmax scale
attention_multiplier, the output projection times residual_multiplier added
back, RMSNorm, SwiGLU from the separate gate and up weights, the down
projection times residual_multiplier added back; final RMSNorm and the head
(the token embedding when tied) divided by logits_scaling, on the last row.

    decoder_ref.py <cases file>

Each line: <weights dir> <dump dir> <dump prefix> key=value ...; exit status
0 when every dump agrees.
"""
import math
import sys
from pathlib import Path

import numpy as np
import torch
import torch.nn.functional as F

sys.path.insert(0, str(Path(__file__).resolve().parent))
import encoder_ref  # noqa: E402

torch.set_grad_enabled(False)
torch.set_default_dtype(torch.float64)
torch.set_num_threads(2)


def rms(x, w, eps):
    return x / torch.sqrt((x * x).mean(dim=-1, keepdim=True) + eps) * w


def rope(x, theta):
    T, H, hd = x.shape
    half = hd // 2
    inv = theta ** (-torch.arange(half, dtype=torch.float64) * 2.0 / hd)
    ang = torch.arange(T, dtype=torch.float64)[:, None] * inv[None, :]
    c, s = torch.cos(ang)[:, None, :], torch.sin(ang)[:, None, :]
    a, b = x[..., :half], x[..., half:]
    return torch.cat([a * c - b * s, a * s + b * c], dim=-1)


def decoder(W, ids, audio, n_prefix, a):
    L, Hq, Hkv = int(a["layers"]), int(a["heads"]), int(a["kv_heads"])
    emb_mult, attn_mult, res_mult = float(a["emb"]), float(a["attn"]), float(a["res"])
    logit_scale, eps, theta = float(a["logits"]), float(a["eps"]), float(a["theta"])
    emb = W("dec.token_embd.weight")
    tok = emb[ids]
    na = audio.shape[0]
    x = torch.cat([tok[:n_prefix], audio, tok[n_prefix + na:]], dim=0)
    taps = {"dec.token_emb": tok, "dec.audio_injected": x}
    x = x * emb_mult
    T, E = x.shape
    hd = E // Hq
    G = Hq // Hkv
    causal = torch.full((T, T), float("-inf")).triu(1)
    for i in range(L):
        b = f"dec.blocks.{i}."
        h = rms(x, W(b + "norm_attn.weight"), eps)
        q = rope((h @ W(b + "attn.q.weight").T).reshape(T, Hq, hd), theta)
        k = rope((h @ W(b + "attn.k.weight").T).reshape(T, Hkv, hd), theta)
        v = (h @ W(b + "attn.v.weight").T).reshape(T, Hkv, hd)
        k = k.repeat_interleave(G, dim=1)
        v = v.repeat_interleave(G, dim=1)
        s = torch.einsum("thd,shd->hts", q, k) * attn_mult + causal
        o = torch.einsum("hts,shd->thd", torch.softmax(s, dim=-1), v).reshape(T, Hq * hd)
        x = x + res_mult * (o @ W(b + "attn.o.weight").T)
        h = rms(x, W(b + "norm_ffn.weight"), eps)
        f = F.silu(h @ W(b + "ffn.gate.weight").T) * (h @ W(b + "ffn.up.weight").T)
        x = x + res_mult * (f @ W(b + "ffn.down.weight").T)
        if i in (0, L // 2, L - 1):
            taps[f"dec.block.{i}.out"] = x
    n = rms(x, W("dec.output_norm.weight"), eps)
    taps["dec.out_before_head"] = n
    head = W("dec.output.weight") if a["tied"] == "0" else emb
    taps["dec.logits_raw"] = (head @ n[-1]) / logit_scale
    return taps


def check(line):
    parts = line.split()
    wdir, ddir, prefix = Path(parts[0]), Path(parts[1]), parts[2]
    a = dict(p.split("=", 1) for p in parts[3:])
    W = encoder_ref.weights(wdir)
    ids = torch.from_numpy(np.load(wdir / "ids.npy").astype(np.int64)).reshape(-1)
    n_prefix = int(a["n_prefix"])
    taps = {}
    if a.get("mode") == "run":
        raw = np.fromfile(ddir / f"{prefix}enc.mel.in.f32", dtype="<f4").astype(np.float64)
        rows = torch.from_numpy(raw).reshape(-1, int(a["input_dim"]))
        taps["enc.mel.in"] = rows
        cats = [] if a["cats"] == "-" else [int(v) for v in a["cats"].split(",")]
        t, out = encoder_ref.encoder(W, rows, int(a["enc_layers"]), int(a["enc_heads"]), int(a["context"]),
                                     int(a["max_pos"]), cats)
        taps.update(t)
        p = encoder_ref.projector(W, out, int(a["prj_heads"]), int(a["window"]), int(a["nq"]), float(a["prj_eps"]),
                                  int(a["prj_layers"]))
        taps.update(p)
        audio = p["proj.out"]
    else:
        audio = torch.from_numpy(np.load(wdir / "audio.npy").astype(np.float64))
    taps.update(decoder(W, ids, audio, n_prefix, a))
    return encoder_ref.compare(ddir, prefix, taps, float(a["tol"]))


def main():
    lines = [l for l in Path(sys.argv[1]).read_text().splitlines() if l.strip()]
    results = [check(l) for l in lines]
    sys.exit(0 if lines and all(results) else 1)


if __name__ == "__main__":
    main()
