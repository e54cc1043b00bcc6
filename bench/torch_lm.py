"""What the plain PyTorch references of the audio-LLM benchmarks share: their
key=value options, the weights of the benchmark's .npy files, scaled
dot-product attention, the grouped-query decoder with a KV cache and its
greedy loop, the STFT timing stand-in for the mel stage, and the timed rounds
that print one row per thread count:
"row <threads> <stage>_ms=.. prefill_ms=.. step_ms=.. steps=.. ids=a,b,...".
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

torch.set_grad_enabled(False)


def options(argv):
    """["a=1", "b=x"] -> {"a": "1", "b": "x"}, with the thread list and round count parsed."""
    opts = dict(a.split("=", 1) for a in argv)
    threads = [int(t) for t in opts.get("threads", "1,8").split(",")]
    repeat = int(opts.get("repeat", "2"))
    return opts, threads, repeat


def load_weights(root, keep=lambda stem: True):
    """Every <name>.npy below root whose name keep accepts, as float32 tensors by name."""
    return {p.stem: torch.from_numpy(np.load(p).astype(np.float32)) for p in root.glob("*.npy") if keep(p.stem)}


def count(W, prefix, suffix=".attn.q.weight"):
    """How many blocks prefix<i><suffix> there are."""
    return sum(1 for k in W if k.startswith(prefix) and k.endswith(suffix))


def lin(x, w, b=None):
    return F.linear(x, w, b)


def attention(q, k, v, causal=False, scale=None):
    """q [H, n, d], k and v [H, m, d]; causal aligns the last query with the last key. The scores are
    divided by sqrt(d) unless a scale multiplies them instead."""
    s = torch.matmul(q, k.transpose(1, 2))
    s = s / math.sqrt(q.shape[-1]) if scale is None else s * scale
    if causal:
        n, m = q.shape[1], k.shape[1]
        s = s.masked_fill(torch.ones(n, m, dtype=torch.bool).triu(m - n + 1), float("-inf"))
    return torch.matmul(torch.softmax(s, dim=-1), v)


def stft_mel(audio, fb, win, n_fft=400):
    """The cost of a log-mel front-end: an STFT (hop 160), power and the filterbank product."""
    spec = torch.stft(audio, n_fft, 160, win_length=400, window=win, center=True, pad_mode="reflect",
                      return_complex=True)
    return torch.log10(torch.clamp(fb @ spec.abs() ** 2, min=1e-10))


class Decoder:
    """The grouped-query SwiGLU decoder over W's <blocks><i>.* weights: RMS norms, rotary positions,
    a KV cache per layer and greedy decoding (the last of equal maxima wins).

    qk_norm adds the per-head query and key norms; emb scales the embeddings, attn_scale replaces
    1/sqrt(head_dim), res scales each residual branch and logits divides the logits (when given);
    full_head norms every row (as an engine whose prompt pass norms them all) before the last row's logits."""

    def __init__(self, W, heads, kv_heads, head_dim, eps, theta, blocks="dec.blocks.", qk_norm=False,
                 head_w=None, emb=None, attn_scale=None, res=None, logits=None, full_head=False):
        self.W, self.H, self.Hkv, self.hd, self.eps = W, heads, kv_heads, head_dim, eps
        self.blocks, self.qk_norm = blocks, qk_norm
        self.n_layers = count(W, blocks)
        self.E = W["dec.token_embd.weight"]
        self.head_w = self.E if head_w is None else head_w
        self.emb, self.attn_scale, self.res, self.logits, self.full_head = emb, attn_scale, res, logits, full_head
        self.inv_rope = theta ** (-2.0 * torch.arange(head_dim // 2, dtype=torch.float32) / head_dim)

    def rms(self, x, w):
        return x * torch.rsqrt((x * x).mean(-1, keepdim=True) + self.eps) * w

    def rope(self, x, pos):
        hd = self.hd
        ang = pos[:, None].float() * self.inv_rope[None, :]
        c, s = torch.cos(ang)[:, None, :], torch.sin(ang)[:, None, :]
        x1, x2 = x[..., : hd // 2], x[..., hd // 2:]
        return torch.cat([x1 * c - x2 * s, x2 * c + x1 * s], -1)

    def _branch(self, t):
        return t if self.res is None else self.res * t

    def layer(self, x, il, pos, cache):
        W, H, Hkv, hd = self.W, self.H, self.Hkv, self.hd
        p = f"{self.blocks}{il}."
        N = x.shape[0]
        h = self.rms(x, W[p + "norm_attn.weight"])
        q = lin(h, W[p + "attn.q.weight"]).view(N, H, hd)
        k = lin(h, W[p + "attn.k.weight"]).view(N, Hkv, hd)
        if self.qk_norm:
            q = self.rms(q, W[p + "attn.q_norm.weight"])
            k = self.rms(k, W[p + "attn.k_norm.weight"])
        q, k = self.rope(q, pos), self.rope(k, pos)
        v = lin(h, W[p + "attn.v.weight"]).view(N, Hkv, hd)
        if cache[il] is not None:
            k = torch.cat([cache[il][0], k])
            v = torch.cat([cache[il][1], v])
        cache[il] = (k, v)
        G = H // Hkv
        kr = k.repeat_interleave(G, dim=1).transpose(0, 1)
        vr = v.repeat_interleave(G, dim=1).transpose(0, 1)
        a = attention(q.transpose(0, 1), kr, vr, N > 1, self.attn_scale)
        y = x + self._branch(lin(a.transpose(0, 1).reshape(N, H * hd), W[p + "attn.o.weight"]))
        f = self.rms(y, W[p + "norm_ffn.weight"])
        return y + self._branch(lin(F.silu(lin(f, W[p + "ffn.gate.weight"])) * lin(f, W[p + "ffn.up.weight"]),
                                    W[p + "ffn.down.weight"]))

    def head(self, x):
        norm = self.W["dec.output_norm.weight"]
        # The norm is per row, so the head over the last row alone is the
        # same logits; full_head only adds the norm of the other rows.
        h = self.rms(x, norm)[-1:] if self.full_head else self.rms(x[-1:], norm)
        logits = lin(h, self.head_w)[0]
        if self.logits is not None:
            logits = logits / self.logits
        return int(torch.nonzero(logits == logits.max())[-1])  # the last of equal maxima

    def _embed(self, x):
        return x if self.emb is None else x * self.emb

    def prefill(self, ids, prefix, rows, cache):
        """The prompt ids with the audio rows in place of the placeholders after the first prefix ids;
        the first token."""
        E = self.E
        R = rows.shape[0]
        x = self._embed(torch.cat([E[ids[:prefix]], rows, E[ids[prefix + R:]]]))
        pos = torch.arange(x.shape[0])
        for il in range(self.n_layers):
            x = self.layer(x, il, pos, cache)
        return self.head(x)

    def steps(self, first, T, cache, n_steps):
        """first and n_steps - 1 greedy tokens after it, from position T."""
        out = [first]
        for p in range(T, T + n_steps - 1):
            x = self._embed(self.E[out[-1]][None])
            pos = torch.tensor([p])
            for il in range(self.n_layers):
                x = self.layer(x, il, pos, cache)
            out.append(self.head(x))
        return out


def timed_rows(threads, repeat, stages, decoder, ids, prefix, n_steps):
    """Per thread count: the pinning line, then repeat + 1 rounds (the first a warm-up of two steps) of the named
    stages in order (each takes the one before's result; the last gives the audio rows), the prompt
    pass and the greedy steps, and the row of the fastest of each."""
    names = [name for name, _ in stages] + ["prefill", "step"]
    for n in threads:
        print(blas_threads.pin(n), flush=True)
        best = [1e30] * len(names)
        out = []
        for r in range(repeat + 1):
            # Two steps read every weight once: a warm-up needs no more.
            with torch.inference_mode():
                t, out = _round(stages, decoder, ids, prefix, n_steps if r > 0 else min(n_steps, 2))
            if r == 0:
                continue
            new = [(b - a) * 1e3 for a, b in zip(t, t[1:])]
            new[-1] /= max(1, n_steps - 1)
            best = [min(a, b) for a, b in zip(best, new)]
        cols = " ".join(f"{name}_ms={v:.1f}" for name, v in zip(names[:-1], best[:-1]))
        print(f"row {n} {cols} step_ms={best[-1]:.3f} steps={n_steps - 1} ids={','.join(map(str, out))}",
              flush=True)


def _round(stages, decoder, ids, prefix, n_steps):
    """One round: the clock after each stage, the prompt pass and the steps, and the greedy ids."""
    t = [time.perf_counter()]
    rows = None
    for _, stage in stages:
        rows = stage(rows)
        t.append(time.perf_counter())
    cache = [None] * decoder.n_layers
    first = decoder.prefill(ids, prefix, rows, cache)
    t.append(time.perf_counter())
    out = decoder.steps(first, len(ids), cache, n_steps)
    t.append(time.perf_counter())
    return t, out
