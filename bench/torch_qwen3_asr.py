"""Plain PyTorch Qwen3-ASR over the benchmark's weights, in float32: the
chunked convolution stem and transformer encoder, the chat prompt with the
audio rows in place of its placeholders, and greedy decoding with a KV cache
for a fixed number of tokens, timed per thread count.

    torch_qwen3_asr.py <dir> threads=1,8 repeat=2 n_window=50 enc_heads=16 heads=16 kv_heads=8 prefix=9 steps=256

The features (mel.npy) and prompt ids (ids.npy) are the engine's; the mel
stage is timed as an STFT, power and filterbank product of the same size.
Per thread count prints the pinning line, then
"row <threads> mel_ms=.. enc_ms=.. prefill_ms=.. step_ms=.. steps=.. ids=a,b,...".
"""
import math
import sys
from pathlib import Path

import torch
import torch.nn.functional as F

sys.path.insert(0, str(Path(__file__).resolve().parent))
from torch_lm import Decoder, attention, count, lin, load_weights, options, stft_mel, timed_rows  # noqa: E402

root = Path(sys.argv[1])
opts, threads, repeat = options(sys.argv[2:])
n_window = int(opts["n_window"])
enc_heads = int(opts["enc_heads"])
H, Hkv = int(opts["heads"]), int(opts["kv_heads"])
prefix = int(opts["prefix"])
n_steps = int(opts["steps"])
W = load_weights(root)
mel = W.pop("mel")
ids = W.pop("ids").to(torch.int64)
audio = W.pop("audio")
n_enc = count(W, "enc.blocks.")
hd = W["dec.blocks.0.attn.q_norm.weight"].shape[0]
EPS, THETA = 1e-6, 1e6


def aftercnn(x):
    for _ in range(3):
        x = (x - 1) // 2 + 1
    return x


def encode(m):
    M, T = m.shape
    cw = 2 * n_window
    n = -(-T // cw)
    padded = torch.zeros(M, n * cw)
    padded[:, :T] = m
    x = padded.reshape(M, n, cw).permute(1, 0, 2)[:, None]
    for i in range(3):
        x = F.gelu(F.conv2d(x, W[f"enc.conv.{i}.weight"], W[f"enc.conv.{i}.bias"], stride=2, padding=1))
    N, C, Mp, t = x.shape
    x = lin(x.permute(0, 3, 1, 2).reshape(N, t, C * Mp), W["enc.conv_out.weight"])
    D = x.shape[-1]
    half = D // 2
    inv = torch.exp(-math.log(10000.0) / (half - 1) * torch.arange(half, dtype=torch.float32))
    ang = torch.arange(t, dtype=torch.float32)[:, None] * inv[None, :]
    x = (x + torch.cat([torch.sin(ang), torch.cos(ang)], 1)[None]).reshape(N * t, D)
    R = (n - 1) * t + aftercnn(T - (n - 1) * cw)
    x = x[:R]
    dh = D // enc_heads
    for i in range(n_enc):
        p = f"enc.blocks.{i}."
        h = F.layer_norm(x, (D,), W[p + "norm_attn.weight"], W[p + "norm_attn.bias"], 1e-5)
        q, k, v = (lin(h, W[p + f"attn.{s}.weight"], W[p + f"attn.{s}.bias"]).view(R, enc_heads, dh).transpose(0, 1)
                   for s in ("q", "k", "v"))
        a = attention(q, k, v, False)
        x = x + lin(a.transpose(0, 1).reshape(R, D), W[p + "attn.out.weight"], W[p + "attn.out.bias"])
        h = F.layer_norm(x, (D,), W[p + "norm_ffn.weight"], W[p + "norm_ffn.bias"], 1e-5)
        x = x + lin(F.gelu(lin(h, W[p + "ffn.fc1.weight"], W[p + "ffn.fc1.bias"])), W[p + "ffn.fc2.weight"],
                    W[p + "ffn.fc2.bias"])
    x = F.layer_norm(x, (D,), W["enc.ln_post.weight"], W["enc.ln_post.bias"], 1e-5)
    return lin(F.gelu(lin(x, W["enc.proj1.weight"], W["enc.proj1.bias"])), W["enc.proj2.weight"], W["enc.proj2.bias"])


dec = Decoder(W, H, Hkv, hd, EPS, THETA, qk_norm=True, full_head=True)
fb = torch.rand(mel.shape[0], 201)
win = torch.hann_window(400)
timed_rows(threads, repeat, [("mel", lambda _: stft_mel(audio, fb, win)), ("enc", lambda _: encode(mel))], dec, ids,
           prefix, n_steps)
