"""The same Cohere ASR utterance through a plain PyTorch model, timed like the
C++ side: log-mel features, the conformer encoder with its projection, and
greedy decoding with a KV cache through a transformer decoder whose head is
the token embedding, to a fixed cap of new tokens. Float32 throughout, over
the weights the benchmark saved (.npy, numpy shape = ggml shape reversed).

The encoder reads the engine's own features (mel.npy, saved by the
benchmark) so that both sides decode the same ids; the reference's feature
time is that of its own log-mel pass over the samples.

    torch_cohere.py DIR threads=1,8 repeat=3 heads=8 kernel=9 dec_heads=8 prompt=a,b,... eos=N cap=K

Per thread count prints the pinning line, then
    threads N mel_ms X enc_ms Y dec_ms Z tokens K frames T
    ids N a,b,c,...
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
import torch_parakeet as fc  # noqa: E402  (the FastConformer encoder and the log-mel pass)

torch.set_grad_enabled(False)


def ln(x, w, b):
    return F.layer_norm(x, (x.shape[-1],), w, b, eps=1e-5)


def attn(q, k, v, H):
    n, D = q.shape
    dh = D // H
    s = torch.matmul(q.view(n, H, dh).transpose(0, 1), k.view(-1, H, dh).permute(1, 2, 0)) / math.sqrt(dh)
    o = torch.matmul(torch.softmax(s, dim=-1), v.view(-1, H, dh).transpose(0, 1))
    return o.transpose(0, 1).reshape(n, D)


def decode(w, enc, H, prompt, eos, cap, act):
    L = 0
    while f"dec.blocks.{L}.norm_self.weight" in w:
        L += 1
    g = lambda l, n: w[f"dec.blocks.{l}.{n}"]
    E, P = w["dec.embed.token.weight"], w["dec.embed.pos_enc"]
    ck = [F.linear(enc, g(l, "cross_attn.k.weight"), g(l, "cross_attn.k.bias")) for l in range(L)]
    cv = [F.linear(enc, g(l, "cross_attn.v.weight"), g(l, "cross_attn.v.bias")) for l in range(L)]
    ks, vs = [None] * L, [None] * L
    ids, fed, n_past = [], list(prompt), 0
    while True:
        n = len(fed)
        x = ln(E[torch.tensor(fed)] + P[n_past:n_past + n], w["dec.embed.norm.weight"], w["dec.embed.norm.bias"])
        for l in range(L):
            h = ln(x, g(l, "norm_self.weight"), g(l, "norm_self.bias"))
            q = F.linear(h, g(l, "self_attn.q.weight"), g(l, "self_attn.q.bias"))
            k = F.linear(h, g(l, "self_attn.k.weight"), g(l, "self_attn.k.bias"))
            v = F.linear(h, g(l, "self_attn.v.weight"), g(l, "self_attn.v.bias"))
            ks[l] = k if ks[l] is None else torch.cat((ks[l], k))
            vs[l] = v if vs[l] is None else torch.cat((vs[l], v))
            if n > 1:  # the prompt: causal over itself
                dh = q.shape[1] // H
                s = torch.matmul(q.view(n, H, dh).transpose(0, 1), ks[l].view(-1, H, dh).permute(1, 2, 0))
                s = s / math.sqrt(dh) + torch.triu(torch.full((n, n), -math.inf), 1)
                o = torch.matmul(torch.softmax(s, dim=-1), vs[l].view(-1, H, dh).transpose(0, 1))
                a = o.transpose(0, 1).reshape(n, -1)
            else:
                a = attn(q, ks[l], vs[l], H)
            x = x + F.linear(a, g(l, "self_attn.out.weight"), g(l, "self_attn.out.bias"))
            h = ln(x, g(l, "norm_cross.weight"), g(l, "norm_cross.bias"))
            q = F.linear(h, g(l, "cross_attn.q.weight"), g(l, "cross_attn.q.bias"))
            x = x + F.linear(attn(q, ck[l], cv[l], H), g(l, "cross_attn.out.weight"), g(l, "cross_attn.out.bias"))
            h = ln(x, g(l, "norm_ff.weight"), g(l, "norm_ff.bias"))
            h = act(F.linear(h, g(l, "ff.dense_in.weight"), g(l, "ff.dense_in.bias")))
            x = x + F.linear(h, g(l, "ff.dense_out.weight"), g(l, "ff.dense_out.bias"))
        h = ln(x[-1:], w["dec.final_norm.weight"], w["dec.final_norm.bias"])
        logits = F.linear(h, E, w["head.bias"])[0]
        n_past += n
        # of equal maxima the last, as the engine's argmax
        t = int(torch.nonzero(logits == logits.max())[-1])
        if t == eos:
            break
        ids.append(t)
        if len(ids) >= cap:
            break
        fed = [t]
    return ids


def main():
    d = Path(sys.argv[1])
    a = dict(s.split("=", 1) for s in sys.argv[2:])
    threads = [int(t) for t in a.get("threads", "1,8").split(",")]
    repeat = int(a.get("repeat", "3"))
    H, K, DH = int(a.get("heads", "8")), int(a.get("kernel", "9")), int(a.get("dec_heads", "8"))
    prompt = [int(t) for t in a["prompt"].split(",")]
    eos, cap = int(a["eos"]), int(a["cap"])
    act = F.relu if a.get("activation", "relu") == "relu" else F.silu
    w = fc.load(d)
    pcm = torch.from_numpy(np.load(d / "pcm.npy"))
    mel = torch.from_numpy(np.load(d / "mel.npy"))  # [n_mels, T], the engine's features
    import torchaudio

    fb = torchaudio.functional.melscale_fbanks(257, 0.0, 8000.0, mel.shape[0], 16000, norm="slaney",
                                               mel_scale="slaney").T.contiguous()
    win = torch.hann_window(400, periodic=False)
    blocks = []
    while f"enc.blocks.{len(blocks)}.norm_ff1.weight" in w:
        blocks.append(fc.Block(w, len(blocks), H, K))
    for n in threads:
        print(blas_threads.pin(n), flush=True)
        best = [float("inf")] * 3
        ids, frames = [], 0
        for _ in range(repeat + 1):  # the first round warms up
            t0 = time.perf_counter()
            fc.mel_features(pcm, fb, win)
            t1 = time.perf_counter()
            enc = fc.encoder(w, blocks, mel, False)
            enc = F.linear(enc, w["enc_dec_proj.weight"], w["enc_dec_proj.bias"])
            t2 = time.perf_counter()
            ids = decode(w, enc, DH, prompt, eos, cap, act)
            t3 = time.perf_counter()
            for j, v in enumerate((t1 - t0, t2 - t1, t3 - t2)):
                best[j] = min(best[j], v * 1e3)
            frames = enc.shape[0]
        print("threads %d mel_ms %.2f enc_ms %.2f dec_ms %.2f tokens %d frames %d" % (n, *best, len(ids), frames))
        print("ids %d %s" % (n, ",".join(map(str, ids))), flush=True)


if __name__ == "__main__":
    main()
