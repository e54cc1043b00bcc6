"""Reference forward pass of a Granite Speech NAR model in plain PyTorch
(float64), over the weights the fixture writer saved, compared with the
engine's tensor dumps of one run.

Written from the model's definition: stacked log-mel rows projected to the
encoder width; conformer blocks (half-step feed-forwards, self-attention
inside fixed blocks of frames with learned relative-position embeddings,
a GLU / depthwise / batch-norm convolution module, an output norm); a
character CTC head after the block below the middle whose posteriors are
projected back into the stream; a subword CTC head at the top; a first
hypothesis from importance-weighted pooling of the subword logits; the
window projector (per-layer norms, erf GELU projection, learned queries
over pooled frames attending to their window); and one bidirectional pass
of the text model (RMSNorm, NeoX RoPE, grouped-query attention without a
mask, SwiGLU, Granite's four multipliers) over audio rows and slots.

    nar_ref.py <cases file>

Each line: <weights dir> <dump dir> <dump prefix> key=value ... Exit status 0
when every dump agrees.
"""
import math
import sys
from pathlib import Path

import numpy as np
import torch
import torch.nn.functional as F

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "support"))
from tap_ref import compare_taps  # noqa: E402  (the shared dump comparison)

torch.set_grad_enabled(False)
torch.set_default_dtype(torch.float64)
torch.set_num_threads(2)


def ln(x, w, b, eps=1e-5):
    return F.layer_norm(x, (x.shape[-1],), w, b, eps=eps)


def lin(x, w, b=None):
    y = x @ w.T
    return y + b if b is not None else y


def rms(x, w, eps):
    return x / torch.sqrt((x * x).mean(-1, keepdim=True) + eps) * w


def encoder(W, mel, a):
    L, nh, hd = a["L"], a["heads"], a["head_dim"]
    C, M, K = a["C"], a["M"], a["K"]
    taps = {}
    T = mel.shape[0]
    x = lin(mel, W("enc.input_linear.weight"), W("enc.input_linear.bias"))
    taps["enc.input_linear.out"] = x
    NB = -(-T // C)
    Tp = NB * C
    valid = T - C * (NB - 1)
    idx = torch.arange(C)
    dist = M + idx[:, None] - idx[None, :]
    mask = torch.zeros(NB, C, C)
    if valid < C:
        mask[-1, :, valid:] = -math.inf
    caps = {}
    indices = a["indices"]
    slots = [k - 1 if k >= 1 else (0 if k == 0 else L + k) for k in indices]
    mid = L // 2 - 1
    blank = None
    for i in range(L):
        p = f"enc.blocks.{i}."
        w = lambda n: W(p + n)
        h = ln(x, w("norm_ff1.weight"), w("norm_ff1.bias"))
        x = x + 0.5 * lin(F.silu(lin(h, w("ff1_up.weight"), w("ff1_up.bias"))), w("ff1_down.weight"),
                          w("ff1_down.bias"))
        if i == 0:
            taps["enc.block.0.post_ff1"] = x
        h = ln(x, w("norm_attn.weight"), w("norm_attn.bias"))
        h = torch.cat([h, torch.zeros(Tp - T, h.shape[1])], 0)
        A = nh * hd
        q = lin(h, w("attn_q.weight"))
        kv = lin(h, w("attn_kv.weight"))
        k, v = kv[:, :A], kv[:, A:]
        q = q.reshape(NB, C, nh, hd).permute(0, 2, 1, 3)
        k = k.reshape(NB, C, nh, hd).permute(0, 2, 1, 3)
        v = v.reshape(NB, C, nh, hd).permute(0, 2, 1, 3)
        R = w("attn_rel_pos_emb.weight")[dist]  # [C, C, hd]
        s = q @ k.transpose(-1, -2) + torch.einsum("bhid,ijd->bhij", q, R)
        s = s / math.sqrt(hd) + mask[:, None]
        o = torch.softmax(s, -1) @ v  # [NB, nh, C, hd]
        o = o.permute(0, 2, 1, 3).reshape(Tp, A)[:T]
        x = x + lin(o, w("attn_out.weight"), w("attn_out.bias"))
        if i == 0:
            taps["enc.block.0.post_attn"] = x
        h = ln(x, w("norm_conv.weight"), w("norm_conv.bias"))
        pw1 = w("conv_pointwise1.weight")
        h = lin(h, pw1.reshape(pw1.shape[0], -1), w("conv_pointwise1.bias"))
        X = h.shape[1] // 2
        h = h[:, :X] * torch.sigmoid(h[:, X:])
        h = F.conv1d(h.T[None], w("conv_depthwise.weight"), padding=(K - 1) // 2, groups=X)[0].T
        h = (h - w("conv_bn.running_mean")) / torch.sqrt(w("conv_bn.running_var") + 1e-5) * w("conv_bn.weight") + \
            w("conv_bn.bias")
        h = F.silu(h)
        pw2 = w("conv_pointwise2.weight")
        x = x + lin(h, pw2.reshape(pw2.shape[0], -1), w("conv_pointwise2.bias"))
        if i == 0:
            taps["enc.block.0.post_conv"] = x
        h = ln(x, w("norm_ff2.weight"), w("norm_ff2.bias"))
        x = x + 0.5 * lin(F.silu(lin(h, w("ff2_up.weight"), w("ff2_up.bias"))), w("ff2_down.weight"),
                          w("ff2_down.bias"))
        if i == 0:
            taps["enc.block.0.post_ff2"] = x
        x = ln(x, w("norm_post.weight"), w("norm_post.bias"))
        if i in (0, mid, L - 1):
            taps[f"enc.block.{i}.out"] = x
        if i == mid:
            logits = lin(x, W("enc.ctc_proj.weight"), W("enc.ctc_proj.bias"))
            taps["enc.ctc_logits"] = logits
            probs = torch.softmax(logits, -1)
            blank = probs[:, 0]
            x = x + lin(probs, W("enc.ctc_bypass.weight"), W("enc.ctc_bypass.bias"))
        for c, b in enumerate(slots):
            if b == i:
                caps[c] = x
        if i == L // 2 and i != L - 1:
            taps[f"enc.block.{i}.out"] = x
    bpe = lin(x, W("enc.ctc_bpe.weight"), W("enc.ctc_bpe.bias"))
    cat = torch.cat([caps[c] for c in range(len(slots))], 1)
    taps["enc.cat_out"] = cat
    return taps, cat, blank, bpe


def hypothesis(importance, bpe, window, blank_id):
    T, V = bpe.shape
    out, prev = [], -1
    for j in range(-(-T // window)):
        imp = importance[j * window:(j + 1) * window]
        S = float(imp.sum())
        if S <= 1e-9:
            label = blank_id
        else:
            pooled = ((imp / S)[:, None] * bpe[j * window:(j + 1) * window]).sum(0)
            label = int(V - 1 - torch.argmax(pooled.flip(0)))  # the last of equal maxima
        if label != blank_id and label != prev:
            out.append(label - 1 if blank_id == 0 else label)
        prev = label
    return out


def projector(W, cat, a):
    n_caps, H, nh = len(a["indices"]), a["prj_hidden"], a["prj_heads"]
    Wn, ds, eps = a["block"], a["ds"], a["prj_eps"]
    T = cat.shape[0]
    Ed = cat.shape[1] // n_caps
    parts = [ln(cat[:, i * Ed:(i + 1) * Ed], W(f"prj.layer_norms.{i}.weight"), W(f"prj.layer_norms.{i}.bias"), eps)
             for i in range(n_caps)]
    x = F.gelu(lin(torch.cat(parts, 1), W("prj.layer_projector.weight"), W("prj.layer_projector.bias")))
    nw = -(-T // Wn)
    x = torch.cat([x, torch.zeros(nw * Wn - T, H)], 0)
    frames = x.reshape(nw, Wn, H)
    keys = frames + W("prj.window_positions").reshape(Wn, H)
    Qw = Wn // ds
    q = frames.reshape(nw, Qw, ds, H).mean(2) + W("prj.query").reshape(Qw, H)
    d = H // nh
    for i in range(a["prj_layers"]):
        w = lambda n: W(f"prj.blocks.{i}." + n)
        qn = ln(q, w("norm_attn.weight"), w("norm_attn.bias"), eps)
        Q = lin(qn, w("cross_attn_q.weight"), w("cross_attn_q.bias")).reshape(nw, Qw, nh, d).transpose(1, 2)
        Kk = lin(keys, w("cross_attn_k.weight"), w("cross_attn_k.bias")).reshape(nw, Wn, nh, d).transpose(1, 2)
        Vv = lin(keys, w("cross_attn_v.weight"), w("cross_attn_v.bias")).reshape(nw, Wn, nh, d).transpose(1, 2)
        o = torch.softmax(Q @ Kk.transpose(-1, -2) / math.sqrt(d), -1) @ Vv
        o = o.transpose(1, 2).reshape(nw, Qw, H)
        q = q + lin(o, w("cross_attn_o.weight"), w("cross_attn_o.bias"))
        h = ln(q, w("norm_ffn.weight"), w("norm_ffn.bias"), eps)
        q = q + lin(F.silu(lin(h, w("ffn_fc1.weight"), w("ffn_fc1.bias"))), w("ffn_fc2.weight"), w("ffn_fc2.bias"))
    out = lin(ln(q.reshape(nw * Qw, H), W("prj.out_norm.weight"), W("prj.out_norm.bias"), eps),
              W("prj.out_linear.weight"), W("prj.out_linear.bias"))
    return {"proj.qformer.out": q, "proj.out": out}, out


def rope(x, pos, theta):
    hd = x.shape[-1]
    half = hd // 2
    inv = theta ** (-torch.arange(half, dtype=torch.float64) * 2.0 / hd)
    ang = pos[:, None].double() * inv[None, :]
    cos, sin = torch.cos(ang)[:, None], torch.sin(ang)[:, None]
    x1, x2 = x[..., :half], x[..., half:]
    return torch.cat([x1 * cos - x2 * sin, x2 * cos + x1 * sin], -1)


def text_model(W, audio, slots, a):
    nq, nkv, hd = a["dec_heads"], a["dec_kv"], a["dec_hd"]
    em, lsc, am, rm, eps = a["em"], a["ls"], a["am"], a["rm"], a["rms_eps"]
    E = W("dec.token_embd.weight")
    audio = audio / em
    flat = torch.cat([audio, E[slots]], 0)
    taps = {"dec.flat_embeds": flat}
    x = flat * em
    N = x.shape[0]
    pos = torch.arange(N)
    G = nq // nkv
    for i in range(a["dec_layers"]):
        w = lambda n: W(f"dec.blocks.{i}." + n)
        h = rms(x, w("norm_attn.weight"), eps)
        q = rope(lin(h, w("attn.q.weight")).reshape(N, nq, hd), pos, a["theta"])
        k = rope(lin(h, w("attn.k.weight")).reshape(N, nkv, hd), pos, a["theta"])
        v = lin(h, w("attn.v.weight")).reshape(N, nkv, hd)
        k = k.repeat_interleave(G, dim=1)  # query head j reads key/value head j // G
        v = v.repeat_interleave(G, dim=1)
        s = torch.einsum("ihd,jhd->hij", q, k) * am
        o = torch.einsum("hij,jhd->ihd", torch.softmax(s, -1), v).reshape(N, nq * hd)
        x = x + rm * lin(o, w("attn.o.weight"))
        h2 = rms(x, w("norm_ffn.weight"), eps)
        x = x + rm * lin(F.silu(lin(h2, w("ffn.gate.weight"))) * lin(h2, w("ffn.up.weight")), w("ffn.down.weight"))
    x = rms(x, W("dec.output_norm.weight"), eps)
    logits = x[audio.shape[0]:] @ E.T
    if lsc > 0 and lsc != 1:
        logits = logits / lsc
    taps["dec.text_logits"] = logits
    return taps


def compare(ddir, prefix, taps, tol):
    return compare_taps(ddir, prefix, taps, tol)


def check(line):
    parts = line.split()
    wdir, ddir, prefix = Path(parts[0]), Path(parts[1]), parts[2]
    a = {}
    for kv in parts[3:]:
        k, v = kv.split("=", 1)
        if k == "indices":
            a[k] = [int(s) for s in v.split(",")]
        elif k in ("prj_eps", "em", "ls", "am", "rm", "rms_eps", "theta", "tol"):
            a[k] = float(v)
        else:
            a[k] = int(v)
    W = lambda n: torch.from_numpy(np.load(wdir / f"{n}.npy").astype(np.float64))
    T = a["T"]
    mel = torch.from_numpy(np.fromfile(ddir / f"{prefix}enc.mel.in.f32", dtype="<f4").astype(np.float64))
    mel = mel.reshape(T, -1)
    taps, cat, blank, bpe = encoder(W, mel, a)
    ok = compare(ddir, prefix, taps, a["tol"])
    engine_slots = np.load(wdir / "slots.npy").astype(np.int64).tolist()
    hyp = hypothesis(1.0 - blank, bpe, a["window"], a["blank"])
    want_slots = [a["eos"]] * max(2 * len(hyp) + 1, 8)
    for i, t in enumerate(hyp):
        want_slots[2 * i + 1] = t
    if a["check_hyp"] and want_slots != [int(s) for s in engine_slots]:
        print(f"{prefix}slots: engine {engine_slots}, reference {want_slots} FAIL")
        ok = False
    ptaps, out = projector(W, cat, a)
    ok = compare(ddir, prefix, ptaps, a["tol"]) and ok
    n_audio = min(out.shape[0], T // a["ds"])
    dtaps = text_model(W, out[:n_audio], torch.tensor([int(s) for s in engine_slots]), a)
    ok = compare(ddir, prefix, dtaps, a["tol"]) and ok
    return ok


def main():
    lines = [l for l in Path(sys.argv[1]).read_text().splitlines() if l.strip()]
    results = [check(l) for l in lines]
    sys.exit(0 if lines and all(results) else 1)


main()
