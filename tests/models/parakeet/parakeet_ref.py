"""Reference of a whole Parakeet utterance over the weights a test fixture
saved: the encoder in float64 PyTorch from the engine's log-mel features, and
the head's greedy decoding over the engine's own encoder output (so that a
near-tie in the encoder's last bits cannot flip a token), both written from
the model's definition.

    parakeet_ref.py DIR key=value ...

DIR holds the fixture's tensors as .npy (numpy shape = ggml shape reversed),
mel.npy (n_mels, frames) and enc.npy (frames, d_model) from the engine. It
receives expect_enc.npy and ref_tokens.txt ("id frame duration confidence").
Keys: head, d_model, n_heads, kernel, style, att_left, att_right, conv_left,
conv_right, xscaling, durations, max_symbols, prompt_id, activation.
"""
import math
import sys
from pathlib import Path

import numpy as np
import torch
import torch.nn.functional as F

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parents[1] / "conformer"))

import conformer_ref  # noqa: E402
import decoder_ref  # noqa: E402

torch.set_grad_enabled(False)
torch.set_default_dtype(torch.float64)


def sinusoid_distances(dmax, d):
    """Row r: the encoding of distance dmax - r, sin at even and cos at odd
    positions, frequencies 10000^(-2k/d)."""
    pos = torch.arange(dmax, -dmax - 1, -1, dtype=torch.float64)[:, None]
    k = torch.arange(0, d // 2, dtype=torch.float64)[None, :]
    ang = pos * torch.pow(10000.0, -2.0 * k / d)
    pe = torch.zeros(2 * dmax + 1, d)
    pe[:, 0 : 2 * (d // 2) : 2] = torch.sin(ang)
    pe[:, 1 : 2 * (d // 2) : 2] = torch.cos(ang)
    return pe


def pre_encode(w, mel, causal):
    x = torch.from_numpy(mel.astype(np.float64)).T[None, None]  # (1, 1, T, F)
    p = "enc.pre_encode."

    def stage(t):
        return (F.pad(t, (2, 1, 2, 1)), 0) if causal else (t, 1)

    C = w[p + "conv.0.weight"].shape[0]
    t, pad = stage(x)
    x = F.relu(F.conv2d(t, w[p + "conv.0.weight"], w.get(p + "conv.0.bias"), stride=2, padding=pad))
    for dw, pw in (("2", "3"), ("5", "6")):
        t, pad = stage(x)
        x = F.conv2d(t, w[p + f"conv.{dw}.weight"], w.get(p + f"conv.{dw}.bias"), stride=2, padding=pad, groups=C)
        x = F.relu(F.conv2d(x, w[p + f"conv.{pw}.weight"], w.get(p + f"conv.{pw}.bias")))
    _, _, Tp, Fp = x.shape
    flat = x.transpose(1, 2).reshape(Tp, C * Fp)
    return flat @ w[p + "out.weight"].T + w[p + "out.bias"]


def block_of(w, i, D, H, K, T):
    b = f"enc.blocks.{i}."
    m = {}

    def put(dst, src):
        if b + src in w:
            m["blk." + dst] = w[b + src]

    for mine, theirs in (("ff1_norm", "norm_ff1"), ("attn_norm", "norm_attn"), ("conv_norm", "norm_conv"),
                         ("ff2_norm", "norm_ff2"), ("out_norm", "norm_out")):
        put(mine + "_w", theirs + ".weight")
        put(mine + "_b", theirs + ".bias")
    for ff in ("ff1", "ff2"):
        for lin in ("linear1", "linear2"):
            put(f"{ff}_{lin}_w", f"{ff}.{lin}.weight")
            put(f"{ff}_{lin}_b", f"{ff}.{lin}.bias")
    for mine, theirs in (("q", "linear_q"), ("k", "linear_k"), ("v", "linear_v"), ("out", "linear_out")):
        put(mine + "_w", f"attn.{theirs}.weight")
        put(mine + "_b", f"attn.{theirs}.bias")
    put("linear_pos_w", "attn.linear_pos.weight")
    put("pos_bias_u", "attn.pos_bias_u")
    put("pos_bias_v", "attn.pos_bias_v")
    put("pw1_w", "conv.pointwise1.weight")
    put("pw1_b", "conv.pointwise1.bias")
    put("dw_w", "conv.depthwise.weight")
    put("dw_b", "conv.depthwise.bias")
    put("pw2_w", "conv.pointwise2.weight")
    put("pw2_b", "conv.pointwise2.bias")
    scale = w[b + "conv.bn.weight"] / torch.sqrt(w[b + "conv.bn.running_var"] + 1e-5)
    m["blk.bn_scale"] = scale
    m["blk.bn_shift"] = w[b + "conv.bn.bias"] - w[b + "conv.bn.running_mean"] * scale

    blk = object.__new__(conformer_ref.Block)
    blk.D, blk.H, blk.K, blk.ln_conv, blk.w = D, H, K, False, m
    blk.dmax = max(T - 1, 1)
    blk.dist = sinusoid_distances(blk.dmax, D)
    return blk


def attention_mask(T, style, Lc, Rc):
    mask = torch.zeros(T, T)
    qi = torch.arange(T)[:, None]
    kj = torch.arange(T)[None, :]
    if style == "chunked_limited":
        if Rc < 0:
            return mask
        c = Rc + 1
        back = Lc // c if Lc >= 0 else T
        qc, kc = qi // c, kj // c
        allowed = (kc <= qc) & (kc >= qc - back)
        return mask.masked_fill(~allowed, -math.inf)
    if Lc >= 0 and Rc >= 0:
        dist = qi - kj
        mask = mask.masked_fill((dist > Lc) | (dist < -Rc), -math.inf)
    return mask


def encoder(d, a, w, mel):
    D, H, K = int(a["d_model"]), int(a["n_heads"]), int(a["kernel"])
    style = a.get("style", "regular")
    Lc, Rc = int(a.get("att_left", "-1")), int(a.get("att_right", "-1"))
    L, R = int(a.get("conv_left", "-1")), int(a.get("conv_right", "-1"))
    if L < 0 or R < 0:
        L = R = (K - 1) // 2
    x = pre_encode(w, mel, style == "chunked_limited")
    if a.get("xscaling", "1") == "1":
        x = x * math.sqrt(D)
    T = x.shape[0]
    mask = attention_mask(T, style, Lc, Rc)
    i = 0
    while f"enc.blocks.{i}.norm_ff1.weight" in w:
        x = block_of(w, i, D, H, K, T).forward(x, mask, L, R)
        i += 1
    pid = int(a.get("prompt_id", "-1"))
    if pid >= 0:
        P = w["prompt.mlp.0.weight"].shape[1] - D
        one = torch.zeros(T, P)
        one[:, pid] = 1.0
        h = torch.cat([x, one], 1) @ w["prompt.mlp.0.weight"].T + w["prompt.mlp.0.bias"]
        x = torch.relu(h) @ w["prompt.mlp.2.weight"].T + w["prompt.mlp.2.bias"]
    return x


def decode(a, w, enc):
    head = a["head"]
    T, D = enc.shape
    if head == "ctc":
        cw = w["head.ctc.weight"].numpy()
        net = {"enc": enc, "ctc_w": cw.reshape(cw.shape[0], -1), "ctc_b": w["head.ctc.bias"].numpy()}
        toks, _ = decoder_ref.ctc_greedy(net)
        return toks
    n_layers = 0
    while f"pred.lstm.{n_layers}.Wx" in w:
        n_layers += 1
    emb = w["pred.embed.weight"].numpy()
    net = {
        "T": T, "vocab": emb.shape[0], "hidden": emb.shape[1], "layers": n_layers, "d_enc": D,
        "activation": a.get("activation", "relu"),
        "durations": [int(x) for x in a.get("durations", "").split(",") if x] if head == "tdt" else [],
        "embed": emb,
        "Wx": [w[f"pred.lstm.{l}.Wx"].numpy() for l in range(n_layers)],
        "Wh": [w[f"pred.lstm.{l}.Wh"].numpy() for l in range(n_layers)],
        "b": [w[f"pred.lstm.{l}.bias"].numpy() for l in range(n_layers)],
        "enc_w": w["joint.enc.weight"].numpy(), "enc_b": w["joint.enc.bias"].numpy(),
        "pred_w": w["joint.pred.weight"].numpy(), "pred_b": w["joint.pred.bias"].numpy(),
        "out_w": w["joint.out.weight"].numpy(), "out_b": w["joint.out.bias"].numpy(),
        "enc": enc,
    }
    tr = decoder_ref.Transducer(net)
    if head == "tdt":
        toks, _ = tr.greedy(True, int(a.get("max_symbols", "10")))
    else:
        toks, _ = tr.greedy(False, 10)
    return toks


def main():
    d = Path(sys.argv[1])
    a = conformer_ref.args_of(sys.argv[2:])
    w = {p.stem: torch.from_numpy(np.load(p).astype(np.float64)) for p in d.glob("*.npy")
         if p.stem not in ("mel", "enc", "expect_enc")}
    mel = np.load(d / "mel.npy")
    enc = np.load(d / "enc.npy")
    np.save(d / "expect_enc.npy", encoder(d, a, w, mel).numpy().astype(np.float32))
    with open(d / "ref_tokens.txt", "w") as f:
        for tok in decode(a, w, enc):
            f.write("%d %d %d %.9g\n" % tok)


if __name__ == "__main__":
    main()
