"""The benchmark's Canary utterance through a plain PyTorch model, timed like
the engine: log-mel features, the FastConformer encoder (the Parakeet
reference's blocks), the cross-attention keys and values of every decoder
layer, the prompt in one pass and greedy decoding with a KV cache to a fixed
number of new tokens. Float32 throughout, over the weights the benchmark saved
(.npy, numpy shape = ggml shape reversed).

    torch_canary.py DIR family=canary threads=1,8 repeat=2 heads=8 dec_heads=8 kernel=9
                    prompt=1,10,3,10,4 eos=2 budget=100

The encoder reads the engine's own features (DIR/mel.npy, [n_mels, T]) so
that the ids compare the networks; the features are still computed here and
timed, and their largest difference from the engine's is printed once.

Per thread count prints the pinning line, then
    row N mel_ms=.. enc_ms=.. dec_ms=.. gap=.. ids=a,b,...
(times the minimum over the repeats; gap the smallest lead of the best logit
over the second met while decoding).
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
import torch_parakeet  # noqa: E402  (pre-encode and conformer blocks)

torch.set_grad_enabled(False)

# Tensor names of each family's decoder. A family with a tied head multiplies
# by the token embedding.
FAMILIES = {
    "canary": {
        "proj": "enc.proj.",
        "tok": "dec.embed.token.weight",
        "pos": "dec.embed.pos_enc",
        "embed_norm": "dec.embed.norm.",
        "layer": "dec.layer.%d.",
        "norms": ("norm1.", "norm2.", "norm3."),
        "attn": ("self_attn.", "cross_attn."),
        "qkvo": ("q.", "k.", "v.", "o."),
        "ffn": ("ffn.up.", "ffn.down."),
        "final_norm": "dec.norm.",
        "head": "dec.head.weight",
        "head_bias": "dec.head.bias",
    },
}


def mel_features(x, fb, win):
    """Pre-emphasis, 512-point STFT of 400-sample symmetric Hann frames with
    reflected edges, slaney mel bands, natural log and per-band
    normalisation over every frame."""
    y = torch.cat([x[:1], x[1:] - 0.97 * x[:-1]])
    spec = torch.stft(y, 512, 160, win_length=400, window=win, center=True, pad_mode="reflect", return_complex=True)
    lm = torch.log(fb @ (spec.abs() ** 2) + 2.0 ** -24)
    return (lm - lm.mean(dim=1, keepdim=True)) / (lm.std(dim=1, keepdim=True) + 1e-5)


class Decoder:
    def __init__(self, w, names, H, act):
        self.w, self.n, self.H = w, names, H
        self.act = act
        self.L = 0
        while (names["layer"] % self.L) + names["norms"][0] + "weight" in w:
            self.L += 1
        self.head = w[names["head"]] if names["head"] else w[names["tok"]]
        self.D = self.head.shape[1]

    def g(self, l, name):
        return self.w.get((self.n["layer"] % l) + name)

    def lin(self, x, l, base):
        return F.linear(x, self.g(l, base + "weight"), self.g(l, base + "bias"))

    def ln(self, x, base, l=None):
        get = self.w.get if l is None else (lambda name: self.g(l, name))
        return F.layer_norm(x, (x.shape[-1],), get(base + "weight"), get(base + "bias"), eps=1e-5)

    def heads(self, x):
        return x.view(x.shape[0], self.H, -1).transpose(0, 1)  # [H, n, hd]

    def attend(self, q, k, v, mask=None):
        s = torch.matmul(q, k.transpose(1, 2)) / math.sqrt(q.shape[-1])
        if mask is not None:
            s = s + mask
        o = torch.matmul(torch.softmax(s, dim=-1), v)
        return o.transpose(0, 1).reshape(q.shape[1], -1)

    def cross_kv(self, enc):
        sa, ca = self.n["attn"]
        _, k, v, _ = self.n["qkvo"]
        return [(self.heads(self.lin(enc, l, ca + k)), self.heads(self.lin(enc, l, ca + v))) for l in range(self.L)]

    def forward(self, ids, n_past, cache, cross):
        """ids [n] at positions n_past.. ; writes their keys and values into
        cache; returns the last row's logits."""
        n = ids.shape[0]
        w, nm = self.w, self.n
        sa, ca = nm["attn"]
        q_, k_, v_, o_ = nm["qkvo"]
        n1, n2, n3 = nm["norms"]
        up, down = nm["ffn"]
        pos = torch.arange(n_past, n_past + n)
        x = w[nm["tok"]][ids] + w[nm["pos"]][pos]
        x = self.ln(x, nm["embed_norm"])
        mask = None
        if n > 1:
            i = torch.arange(n)[:, None]
            j = torch.arange(n_past + n)[None, :]
            mask = torch.where(j <= n_past + i, 0.0, -math.inf)
        end = n_past + n
        for l in range(self.L):
            h = self.ln(x, n1, l)
            K, V = cache[l]
            K[:, n_past:end] = self.heads(self.lin(h, l, sa + k_))
            V[:, n_past:end] = self.heads(self.lin(h, l, sa + v_))
            a = self.attend(self.heads(self.lin(h, l, sa + q_)), K[:, :end], V[:, :end], mask)
            x = x + self.lin(a, l, sa + o_)
            h = self.ln(x, n2, l)
            a = self.attend(self.heads(self.lin(h, l, ca + q_)), *cross[l])
            x = x + self.lin(a, l, ca + o_)
            h = self.ln(x, n3, l)
            x = x + self.lin(self.act(self.lin(h, l, up)), l, down)
        h = self.ln(x[-1:], nm["final_norm"])
        return F.linear(h, self.head, w.get(nm["head_bias"]))[0]

    def greedy(self, enc, prompt, eos, budget):
        cross = self.cross_kv(enc)
        n_ctx = len(prompt) + budget
        hd = self.D // self.H
        cache = [(torch.zeros(self.H, n_ctx, hd), torch.zeros(self.H, n_ctx, hd)) for _ in range(self.L)]
        logits = self.forward(torch.tensor(prompt), 0, cache, cross)
        n_past, ids, gap = len(prompt), [], math.inf
        while True:
            top = torch.topk(logits, 2).values
            gap = min(gap, float(top[0] - top[1]))
            # the last of equal maxima, as the engine's argmax keeps
            t = int(torch.nonzero(logits == top[0])[-1])
            if t == eos:
                break
            ids.append(t)
            if len(ids) >= budget:
                break
            logits = self.forward(torch.tensor([t]), n_past, cache, cross)
            n_past += 1
        return ids, gap


def main():
    d = Path(sys.argv[1])
    args = dict(a.split("=", 1) for a in sys.argv[2:])
    names = FAMILIES[args.get("family", "canary")]
    threads = [int(t) for t in args.get("threads", "1,8").split(",")]
    repeat = int(args.get("repeat", "2"))
    heads, dec_heads, kernel = int(args.get("heads", "8")), int(args.get("dec_heads", "8")), int(args.get("kernel", "9"))
    prompt = [int(t) for t in args["prompt"].split(",")]
    eos, budget = int(args["eos"]), int(args["budget"])
    act = F.relu if args.get("activation", "relu") == "relu" else F.silu

    w = {p.stem: torch.from_numpy(np.load(p)) for p in d.glob("*.npy") if p.stem not in ("pcm", "mel")}
    pcm = torch.from_numpy(np.load(d / "pcm.npy"))
    feats = torch.from_numpy(np.load(d / "mel.npy"))
    n_mels = feats.shape[0]
    import torchaudio

    fb = torchaudio.functional.melscale_fbanks(257, 0.0, 8000.0, n_mels, 16000, norm="slaney",
                                               mel_scale="slaney").T.contiguous()
    win = torch.hann_window(400, periodic=False)
    own = mel_features(pcm, fb, win)
    if own.shape == feats.shape:
        print("features: largest difference from the engine's %.3g" % float((own - feats).abs().max()), flush=True)
    else:
        print("features: shape %s here, %s in the engine" % (list(own.shape), list(feats.shape)), flush=True)

    blocks = []
    while f"enc.blocks.{len(blocks)}.norm_ff1.weight" in w:
        blocks.append(torch_parakeet.Block(w, len(blocks), heads, kernel))
    proj = names["proj"]
    dec = Decoder(w, names, dec_heads, act)
    for n in threads:
        print(blas_threads.pin(n), flush=True)
        best = [math.inf] * 3
        ids, gap = [], math.inf
        for r in range(repeat + 1):  # the first round warms up
            t0 = time.perf_counter()
            mel_features(pcm, fb, win)
            t1 = time.perf_counter()
            enc = torch_parakeet.encoder(w, blocks, feats, False)
            if proj + "weight" in w:
                enc = F.linear(enc, w[proj + "weight"], w.get(proj + "bias"))
            t2 = time.perf_counter()
            ids, gap = dec.greedy(enc, prompt, eos, budget)
            t3 = time.perf_counter()
            if r == 0:
                continue
            for j, v in enumerate((t1 - t0, t2 - t1, t3 - t2)):
                best[j] = min(best[j], v * 1e3)
        print("row %d mel_ms=%.2f enc_ms=%.2f dec_ms=%.2f gap=%.4g ids=%s" % (n, *best, gap, ",".join(map(str, ids))),
              flush=True)


if __name__ == "__main__":
    main()
