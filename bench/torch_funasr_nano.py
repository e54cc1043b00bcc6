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
from pathlib import Path

import torch
import torch.nn.functional as F
import torchaudio

sys.path.insert(0, str(Path(__file__).resolve().parent))
import torch_sensevoice  # noqa: E402  (the SAN-M blocks and their positions)
from torch_lm import Decoder, attention, count, lin, load_weights, options, timed_rows  # noqa: E402

root = Path(sys.argv[1])
opts, threads, repeat = options(sys.argv[2:])
enc_heads, kernel = int(opts["heads"]), int(opts["kernel"])
ad_heads = int(opts["ad_heads"])
H, Hkv = int(opts["dec_heads"]), int(opts["kv_heads"])
audio_start = int(opts["audio_start"])
n_steps = int(opts["steps"])
mels, lfr_m, lfr_n = int(opts["mels"]), int(opts["lfr_m"]), int(opts["lfr_n"])
W = load_weights(root)
feats = W.pop("feats")
ids = W.pop("ids").to(torch.int64)
pcm = W.pop("pcm")
n_blocks = 1 + count(W, "enc.encoders.", ".attn.qkv.weight")
n_tp = count(W, "enc.tp_encoders.", ".attn.qkv.weight")
n_ad = count(W, "adaptor.blocks.")
hd = W["dec.layers.0.attn.q_norm.weight"].shape[0]
EPS, THETA, AD_EPS = 1e-6, float(opts["theta"]), float(opts["ad_eps"])


def sanm_block(p, x, residual):
    return torch_sensevoice.block(W, p, x, enc_heads, kernel, residual)


def encode(x):
    d = W["enc.after_norm.weight"].shape[0]
    x = x * math.sqrt(d) + torch_sensevoice.positions(x.shape[0], x.shape[1])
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


def fbank(_):
    return torchaudio.compliance.kaldi.fbank((pcm * 32768.0)[None], num_mel_bins=mels, frame_length=25.0,
                                             frame_shift=10.0, dither=0.0, window_type="hamming", snip_edges=True,
                                             sample_frequency=16000.0)


dec = Decoder(W, H, Hkv, hd, EPS, THETA, blocks="dec.layers.", qk_norm=True)
timed_rows(threads, repeat, [("mel", fbank), ("enc", lambda _: encode(feats)), ("ad", adapt)], dec, ids, audio_start,
           n_steps)
