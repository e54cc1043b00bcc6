"""Pieces of the float64 PyTorch references shared by the audio-LLM families'
decoders: RMSNorm, the NeoX rotary code, causal grouped-query attention and a
pre-norm decoder layer (optional per-head RMSNorm of Q and K, SwiGLU).

Imported by the reference scripts under tests/models/ after they put this
folder on sys.path.
"""
import torch
import torch.nn.functional as F


def rms(x, w, eps):
    return x / torch.sqrt((x * x).mean(-1, keepdim=True) + eps) * w


def rope_neox(x, theta):
    """x [N, heads, hd] at positions 0 .. N-1."""
    N, _, hd = x.shape
    half = hd // 2
    inv = theta ** (-2.0 * torch.arange(half, dtype=torch.float64) / hd)
    ang = torch.arange(N, dtype=torch.float64)[:, None] * inv[None, :]
    c, s = torch.cos(ang)[:, None, :], torch.sin(ang)[:, None, :]
    x1, x2 = x[..., :half], x[..., half:]
    return torch.cat([x1 * c - x2 * s, x2 * c + x1 * s], dim=-1)


def causal_gqa(q, k, v):
    """q [N, H, hd], k and v [N, Hkv, hd]: query head i reads key/value head
    i // (H / Hkv); the rows [N, H * hd]."""
    N, H, hd = q.shape
    G = H // k.shape[1]
    kr = torch.stack([k[:, i // G] for i in range(H)], dim=1)
    vr = torch.stack([v[:, i // G] for i in range(H)], dim=1)
    scores = torch.einsum("thd,shd->hts", q, kr) / hd ** 0.5
    scores = scores.masked_fill(torch.triu(torch.ones(N, N, dtype=torch.bool), diagonal=1), float("-inf"))
    return torch.einsum("hts,shd->thd", torch.softmax(scores, dim=-1), vr).reshape(N, H * hd)


def decoder_layer(x, g, H, Hkv, hd, eps, theta, qk_norm):
    """One pre-norm layer over rows x [N, hidden]; g(name) is the layer's
    tensor `name` (attn.q.weight, ffn.gate.weight, ...)."""
    N = x.shape[0]
    h = rms(x, g("norm_attn.weight"), eps)
    q = (h @ g("attn.q.weight").T).reshape(N, H, hd)
    k = (h @ g("attn.k.weight").T).reshape(N, Hkv, hd)
    v = (h @ g("attn.v.weight").T).reshape(N, Hkv, hd)
    if qk_norm:
        q, k = rms(q, g("attn.q_norm.weight"), eps), rms(k, g("attn.k_norm.weight"), eps)
    q, k = rope_neox(q, theta), rope_neox(k, theta)
    y = x + causal_gqa(q, k, v) @ g("attn.o.weight").T
    f = rms(y, g("norm_ffn.weight"), eps)
    return y + (F.silu(f @ g("ffn.gate.weight").T) * (f @ g("ffn.up.weight").T)) @ g("ffn.down.weight").T
