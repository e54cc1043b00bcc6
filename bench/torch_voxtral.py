"""Plain PyTorch Voxtral over the benchmark's weights, in float32: the
encoder and projector per 30-second chunk, the instruction prompt with the
audio rows in place of its placeholders, and greedy decoding with a KV cache
for a fixed number of tokens, timed per thread count.

    torch_voxtral.py <dir> <tag> threads=1,8 repeat=2 enc_heads=20 heads=32 kv_heads=8 k=4 steps=448

The features (<tag>.mel.npy, mel-major) and prompt ids (<tag>.ids.npy) are
the engine's; the mel stage is timed as an STFT, power and filterbank product
of the same size over <tag>.audio.npy. Per thread count prints the pinning
line, then "row <threads> mel_ms=.. enc_ms=.. prefill_ms=.. step_ms=.. steps=.. ids=a,b,...".
"""
import sys
from pathlib import Path

import numpy as np
import torch
import torch.nn.functional as F

sys.path.insert(0, str(Path(__file__).resolve().parent))
from torch_lm import Decoder, attention, count, lin, load_weights, options, stft_mel, timed_rows  # noqa: E402

root = Path(sys.argv[1])
tag = sys.argv[2]
opts, threads, repeat = options(sys.argv[3:])
enc_heads = int(opts["enc_heads"])
H, Hkv = int(opts["heads"]), int(opts["kv_heads"])
K = int(opts["k"])
n_steps = int(opts["steps"])
W = load_weights(root, lambda stem: not stem.startswith("clip"))
mel = torch.from_numpy(np.load(root / f"clip{tag}.mel.npy").astype(np.float32))
ids = torch.from_numpy(np.load(root / f"clip{tag}.ids.npy").astype(np.int64))
audio = torch.from_numpy(np.load(root / f"clip{tag}.audio.npy").astype(np.float32))
n_enc = count(W, "enc.blocks.")
hd = W["dec.blocks.0.attn.q.weight"].shape[0] // H
P = W["enc.pos_emb.weight"].shape[0]
EPS, THETA = 1e-5, 1e8


def encode_chunk(m):
    """m [M, 2P] -> [P / K, hidden]."""
    x = F.gelu(F.conv1d(m[None], W["enc.conv.0.weight"], W["enc.conv.0.bias"], padding=1))
    x = F.gelu(F.conv1d(x, W["enc.conv.1.weight"], W["enc.conv.1.bias"], stride=2, padding=1))
    x = x[0].T + W["enc.pos_emb.weight"]
    S, D = x.shape
    dh = D // enc_heads
    for i in range(n_enc):
        p = f"enc.blocks.{i}."
        h = F.layer_norm(x, (D,), W[p + "norm_attn.weight"], W[p + "norm_attn.bias"], 1e-5)
        q = lin(h, W[p + "attn.q.weight"], W[p + "attn.q.bias"]).view(S, enc_heads, dh).transpose(0, 1)
        k = lin(h, W[p + "attn.k.weight"]).view(S, enc_heads, dh).transpose(0, 1)
        v = lin(h, W[p + "attn.v.weight"], W[p + "attn.v.bias"]).view(S, enc_heads, dh).transpose(0, 1)
        a = attention(q, k, v, False)
        x = x + lin(a.transpose(0, 1).reshape(S, D), W[p + "attn.out.weight"], W[p + "attn.out.bias"])
        h = F.layer_norm(x, (D,), W[p + "norm_ffn.weight"], W[p + "norm_ffn.bias"], 1e-5)
        x = x + lin(F.gelu(lin(h, W[p + "ffn.fc1.weight"], W[p + "ffn.fc1.bias"])), W[p + "ffn.fc2.weight"],
                    W[p + "ffn.fc2.bias"])
    x = F.layer_norm(x, (D,), W["enc.ln_post.weight"], W["enc.ln_post.bias"], 1e-5).reshape(S // K, K * D)
    return lin(F.gelu(lin(x, W["proj.linear_1.weight"])), W["proj.linear_2.weight"])


def encode(m):
    F_ = 2 * P
    n = m.shape[1] // F_
    return torch.cat([encode_chunk(m[:, c * F_:(c + 1) * F_]) for c in range(n)])


dec = Decoder(W, H, Hkv, hd, EPS, THETA, head_w=W["dec.output.weight"])
fb = torch.rand(mel.shape[0], 201)
win = torch.hann_window(400)
timed_rows(threads, repeat, [("mel", lambda _: stft_mel(audio, fb, win)), ("enc", lambda _: encode(mel))], dec, ids, 3,
           n_steps)
