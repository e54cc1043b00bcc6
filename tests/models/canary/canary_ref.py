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
        keys: d_model n_heads kernel n_layers proj tol [family]
    canary_ref.py dec <weights dir> <dump dir> <prefix> key=value ...
        keys: n_layers n_heads activation n_past n_tokens tol [family log_softmax]
        files: enc.npy [T, D] encoder output, tokens.npy (n_past + n_tokens ids)
    family=cohere reads the Cohere ASR names (always projected; decoder layers
    "dec.blocks.%d" with the head tied to the token embedding and "head.bias")
    and compares its dump names; log_softmax=0 leaves its logits raw.
    canary_ref.py greedy <weights dir> - - key=value ...
        keys: the encoder's, dec_layers dec_heads activation prompt (ids, comma-separated) eos budget
        files: mel.npy [n_mels, T] features; prints the greedy ids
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


# The decoder's tensor names of each family.
NAMES = {
    "canary": {"layer": "dec.layer.{}.", "norm1": "norm1", "norm2": "norm2", "norm3": "norm3", "o": "o",
               "up": "ffn.up", "down": "ffn.down", "final": "dec.norm", "head_w": "dec.head.weight",
               "head_b": "dec.head.bias", "proj": "enc.proj"},
    "cohere": {"layer": "dec.blocks.{}.", "norm1": "norm_self", "norm2": "norm_cross", "norm3": "norm_ff",
               "o": "out", "up": "ff.dense_in", "down": "ff.dense_out", "final": "dec.final_norm",
               "head_w": "dec.embed.token.weight", "head_b": "head.bias", "proj": "enc_dec_proj"},
}


def encoder(W, a):
    mel = torch.from_numpy(np.load(W.d / "mel.npy").astype(np.float64))  # [n_mels, T]
    blk = {"d_model": a["d_model"], "n_heads": a["n_heads"], "kernel": a["kernel"], "style": "regular",
           "att_left": "-1", "att_right": "-1", "conv_left": "-1", "conv_right": "-1", "conv_ln": "0"}
    fam = a.get("family", "canary")
    n = int(a["n_layers"])
    mid = max(n // 2 - 1, 0) if fam == "cohere" else n // 2
    expected = {}
    x = encoder_ref.pre_encode(W, mel, False)
    expected["enc.pre_encode.out"] = x
    for i in range(n):
        x = encoder_ref.block(W, i, x, blk, {})
        if i == 0 or (fam == "cohere" and i in (mid, n - 1)):
            expected[f"enc.block.{i}.out"] = x
    native = x
    if a["proj"] == "1" or fam == "cohere":
        p = NAMES[fam]["proj"]
        x = lin(x, W(p + ".weight"), W(p + ".bias"))
    if fam == "cohere":
        expected["enc.final"] = native
        expected["enc_dec_proj.out"] = x
    else:
        expected["enc.native"] = native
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


def decoder_forward(W, enc, ids, L, H, act, n_past, expected, fam="canary"):
    """Every layer over the whole history ids; taps of the last rows from n_past on."""
    nm = NAMES[fam]
    N = ids.numel()
    ck, cv = [], []
    for l in range(L):
        p = nm["layer"].format(l) + "cross_attn."
        ck.append(lin(enc, W(p + "k.weight"), W(p + "k.bias")))
        cv.append(lin(enc, W(p + "v.weight"), W(p + "v.bias")))
    expected["kv.cross_k"] = torch.stack(ck)
    expected["kv.cross_v"] = torch.stack(cv)

    x = W("dec.embed.token.weight")[ids] + W("dec.embed.pos_enc")[torch.arange(N)]
    x = ln(x, W("dec.embed.norm.weight"), W("dec.embed.norm.bias"))
    expected["dec.embed_norm"] = x[n_past:]
    taps = {0, L // 2, L - 1} if fam == "canary" else set()
    o, up, down = nm["o"], nm["up"], nm["down"]
    for l in range(L):
        p = nm["layer"].format(l)
        g = lambda n: W(p + n)
        h = ln(x, g(nm["norm1"] + ".weight"), g(nm["norm1"] + ".bias"))
        q = lin(h, g("self_attn.q.weight"), g("self_attn.q.bias"))
        k = lin(h, g("self_attn.k.weight"), g("self_attn.k.bias"))
        v = lin(h, g("self_attn.v.weight"), g("self_attn.v.bias"))
        x = x + lin(attention(q, k, v, H, 0), g(f"self_attn.{o}.weight"), g(f"self_attn.{o}.bias"))
        if l in taps:
            expected[f"dec.layer.{l}.self_attn.out"] = x[n_past:]
        h = ln(x, g(nm["norm2"] + ".weight"), g(nm["norm2"] + ".bias"))
        q = lin(h, g("cross_attn.q.weight"), g("cross_attn.q.bias"))
        x = x + lin(attention(q, ck[l], cv[l], H, None), g(f"cross_attn.{o}.weight"), g(f"cross_attn.{o}.bias"))
        if l in taps:
            expected[f"dec.layer.{l}.cross_attn.out"] = x[n_past:]
        h = ln(x, g(nm["norm3"] + ".weight"), g(nm["norm3"] + ".bias"))
        x = x + lin(act(lin(h, g(up + ".weight"), g(up + ".bias"))), g(down + ".weight"), g(down + ".bias"))
        if l in taps:
            expected[f"dec.layer.{l}.ffn.out"] = x[n_past:]
        if fam == "cohere" and l < 64:
            expected[f"dec.block.{l}.out"] = x[n_past:]
    h = ln(x, W(nm["final"] + ".weight"), W(nm["final"] + ".bias"))
    if fam == "cohere":
        expected["dec.out_before_head"] = h[n_past:]
    return lin(h, W(nm["head_w"]), W(nm["head_b"]))


def decoder(W, a):
    L, H = int(a["n_layers"]), int(a["n_heads"])
    n_past, P = int(a["n_past"]), int(a["n_tokens"])
    enc = torch.from_numpy(np.load(W.d / "enc.npy").astype(np.float64))  # [T, D]
    ids = torch.from_numpy(np.load(W.d / "tokens.npy").astype(np.int64)).reshape(-1)
    assert ids.numel() == n_past + P
    act = F.relu if a["activation"] == "relu" else F.silu
    fam = a.get("family", "canary")
    expected = {}
    logits = decoder_forward(W, enc, ids, L, H, act, n_past, expected, fam)
    expected["dec.logits_raw"] = logits[n_past:]
    if a.get("log_softmax", "1") == "1":
        expected["dec.logits"] = torch.log_softmax(logits, dim=-1)[n_past:]
    else:
        expected["dec.logits"] = logits[n_past:]
    return expected


def greedy(W, a):
    """Greedy decoding from the prompt: the encoder over mel.npy, then one full
    decoder pass per new token. Prints the ids (eos not included) and the
    smallest gap between the best and second-best logit met on the way."""
    fam = a.get("family", "canary")
    enc = encoder(W, a)["enc_dec_proj.out" if fam == "cohere" else "enc.final"]
    L, H = int(a["dec_layers"]), int(a["dec_heads"])
    act = F.relu if a["activation"] == "relu" else F.silu
    ids = [int(t) for t in a["prompt"].split(",")]
    eos, budget = int(a["eos"]), int(a["budget"])
    out, gap = [], math.inf
    for _ in range(budget):
        logits = decoder_forward(W, enc, torch.tensor(ids), L, H, act, 0, {}, fam)[-1]
        top = torch.topk(logits, 2).values
        gap = min(gap, float(top[0] - top[1]))
        t = int(torch.argmax(logits))
        if t == eos:
            break
        out.append(t)
        ids.append(t)
    print("tokens " + " ".join(str(t) for t in out))
    print(f"gap {gap:.6g}")
    return 0


def run_case(mode, wdir, ddir, prefix, a):
    W = Weights(Path(wdir))
    if mode == "greedy":
        return greedy(W, a)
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
