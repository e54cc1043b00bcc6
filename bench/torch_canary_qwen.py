"""Plain PyTorch Canary-Qwen over the benchmark's weights, in float32: the
FastConformer encoder (the Parakeet reference's blocks), the projection, the
chat prompt with the audio rows in place of its placeholders, and greedy
decoding with a KV cache for a fixed number of tokens, timed per thread count.

    torch_canary_qwen.py <dir> threads=1,8 repeat=2 enc_heads=8 kernel=9 heads=16 kv_heads=8 prefix=N steps=256

The features (mel.npy) and prompt ids (ids.npy) are the engine's; the mel
stage is timed as the same front-end over the audio (audio.npy). Per thread
count prints the pinning line, then
"row <threads> mel_ms=.. enc_ms=.. prefill_ms=.. step_ms=.. steps=.. ids=a,b,...".
"""
import sys
from pathlib import Path

import torch

sys.path.insert(0, str(Path(__file__).resolve().parent))
import torch_parakeet  # noqa: E402  (pre-encode and conformer blocks)
from torch_lm import Decoder, lin, load_weights, options, timed_rows  # noqa: E402

root = Path(sys.argv[1])
opts, threads, repeat = options(sys.argv[2:])
enc_heads, kernel = int(opts["enc_heads"]), int(opts["kernel"])
H, Hkv = int(opts["heads"]), int(opts["kv_heads"])
prefix = int(opts["prefix"])
n_steps = int(opts["steps"])
W = load_weights(root)
mel = W.pop("mel")
ids = W.pop("ids").to(torch.int64)
audio = W.pop("audio")
hd = W["dec.blocks.0.attn.q_norm.weight"].shape[0]
EPS, THETA = 1e-6, 1e6
blocks = []
while f"enc.blocks.{len(blocks)}.norm_ff1.weight" in W:
    blocks.append(torch_parakeet.Block(W, len(blocks), enc_heads, kernel))


def encode(m):
    x = torch_parakeet.encoder(W, blocks, m, False)
    return lin(x, W["enc.proj.weight"], W["enc.proj.bias"])


dec = Decoder(W, H, Hkv, hd, EPS, THETA, qk_norm=True)
fb = torch.rand(mel.shape[0], 257)
win = torch.hann_window(400, periodic=False)
timed_rows(threads, repeat, [("mel", lambda _: torch_parakeet.mel_features(audio, fb, win)),
                             ("enc", lambda _: encode(mel))], dec, ids, prefix, n_steps)
