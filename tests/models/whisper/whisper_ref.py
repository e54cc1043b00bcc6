"""Reference forward pass of the Whisper encoder and decoder in plain PyTorch
(float64), over the weights the fixture writer saved, compared with the
engine's tensor dumps and the logits the test read back.

Written from the model's definition: two convolutions (stride 1 and 2,
padding 1) with the exact erf GELU, learned positions, pre-norm blocks with
layer norm eps 1e-5, keys without bias, scores scaled by 1/sqrt(head width),
a causal decoder with cross-attention, and the token table as the output head.

    whisper_ref.py <weights dir> <work dir> <dump dir> <dump prefix>

The work dir holds mel.npy [frames, mels] (frame-major), enc_engine.npy
[T_enc, d] (the engine's encoder output, the decoder's input), tokens.npy and
every logits_<path>.npy [n, vocab] to check (raw logits of each position,
teacher-forced). Names containing "f16" get the looser tolerance of a half-
precision cache. Exit status 0 when everything agrees.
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


class Weights:
    def __init__(self, d):
        self.d = d

    def __call__(self, name):
        return torch.from_numpy(np.load(self.d / f"{name}.npy").astype(np.float64))

    def n_blocks(self, prefix):
        n = 0
        while (self.d / f"{prefix}.blocks.{n}.norm_ffn.weight.npy").exists():
            n += 1
        return n


def lin(x, w, b=None):
    y = x @ w.T
    return y + b if b is not None else y


def ln(x, w, b):
    return F.layer_norm(x, (x.shape[-1],), w, b, eps=1e-5)


def gelu(x):
    return 0.5 * x * (1.0 + torch.erf(x / math.sqrt(2.0)))


def mha(q, k, v, H, mask=None):
    n_q, d = q.shape
    hd = d // H
    q = q.reshape(n_q, H, hd).transpose(0, 1)
    k = k.reshape(k.shape[0], H, hd).transpose(0, 1)
    v = v.reshape(v.shape[0], H, hd).transpose(0, 1)
    s = q @ k.transpose(1, 2) / math.sqrt(hd)
    if mask is not None:
        s = s + mask
    p = torch.softmax(s, dim=-1)
    return (p @ v).transpose(0, 1).reshape(n_q, d)


def encoder(W, mel, H, taps):
    x = mel.T[None]  # [1, mels, T]
    x = gelu(F.conv1d(x, W("enc.conv.0.weight"), W("enc.conv.0.bias"), padding=1))
    taps["enc.conv1.out"] = x[0].T
    x = gelu(F.conv1d(x, W("enc.conv.1.weight"), W("enc.conv.1.bias"), stride=2, padding=1))
    taps["enc.conv2.out"] = x[0].T
    x = x[0].T
    x = x + W("enc.pos_emb.weight")[: x.shape[0]]
    taps["enc.embed.out"] = x
    for i in range(W.n_blocks("enc")):
        p = f"enc.blocks.{i}."
        h = ln(x, W(p + "norm_attn.weight"), W(p + "norm_attn.bias"))
        q = lin(h, W(p + "attn.q.weight"), W(p + "attn.q.bias"))
        k = lin(h, W(p + "attn.k.weight"))
        v = lin(h, W(p + "attn.v.weight"), W(p + "attn.v.bias"))
        x = x + lin(mha(q, k, v, H), W(p + "attn.out.weight"), W(p + "attn.out.bias"))
        h = ln(x, W(p + "norm_ffn.weight"), W(p + "norm_ffn.bias"))
        x = x + lin(gelu(lin(h, W(p + "ffn.fc1.weight"), W(p + "ffn.fc1.bias"))), W(p + "ffn.fc2.weight"),
                    W(p + "ffn.fc2.bias"))
        taps[f"enc.block.{i}.out"] = x
    x = ln(x, W("enc.final_norm.weight"), W("enc.final_norm.bias"))
    taps["enc.final"] = x
    return x


def decoder(W, tokens, E, H):
    n = len(tokens)
    emb = W("dec.token_embd.weight")
    x = emb[tokens] + W("dec.pos_emb.weight")[:n]
    causal = torch.triu(torch.full((n, n), -math.inf), diagonal=1)
    for i in range(W.n_blocks("dec")):
        p = f"dec.blocks.{i}."
        h = ln(x, W(p + "norm_self.weight"), W(p + "norm_self.bias"))
        q = lin(h, W(p + "self_attn.q.weight"), W(p + "self_attn.q.bias"))
        k = lin(h, W(p + "self_attn.k.weight"))
        v = lin(h, W(p + "self_attn.v.weight"), W(p + "self_attn.v.bias"))
        x = x + lin(mha(q, k, v, H, causal), W(p + "self_attn.out.weight"), W(p + "self_attn.out.bias"))
        h = ln(x, W(p + "norm_cross.weight"), W(p + "norm_cross.bias"))
        q = lin(h, W(p + "cross_attn.q.weight"), W(p + "cross_attn.q.bias"))
        k = lin(E, W(p + "cross_attn.k.weight"))
        v = lin(E, W(p + "cross_attn.v.weight"), W(p + "cross_attn.v.bias"))
        x = x + lin(mha(q, k, v, H), W(p + "cross_attn.out.weight"), W(p + "cross_attn.out.bias"))
        h = ln(x, W(p + "norm_ffn.weight"), W(p + "norm_ffn.bias"))
        x = x + lin(gelu(lin(h, W(p + "ffn.fc1.weight"), W(p + "ffn.fc1.bias"))), W(p + "ffn.fc2.weight"),
                    W(p + "ffn.fc2.bias"))
    x = ln(x, W("dec.final_norm.weight"), W("dec.final_norm.bias"))
    return x @ emb.T  # the tied head


def read_dump(d, name):
    p = d / f"{name}.f32"
    if not p.exists():
        raise SystemExit(f"missing dump {p}")
    meta = json.loads(p.with_suffix(".json").read_text())
    shape = meta.get("shape")
    data = np.fromfile(p, dtype="<f4").astype(np.float64)
    return torch.from_numpy(data.reshape(shape) if shape else data)


def compare(name, got, want, tol):
    got = got.reshape(want.shape)
    err = (got - want).abs().max().item()
    scale = max(1.0, want.abs().max().item())
    ok = err <= tol * scale
    print(f"{'ok  ' if ok else 'FAIL'} {name}: max abs err {err:.3g} (tol {tol * scale:.3g})")
    return ok


def main():
    wdir, work, ddir, prefix = Path(sys.argv[1]), Path(sys.argv[2]), Path(sys.argv[3]), sys.argv[4]
    W = Weights(wdir)
    H = int(sys.argv[5]) if len(sys.argv) > 5 else 2
    ok = True
    mel = torch.from_numpy(np.load(work / "mel.npy").astype(np.float64))
    taps = {}
    encoder(W, mel, H, taps)
    for name, want in taps.items():
        ok &= compare(name, read_dump(ddir, prefix + name), want, 1e-4)
    E = torch.from_numpy(np.load(work / "enc_engine.npy").astype(np.float64))
    ok &= compare("enc_engine", E, taps["enc.final"], 1e-4)
    tokens = torch.from_numpy(np.load(work / "tokens.npy").astype(np.int64))
    ref = decoder(W, tokens, E, H)
    for f in sorted(work.glob("logits_*.npy")):
        got = torch.from_numpy(np.load(f).astype(np.float64))
        want = ref[: got.shape[0]]
        if "logsoftmax" in f.name:
            want = torch.log_softmax(want, dim=-1)
        ok &= compare(f.stem, got, want, 2e-2 if "f16" in f.name else 1e-4)
    # The second row of the batched paths: its own tokens and a shorter encoder.
    if (work / "b_tokens.npy").exists():
        tokens = torch.from_numpy(np.load(work / "b_tokens.npy").astype(np.int64))
        n_enc = int(np.load(work / "b_enc_len.npy")[0])
        ref = decoder(W, tokens, E[:n_enc], H)
        for f in sorted(work.glob("b_logits_*.npy")):
            got = torch.from_numpy(np.load(f).astype(np.float64))
            ok &= compare(f.stem, got, ref[: got.shape[0]], 2e-2 if "f16" in f.name else 1e-4)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
