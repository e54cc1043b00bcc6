"""Plain PyTorch Fun-ASR-Nano over the benchmark's weights, in float32: the
SAN-M encoder over the engine's stacked filterbank frames, the adaptor, the
prompt's audio rows (means of eight adaptor rows each), the chat prompt with
them in place of its placeholders, and greedy decoding with a KV cache for a
fixed number of tokens, timed per thread count. Written from the model's
definition.

    torch_funasr_nano.py <dir> threads=1,8 repeat=2 heads=4 kernel=11 ad_heads=8 dec_heads=16 kv_heads=8
                         audio_start=N steps=256 mels=80 lfr_m=7 lfr_n=6
                         theta=10000 ad_eps=1e-5

The features (feats.npy) and prompt ids (ids.npy) are the engine's; the
front-end is timed as a torchaudio Kaldi filterbank of the same audio
(pcm.npy). Per thread count prints the pinning line, then
"row <threads> mel_ms=.. enc_ms=.. ad_ms=.. prefill_ms=.. step_ms=.. steps=.. ids=a,b,...".
"""
import math
import sys
import time
from pathlib import Path

import numpy as np
import torch
import torch.nn.functional as F
import torchaudio

sys.path.insert(0, str(Path(__file__).resolve().parent))
import blas_threads  # noqa: E402

torch.set_grad_enabled(False)

root = Path(sys.argv[1])
opts = dict(a.split("=", 1) for a in sys.argv[2:])
threads = [int(t) for t in opts.get("threads", "1,8").split(",")]
repeat = int(opts.get("repeat", "2"))
enc_heads, kernel = int(opts["heads"]), int(opts["kernel"])
ad_heads = int(opts["ad_heads"])
H, Hkv = int(opts["dec_heads"]), int(opts["kv_heads"])
audio_start = int(opts["audio_start"])
n_steps = int(opts["steps"])
mels, lfr_m, lfr_n = int(opts["mels"]), int(opts["lfr_m"]), int(opts["lfr_n"])
W = {p.stem: torch.from_numpy(np.load(p).astype(np.float32)) for p in root.glob("*.npy")}
feats = W.pop("feats")
ids = W.pop("ids").to(torch.int64)
pcm = W.pop("pcm")
n_blocks = 1 + sum(1 for k in W if k.startswith("enc.encoders.") and k.endswith(".attn.qkv.weight"))
n_tp = sum(1 for k in W if k.startswith("enc.tp_encoders.") and k.endswith(".attn.qkv.weight"))
n_ad = sum(1 for k in W if k.startswith("adaptor.blocks.") and k.endswith(".attn.q.weight"))
n_dec = sum(1 for k in W if k.startswith("dec.layers.") and k.endswith(".attn.q.weight"))
hd = W["dec.layers.0.attn.q_norm.weight"].shape[0]
EPS, THETA, AD_EPS = 1e-6, float(opts["theta"]), float(opts["ad_eps"])


def lin(x, w, b=None):
    return F.linear(x, w, b)


def attention(q, k, v, causal=False):
    """q [H, n, d], k and v [H, m, d]; causal aligns the last query with the last key."""
    s = torch.matmul(q, k.transpose(1, 2)) / math.sqrt(q.shape[-1])
    if causal:
        n, m = q.shape[1], k.shape[1]
        s = s.masked_fill(torch.ones(n, m, dtype=torch.bool).triu(m - n + 1), float("-inf"))
    return torch.matmul(torch.softmax(s, dim=-1), v)


def positions(T, d):
    half = d // 2
    inv = torch.exp(-math.log(10000.0) * torch.arange(half, dtype=torch.float32) / (half - 1))
    ang = torch.arange(1, T + 1, dtype=torch.float32)[:, None] * inv[None, :]
    pe = torch.zeros(T, d)
    pe[:, :half] = torch.sin(ang)
    pe[:, half:2 * half] = torch.cos(ang)
    return pe


def sanm_block(p, x, residual):
    d = W[p + ".attn.out.weight"].shape[0]
    xn = F.layer_norm(x, (x.shape[-1],), W[p + ".norm_attn.weight"], W[p + ".norm_attn.bias"], eps=1e-12)
    q, k, v = lin(xn, W[p + ".attn.qkv.weight"], W[p + ".attn.qkv.bias"]).split(d, dim=-1)
    mem = F.conv1d(v.T[None], W[p + ".attn.fsmn.weight"], padding=(kernel - 1) // 2, groups=d)[0].T + v
    T = x.shape[0]
    qh, kh, vh = (t.reshape(T, enc_heads, d // enc_heads).transpose(0, 1) for t in (q, k, v))
    att = attention(qh, kh, vh).transpose(0, 1).reshape(T, d)
    a = lin(att, W[p + ".attn.out.weight"], W[p + ".attn.out.bias"]) + mem
    y = x + a if residual else a
    yn = F.layer_norm(y, (d,), W[p + ".norm_ffn.weight"], W[p + ".norm_ffn.bias"], eps=1e-12)
    return y + lin(F.relu(lin(yn, W[p + ".ffn.fc1.weight"], W[p + ".ffn.fc1.bias"])), W[p + ".ffn.fc2.weight"],
                   W[p + ".ffn.fc2.bias"])


def encode(x):
    d = W["enc.after_norm.weight"].shape[0]
    x = x * math.sqrt(d) + positions(x.shape[0], x.shape[1])
    x = sanm_block("enc.encoders0.0", x, False)
    for i in range(n_blocks - 1):
        x = sanm_block(f"enc.encoders.{i}", x, True)
    x = F.layer_norm(x, (d,), W["enc.after_norm.weight"], W["enc.after_norm.bias"], eps=1e-12)
    for i in range(n_tp):
        x = sanm_block(f"enc.tp_encoders.{i}", x, True)
    return F.layer_norm(x, (d,), W["enc.tp_norm.weight"], W["enc.tp_norm.bias"], eps=1e-12)


def adapt(x):
    h = lin(F.relu(lin(x, W["adaptor.linear1.weight"], W["adaptor.linear1.bias"])), W["adaptor.linear2.weight"],
            W["adaptor.linear2.bias"])
    T, L = h.shape
    dh = L // ad_heads
    for i in range(n_ad):
        p = f"adaptor.blocks.{i}."
        n = F.layer_norm(h, (L,), W[p + "norm_attn.weight"], W[p + "norm_attn.bias"], AD_EPS)
        q, k, v = (lin(n, W[p + f"attn.{c}.weight"], W[p + f"attn.{c}.bias"]).view(T, ad_heads, dh).transpose(0, 1)
                   for c in "qkv")
        a = attention(q, k, v).transpose(0, 1).reshape(T, L)
        h = h + lin(a, W[p + "attn.out.weight"], W[p + "attn.out.bias"])
        m = F.layer_norm(h, (L,), W[p + "norm_ffn.weight"], W[p + "norm_ffn.bias"], AD_EPS)
        h = h + lin(F.relu(lin(m, W[p + "ffn.fc1.weight"], W[p + "ffn.fc1.bias"])), W[p + "ffn.fc2.weight"],
                    W[p + "ffn.fc2.bias"])
    # Eight stacked frames per prompt position: the mean of each group.
    T = h.shape[0]
    return torch.stack([h[i:i + 8].mean(0) for i in range(0, T, 8)])


def rms(x, w):
    return x * torch.rsqrt((x * x).mean(-1, keepdim=True) + EPS) * w


inv_rope = THETA ** (-2.0 * torch.arange(hd // 2, dtype=torch.float32) / hd)


def rope(x, pos):
    ang = pos[:, None].float() * inv_rope[None, :]
    c, s = torch.cos(ang)[:, None, :], torch.sin(ang)[:, None, :]
    x1, x2 = x[..., : hd // 2], x[..., hd // 2:]
    return torch.cat([x1 * c - x2 * s, x2 * c + x1 * s], -1)


def layer(x, il, pos, cache):
    p = f"dec.layers.{il}."
    N = x.shape[0]
    h = rms(x, W[p + "norm_attn.weight"])
    q = rope(rms(lin(h, W[p + "attn.q.weight"]).view(N, H, hd), W[p + "attn.q_norm.weight"]), pos)
    k = rope(rms(lin(h, W[p + "attn.k.weight"]).view(N, Hkv, hd), W[p + "attn.k_norm.weight"]), pos)
    v = lin(h, W[p + "attn.v.weight"]).view(N, Hkv, hd)
    if cache[il] is not None:
        k = torch.cat([cache[il][0], k])
        v = torch.cat([cache[il][1], v])
    cache[il] = (k, v)
    G = H // Hkv
    kr = k.repeat_interleave(G, dim=1).transpose(0, 1)
    vr = v.repeat_interleave(G, dim=1).transpose(0, 1)
    a = attention(q.transpose(0, 1), kr, vr, N > 1)
    y = x + lin(a.transpose(0, 1).reshape(N, H * hd), W[p + "attn.o.weight"])
    f = rms(y, W[p + "norm_ffn.weight"])
    return y + lin(F.silu(lin(f, W[p + "ffn.gate.weight"])) * lin(f, W[p + "ffn.up.weight"]), W[p + "ffn.down.weight"])


def head(x):
    logits = lin(rms(x[-1:], W["dec.output_norm.weight"]), W["dec.token_embd.weight"])[0]
    return int(torch.nonzero(logits == logits.max())[-1])  # the last of equal maxima


def prefill(rows, cache):
    E = W["dec.token_embd.weight"]
    R = rows.shape[0]
    x = torch.cat([E[ids[:audio_start]], rows, E[ids[audio_start + R:]]])
    pos = torch.arange(x.shape[0])
    for il in range(n_dec):
        x = layer(x, il, pos, cache)
    return head(x)


def steps(first, T, cache):
    E = W["dec.token_embd.weight"]
    out = [first]
    for p in range(T, T + n_steps - 1):
        x = E[out[-1]][None]
        pos = torch.tensor([p])
        for il in range(n_dec):
            x = layer(x, il, pos, cache)
        out.append(head(x))
    return out


for n in threads:
    print(blas_threads.pin(n), flush=True)
    best = [1e30] * 5
    out = []
    for r in range(repeat + 1):
        t0 = time.perf_counter()
        _ = torchaudio.compliance.kaldi.fbank((pcm * 32768.0)[None], num_mel_bins=mels, frame_length=25.0,
                                              frame_shift=10.0, dither=0.0, window_type="hamming", snip_edges=True,
                                              sample_frequency=16000.0)
        t1 = time.perf_counter()
        enc = encode(feats)
        t2 = time.perf_counter()
        rows = adapt(enc)
        t3 = time.perf_counter()
        cache = [None] * n_dec
        first = prefill(rows, cache)
        t4 = time.perf_counter()
        out = steps(first, len(ids), cache)
        t5 = time.perf_counter()
        if r == 0:
            continue
        per = (t5 - t4) * 1e3 / max(1, n_steps - 1)
        new = [(t1 - t0) * 1e3, (t2 - t1) * 1e3, (t3 - t2) * 1e3, (t4 - t3) * 1e3, per]
        best = [min(a, b) for a, b in zip(best, new)]
    print(f"row {n} mel_ms={best[0]:.1f} enc_ms={best[1]:.1f} ad_ms={best[2]:.1f} prefill_ms={best[3]:.1f} "
          f"step_ms={best[4]:.3f} steps={n_steps - 1} ids={','.join(map(str, out))}", flush=True)
