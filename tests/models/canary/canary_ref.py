"""Reference forward passes of the Canary encoder, cross keys and decoder in
plain PyTorch (float64), over the weights the fixture writer saved, compared
with the engine's tensor dumps.

The encoder is the FastConformer of the Parakeet reference (same subsampling
and blocks, batch norm unfused), followed by the optional projection into the
decoder width. The decoder is written from the model's definition: learned
token and position embeddings with a norm, pre-norm layers of causal
self-attention over the whole history, cross-attention over the encoder output
and a ReLU or SiLU feed-forward, a final norm and the head.

    canary_ref.py enc <weights dir> <dump dir> <prefix> key=value ...
        keys: d_model n_heads kernel n_layers proj tol
    canary_ref.py dec <weights dir> <dump dir> <prefix> key=value ...
        keys: n_layers n_heads activation n_past n_tokens tol
        files: enc.npy [T, D] encoder output, tokens.npy (n_past + n_tokens ids)
    canary_ref.py <manifest.json>
        a list of {"mode", "weights", "dumps", "prefix", "args": {key: value}}: every
        case in one process (torch starts once)
Exit status 0 when every dump agrees with the reference.
"""
import json
import math
import sys
from pathlib import Path

import numpy as np
import torch
import torch.nn.functional as F

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "parakeet"))
import encoder_ref  # noqa: E402  (the shared FastConformer reference)

torch.set_grad_enabled(False)
torch.set_default_dtype(torch.float64)

Weights = encoder_ref.Weights
lin = encoder_ref.lin
ln = encoder_ref.ln


def read_dump(d, name, shape):
    p = d / f"{name}.f32"
    if not p.exists():
        raise SystemExit(f"missing dump {p}")
    data = np.fromfile(p, dtype="<f4").astype(np.float64)
    if data.size != int(np.prod(shape)):
        raise SystemExit(f"{name}: {data.size} values, expected {shape}")
    json.loads((d / f"{name}.json").read_text())
    return data.reshape(shape)


def compare(expected, ddir, prefix, tol):
    worst = 0.0
    for name, ref in expected.items():
        ref = ref.numpy()
        got = read_dump(ddir, prefix + name, ref.shape)
        err = float(np.max(np.abs(got - ref)) / max(1.0, float(np.max(np.abs(ref)))))
        print(f"{name}: shape {list(ref.shape)} max rel err {err:.3g}")
        worst = max(worst, err)
    if worst > tol:
        print(f"FAIL: worst error {worst:.3g} > {tol}")
        return 1
    print("ok")
    return 0


def encoder(W, a):
    mel = torch.from_numpy(np.load(W.d / "mel.npy").astype(np.float64))  # [n_mels, T]
    blk = {"d_model": a["d_model"], "n_heads": a["n_heads"], "kernel": a["kernel"], "style": "regular",
           "att_left": "-1", "att_right": "-1", "conv_left": "-1", "conv_right": "-1", "conv_ln": "0"}
    expected = {}
    x = encoder_ref.pre_encode(W, mel, False)
    expected["enc.pre_encode.out"] = x
    for i in range(int(a["n_layers"])):
        x = encoder_ref.block(W, i, x, blk, {})
        if i == 0:
            expected["enc.block.0.out"] = x
    expected["enc.native"] = x
    if a["proj"] == "1":
        x = lin(x, W("enc.proj.weight"), W("enc.proj.bias"))
    expected["enc.final"] = x
    return expected


def attention(q, k, v, H, causal_from):
    """q [n, D], k and v [m, D]; query i sees keys j <= causal_from + i (None: all)."""
    n, D = q.shape
    m = k.shape[0]
    dh = D // H
    s = torch.einsum("ihd,jhd->hij", q.view(n, H, dh), k.view(m, H, dh)) / math.sqrt(dh)
    if causal_from is not None:
        i = torch.arange(n)[:, None]
        j = torch.arange(m)[None, :]
        s = s.masked_fill((j > causal_from + i)[None], -math.inf)
    p = torch.softmax(s, dim=-1)
    return torch.einsum("hij,jhd->ihd", p, v.view(m, H, dh)).reshape(n, D)


def decoder(W, a):
    L, H = int(a["n_layers"]), int(a["n_heads"])
    n_past, P = int(a["n_past"]), int(a["n_tokens"])
    enc = torch.from_numpy(np.load(W.d / "enc.npy").astype(np.float64))  # [T, D]
    ids = torch.from_numpy(np.load(W.d / "tokens.npy").astype(np.int64)).reshape(-1)
    N = n_past + P
    assert ids.numel() == N
    act = F.relu if a["activation"] == "relu" else F.silu
    expected = {}
    ck, cv = [], []
    for l in range(L):
        p = f"dec.layer.{l}.cross_attn."
        ck.append(lin(enc, W(p + "k.weight"), W(p + "k.bias")))
        cv.append(lin(enc, W(p + "v.weight"), W(p + "v.bias")))
    expected["kv.cross_k"] = torch.stack(ck)
    expected["kv.cross_v"] = torch.stack(cv)

    x = W("dec.embed.token.weight")[ids] + W("dec.embed.pos_enc")[torch.arange(N)]
    x = ln(x, W("dec.embed.norm.weight"), W("dec.embed.norm.bias"))
    expected["dec.embed_norm"] = x[n_past:]
    taps = {0, L // 2, L - 1}
    for l in range(L):
        p = f"dec.layer.{l}."
        g = lambda n: W(p + n)
        h = ln(x, g("norm1.weight"), g("norm1.bias"))
        q = lin(h, g("self_attn.q.weight"), g("self_attn.q.bias"))
        k = lin(h, g("self_attn.k.weight"), g("self_attn.k.bias"))
        v = lin(h, g("self_attn.v.weight"), g("self_attn.v.bias"))
        x = x + lin(attention(q, k, v, H, 0), g("self_attn.o.weight"), g("self_attn.o.bias"))
        if l in taps:
            expected[f"dec.layer.{l}.self_attn.out"] = x[n_past:]
        h = ln(x, g("norm2.weight"), g("norm2.bias"))
        q = lin(h, g("cross_attn.q.weight"), g("cross_attn.q.bias"))
        x = x + lin(attention(q, ck[l], cv[l], H, None), g("cross_attn.o.weight"), g("cross_attn.o.bias"))
        if l in taps:
            expected[f"dec.layer.{l}.cross_attn.out"] = x[n_past:]
        h = ln(x, g("norm3.weight"), g("norm3.bias"))
        x = x + lin(act(lin(h, g("ffn.up.weight"), g("ffn.up.bias"))), g("ffn.down.weight"), g("ffn.down.bias"))
        if l in taps:
            expected[f"dec.layer.{l}.ffn.out"] = x[n_past:]
    h = ln(x, W("dec.norm.weight"), W("dec.norm.bias"))
    logits = lin(h, W("dec.head.weight"), W("dec.head.bias"))
    expected["dec.logits_raw"] = logits[n_past:]
    expected["dec.logits"] = torch.log_softmax(logits, dim=-1)[n_past:]
    return expected


def run_case(mode, wdir, ddir, prefix, a):
    W = Weights(Path(wdir))
    expected = encoder(W, a) if mode == "enc" else decoder(W, a)
    return compare(expected, Path(ddir), prefix, float(a.get("tol", "1e-4")))


def main():
    if len(sys.argv) == 2:
        failed = 0
        for c in json.loads(Path(sys.argv[1]).read_text()):
            print(f"== {c['prefix']}")
            failed += run_case(c["mode"], c["weights"], c["dumps"], c["prefix"], c["args"])
        return 1 if failed else 0
    a = dict(s.split("=", 1) for s in sys.argv[5:])
    return run_case(sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], a)


if __name__ == "__main__":
    sys.exit(main())
