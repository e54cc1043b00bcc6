"""Plain PyTorch Voxtral Realtime over the benchmark's weights, in float32:
the causal convolutional embedder, the sliding-window encoder and the
projector over the engine's framed-clip features, the padding prompt through
one prefill, then greedy decoding with a KV cache, one audio token per
position, for a fixed number of steps; timed per thread count.

    torch_voxtral_realtime.py <dir> threads=1,8 repeat=2 enc_heads=32 window=750 ds=4 heads=32 kv_heads=8 delay=6 steps=N

The features (mel.npy, [frames, mels]) are the engine's; the mel stage is
timed as an STFT, power and filterbank product of the same size (audio.npy).
Per thread count prints the pinning line, then
"row <threads> mel_ms=.. enc_ms=.. prefill_ms=.. step_ms=.. steps=.. ids=a,b,...".
"""
import math
import sys
import time
from pathlib import Path

import torch
import torch.nn.functional as F

sys.path.insert(0, str(Path(__file__).resolve().parent))
import blas_threads  # noqa: E402
from torch_lm import count, load_weights, options  # noqa: E402

root = Path(sys.argv[1])
opts, threads, repeat = options(sys.argv[2:])
EH, WIN, DS = int(opts["enc_heads"]), int(opts["window"]), int(opts["ds"])
H, Hkv = int(opts["heads"]), int(opts["kv_heads"])
delay, n_steps = int(opts["delay"]), int(opts["steps"])
W = load_weights(root)
mel = W.pop("mel")
audio_pcm = W.pop("audio")
n_enc = count(W, "enc.blocks.")
n_dec = count(W, "dec.blocks.")
E = W["dec.token_embd.weight"]
hid = E.shape[1]
ehd = W["enc.blocks.0.attn.q.weight"].shape[0] // EH
hd = W["dec.blocks.0.attn.q.weight"].shape[0] // H
EPS = 1e-5


def sdpa(q, k, v, mask=None, causal=False):
    """q [H, n, d], k and v [H, m, d]."""
    s = torch.matmul(q, k.transpose(1, 2)) / math.sqrt(q.shape[-1])
    if mask is not None:
        s = s + mask
    elif causal:
        n, m = q.shape[1], k.shape[1]
        s = s + torch.triu(torch.full((n, m), -math.inf), diagonal=m - n + 1)
    return torch.matmul(torch.softmax(s, dim=-1), v)


def rms(x, w):
    return x * torch.rsqrt((x * x).mean(-1, keepdim=True) + EPS) * w


def rope(x, pos, theta):
    half = x.shape[-1] // 2
    inv = theta ** (-torch.arange(half, dtype=torch.float32) * 2.0 / x.shape[-1])
    ang = pos[:, None].float() * inv[None]
    c, s = torch.cos(ang)[:, None], torch.sin(ang)[:, None]
    x1, x2 = x[..., :half], x[..., half:]
    return torch.cat([x1 * c - x2 * s, x2 * c + x1 * s], -1)


def encoder():
    x = mel.T[None]
    x = F.gelu(F.conv1d(F.pad(x, (2, 0)), W["enc.conv.0.weight"], W["enc.conv.0.bias"]))
    x = F.gelu(F.conv1d(F.pad(x, (1, 0)), W["enc.conv.1.weight"], W["enc.conv.1.bias"], stride=2))
    x = x[0].T
    T = x.shape[0]
    pos = torch.arange(T)
    i, j = pos[:, None], pos[None, :]
    mask = torch.where((i - j >= 0) & (i - j < WIN), 0.0, -math.inf)
    for l in range(n_enc):
        p = f"enc.blocks.{l}."
        a = rms(x, W[p + "norm_attn.weight"])
        q = rope(F.linear(a, W[p + "attn.q.weight"], W[p + "attn.q.bias"]).view(T, EH, ehd), pos, 1e4)
        k = rope(F.linear(a, W[p + "attn.k.weight"]).view(T, EH, ehd), pos, 1e4)
        v = F.linear(a, W[p + "attn.v.weight"], W[p + "attn.v.bias"]).view(T, EH, ehd)
        o = sdpa(q.transpose(0, 1), k.transpose(0, 1), v.transpose(0, 1), mask=mask)
        x = x + F.linear(o.transpose(0, 1).reshape(T, -1), W[p + "attn.out.weight"], W[p + "attn.out.bias"])
        f = rms(x, W[p + "norm_ffn.weight"])
        g = F.silu(F.linear(f, W[p + "ffn.gate.weight"])) * F.linear(f, W[p + "ffn.up.weight"])
        x = x + F.linear(g, W[p + "ffn.down.weight"], W[p + "ffn.down.bias"])
    y = rms(x, W["enc.final_norm.weight"])
    n = T // DS
    y = y[: n * DS].reshape(n, -1)
    return F.linear(F.gelu(F.linear(y, W["proj.linear_1.weight"])), W["proj.linear_2.weight"])


def scales():
    inv = W["dec.time_embed.inv_freq"]
    t = torch.zeros(hid)
    t[: inv.shape[0]] = torch.cos(delay * inv)
    t[inv.shape[0] : 2 * inv.shape[0]] = torch.sin(delay * inv)
    return [(1 + F.linear(F.gelu(F.linear(t, W[f"dec.blocks.{l}.ada.linear_1.weight"])),
                          W[f"dec.blocks.{l}.ada.linear_2.weight"])) * W[f"dec.blocks.{l}.norm_ffn.weight"]
            for l in range(n_dec)]


def layers(x, pos, cache, ada):
    n = x.shape[0]
    for l in range(n_dec):
        p = f"dec.blocks.{l}."
        a = rms(x, W[p + "norm_attn.weight"])
        q = rope(F.linear(a, W[p + "attn.q.weight"]).view(n, H, hd), pos, 1e6)
        k = rope(F.linear(a, W[p + "attn.k.weight"]).view(n, Hkv, hd), pos, 1e6)
        v = F.linear(a, W[p + "attn.v.weight"]).view(n, Hkv, hd)
        kc, vc = cache[l]
        kc = torch.cat([kc, k]) if kc is not None else k
        vc = torch.cat([vc, v]) if vc is not None else v
        cache[l] = (kc, vc)
        G = H // Hkv
        kk = kc.repeat_interleave(G, 1).transpose(0, 1)
        vv = vc.repeat_interleave(G, 1).transpose(0, 1)
        o = sdpa(q.transpose(0, 1), kk, vv, causal=n > 1)
        x = x + F.linear(o.transpose(0, 1).reshape(n, -1), W[p + "attn.o.weight"])
        f = rms(x, ada[l])
        g = F.silu(F.linear(f, W[p + "ffn.gate.weight"])) * F.linear(f, W[p + "ffn.up.weight"])
        x = x + F.linear(g, W[p + "ffn.down.weight"])
    return F.linear(rms(x[-1:], W["dec.output_norm.weight"]), E)[0]


def decode(audio, n_steps):
    P = 33 + delay
    ada = scales()
    ids = torch.tensor([1] + [32] * (P - 1))
    cache = [(None, None)] * n_dec
    t0 = time.perf_counter()
    logits = layers(E[ids] + audio[:P], torch.arange(P), cache, ada)
    prefill = time.perf_counter() - t0
    out = [int(torch.argmax(logits))]
    t0 = time.perf_counter()
    for i in range(P, P + n_steps):
        x = E[out[-1]][None] + audio[i : i + 1]
        out.append(int(torch.argmax(layers(x, torch.tensor([i]), cache, ada))))
    return prefill, (time.perf_counter() - t0) / max(n_steps, 1), out


fb = torch.randn(mel.shape[1], 201)
for n in threads:
    print(blas_threads.pin(n), flush=True)
    best = None
    for r in range(repeat + 1):
        t0 = time.perf_counter()
        spec = torch.stft(audio_pcm, 400, 160, window=torch.hann_window(400), return_complex=True)
        _ = (fb @ spec.abs() ** 2).clamp_min(1e-10).log10()
        t_mel = time.perf_counter() - t0
        t0 = time.perf_counter()
        a = encoder()
        t_enc = time.perf_counter() - t0
        # Two steps read every weight once: a warm-up needs no more.
        pre, step, ids = decode(a, n_steps if r > 0 else min(n_steps, 2))
        row = (t_mel, t_enc, pre, step, ids)
        if r > 0 and (best is None or t_enc + pre + step < best[1] + best[2] + best[3]):
            best = row
    print(f"row {n} mel_ms={best[0]*1e3:.1f} enc_ms={best[1]*1e3:.1f} prefill_ms={best[2]*1e3:.1f} "
          f"step_ms={best[3]*1e3:.2f} steps={n_steps} ids={','.join(map(str, best[4]))}", flush=True)
