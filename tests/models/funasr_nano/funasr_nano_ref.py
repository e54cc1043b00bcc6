"""Reference forward passes of the Fun-ASR-Nano graphs in plain PyTorch
(float64), over the weights the fixture writer saved, compared with the
engine's tensor dumps.

Written from the model's definition:
- encoder: the stacked filterbank frames scaled by sqrt(d_model) plus
  sinusoidal positions 1..T, a first SAN-M block without attention residual,
  residual SAN-M blocks, a layer norm (eps 1e-12), the tp blocks and a second
  layer norm (the SAN-M block itself is SenseVoice's reference);
- adaptor: linear1, ReLU, linear2, then pre-norm transformer blocks (layer
  norm with the file's eps, multi-head attention over all rows with biases,
  residual; layer norm, fc1, ReLU, fc2, residual);
- decoder: the prompt's token embeddings with the placeholder rows replaced by
  the audio rows, then the generated tokens, through pre-norm layers
  (RMSNorm; Q, K, V; per-head RMSNorm of Q and K; NeoX rotary code at
  rope_theta, dimension i paired with i + head_dim/2; causal grouped-query
  attention, query head i on key/value head i // (n_heads / n_kv_heads);
  output projection; RMSNorm; SwiGLU from separate gate and up; down), a
  final RMSNorm and the head tied to the token embedding. No cache.

    funasr_nano_ref.py <cases file>

Each line: <kind> <weights dir> <dump dir> <prefix> key=value ...
  encoder: n_blocks tp_blocks d_model n_heads kernel tol
  adaptor: n_blocks n_heads d_head eps tol
  decoder: n_layers n_heads n_kv_heads head_dim eps theta prefix n_audio
           last_only steps tol (the weights dir holds <prefix>ids.npy,
           <prefix>audio.npy, <prefix>fed.npy, <prefix>step_logits.npy)
  rows:    width audio_start lfr tol (a dumped run's audio rows)
  e2e:     the decoder keys, the encoder's with enc_heads for n_heads, the
           adaptor's as ad_blocks ad_heads ad_d_head ad_eps, audio_start lfr
           eos max_new (a dumped run from its features on; the weights dir
           holds <prefix>ids.npy and receives <prefix>ref_tokens.npy)
Exit status 0 when everything agrees.
"""
import math
import os
import sys

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
os.environ.setdefault("OMP_NUM_THREADS", "1")
from pathlib import Path

import numpy as np
import torch
import torch.nn.functional as F

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "support"))
from lm_ref import decoder_layer, rms  # noqa: E402  (the shared LM decoder pieces)

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "sensevoice"))
import sensevoice_ref as sv  # noqa: E402  (the SAN-M block and position table)

torch.set_grad_enabled(False)
torch.set_num_threads(1)
torch.set_default_dtype(torch.float64)


def weights(d):
    return lambda n: torch.from_numpy(np.load(Path(d) / f"{n}.npy").astype(np.float64))


def read_dump(ddir, name):
    p = Path(ddir) / f"{name}.f32"
    return torch.from_numpy(np.fromfile(p, dtype="<f4").astype(np.float64)) if p.exists() else None


def compare(label, got, want, tol):
    if got is None:
        print(f"{label}: missing")
        return False
    got = got.reshape(-1)
    want = want.reshape(-1)
    if got.numel() != want.numel():
        print(f"{label}: {got.numel()} values, expected {want.numel()}")
        return False
    err = (got - want).abs().max().item() / max(1.0, want.abs().max().item())
    ok = err <= tol
    print(f"{label}: max rel err {err:.3g} (tol {tol:g}) {'ok' if ok else 'FAIL'}")
    return ok


def check_taps(ddir, prefix, ref, tol):
    ok = True
    for name, want in ref.items():
        ok = compare(prefix + name, read_dump(ddir, prefix + name), want, tol) and ok
    return ok


def encoder_forward(W, feats, a):
    nb, ntp, d, H, k = (int(a[x]) for x in ("n_blocks", "tp_blocks", "d_model", "n_heads", "kernel"))
    din = feats.shape[1]
    T = feats.shape[0]
    ref = {"frontend.fbank.lfr.cmvn.out": feats}
    x = feats * math.sqrt(d) + sv.positions(T, din)
    ref["enc.embed.out"] = x
    x = sv.block(W, "enc.encoders0.0", x, d, H, k, False)
    ref["enc.encoders0.0.out"] = x
    n = nb - 1
    for i in range(n):
        x = sv.block(W, f"enc.encoders.{i}", x, d, H, k, True)
        if i in (0, n // 2, n - 1):
            ref[f"enc.encoders.{i}.out"] = x
    x = sv.ln(x, W("enc.after_norm.weight"), W("enc.after_norm.bias"))
    ref["enc.after_norm.out"] = x
    for i in range(ntp):
        x = sv.block(W, f"enc.tp_encoders.{i}", x, d, H, k, True)
        if i in (0, ntp // 2, ntp - 1):
            ref[f"enc.tp_encoders.{i}.out"] = x
    x = sv.ln(x, W("enc.tp_norm.weight"), W("enc.tp_norm.bias"))
    ref["enc.tp_norm.out"] = x
    return ref, x


def encoder(W, ddir, prefix, a):
    nb, ntp = int(a["n_blocks"]), int(a["tp_blocks"])
    n = nb - 1
    din = W("enc.encoders0.0.norm_attn.weight").shape[0]
    feats = read_dump(ddir, prefix + "frontend.in")
    if feats is None:
        print("missing the features dump")
        return False
    ref, _ = encoder_forward(W, feats.reshape(-1, din), a)
    ok = check_taps(ddir, prefix, ref, float(a["tol"]))
    # a block count of n dumps blocks 0, n/2 and n-1 only
    for kind, count in (("encoders", n), ("tp_encoders", ntp)):
        for i in range(count + 2):
            named = f"enc.{kind}.{i}.out"
            present = (Path(ddir) / f"{prefix}{named}.f32").exists()
            if present != (named in ref):
                print(f"{named}: dump {'present' if present else 'absent'}, unexpected")
                ok = False
    return ok


def adaptor_forward(W, x, a):
    nb, H, dh, eps = int(a["n_blocks"]), int(a["n_heads"]), int(a["d_head"]), float(a["eps"])
    lin = lambda x, n: x @ W(n + ".weight").T + W(n + ".bias")
    ln = lambda x, n: F.layer_norm(x, (x.shape[-1],), W(n + ".weight"), W(n + ".bias"), eps=eps)
    T = x.shape[0]
    ref = {}
    h = lin(x, "adaptor.linear1")
    ref["adaptor.linear1.out"] = h
    h = lin(torch.relu(h), "adaptor.linear2")
    ref["adaptor.linear2.out"] = h
    L = h.shape[1]
    for i in range(nb):
        p = f"adaptor.blocks.{i}"
        n = ln(h, p + ".norm_attn")
        q, k, v = (lin(n, f"{p}.attn.{c}").reshape(T, H, dh).transpose(0, 1) for c in "qkv")
        att = torch.softmax(q @ k.transpose(1, 2) / math.sqrt(dh), dim=-1) @ v  # [H, T, dh]
        h = h + lin(att.transpose(0, 1).reshape(T, L), p + ".attn.out")
        m = ln(h, p + ".norm_ffn")
        h = h + lin(torch.relu(lin(m, p + ".ffn.fc1")), p + ".ffn.fc2")
        if i == 0:
            ref["adaptor.blocks.0.out"] = h
    ref["adaptor.out"] = h
    return ref, h


def adaptor(W, ddir, prefix, a):
    nb = int(a["n_blocks"])
    E = W("adaptor.linear1.weight").shape[1]
    x = read_dump(ddir, prefix + "adaptor.enc_in")
    if x is None:
        print("missing the adaptor input dump")
        return False
    ref, _ = adaptor_forward(W, x.reshape(-1, E), a)
    ok = check_taps(ddir, prefix, ref, float(a["tol"]))
    present = (Path(ddir) / f"{prefix}adaptor.blocks.0.out.f32").exists()
    if present != (nb > 0):
        print(f"adaptor.blocks.0.out: dump {'present' if present else 'absent'}, unexpected")
        ok = False
    return ok


def dec_layer(x, W, il, a):
    g = lambda n: W(f"dec.layers.{il}.{n}")
    return decoder_layer(x, g, a["n_heads"], a["n_kv_heads"], a["head_dim"], a["eps"], a["theta"], qk_norm=True)


def decoder(W, wdir, ddir, prefix, a):
    for k in ("n_layers", "n_heads", "n_kv_heads", "head_dim", "prefix", "n_audio", "last_only", "steps"):
        a[k] = int(a[k])
    for k in ("eps", "theta", "tol"):
        a[k] = float(a[k])
    tol = a["tol"]
    E = W("dec.token_embd.weight")
    ids = torch.from_numpy(np.load(Path(wdir) / f"{prefix}ids.npy").astype(np.int64))
    fed = np.load(Path(wdir) / f"{prefix}fed.npy").astype(np.int64)
    T, P, R = len(ids), a["prefix"], a["n_audio"]
    taps = {}
    emb = E[ids]
    taps["dec.token_emb"] = emb
    x = emb
    if R > 0:
        audio = torch.from_numpy(np.load(Path(wdir) / f"{prefix}audio.npy").astype(np.float64))
        x = torch.cat([emb[:P], audio, emb[P + R:]], dim=0)
    taps["dec.inputs_embeds.with_audio"] = x
    x = torch.cat([x, E[torch.from_numpy(fed[: a["steps"]])]], dim=0)
    L = a["n_layers"]
    for il in range(L):
        x = dec_layer(x, W, il, a)
        if il == 0 or il == L - 1:
            out = x[:T]
            if il == L - 1 and a["last_only"]:
                out = out[T - 1:]
            taps[f"dec.block.{il}.out"] = out
    h = rms(x, W("dec.output_norm.weight"), a["eps"])
    taps["dec.out_before_head"] = h[T - 1:T] if a["last_only"] else h[:T]
    logits = h @ E.T
    taps["dec.logits_raw.prefill"] = logits[T - 1]
    ok = check_taps(ddir, prefix, taps, tol)
    if a["steps"] > 0:
        got = torch.from_numpy(np.load(Path(wdir) / f"{prefix}step_logits.npy").astype(np.float64))
        ok = compare(prefix + "step_logits", got, logits[T:], tol) and ok
    # Greedy choices: the reference's, with a margin the engine's error cannot cross.
    for i in range(a["steps"] + 1):
        row = logits[T - 1 + i]
        top = torch.topk(row, 2)
        margin = (top.values[0] - top.values[1]).item() / max(1.0, row.abs().max().item())
        if top.indices[0].item() != fed[i] or margin < 2 * tol:
            print(f"{prefix}token {i}: engine {fed[i]}, reference {top.indices[0].item()} (margin {margin:.3g}) FAIL")
            ok = False
    return ok


def group_means(rows, lfr):
    """The prompt's audio rows: means of groups of eight rows (the last
    group partial), or the rows themselves without the low frame rate."""
    rows = rows.numpy() if isinstance(rows, torch.Tensor) else rows
    if not lfr:
        return torch.from_numpy(rows.copy())
    T = rows.shape[0]
    return torch.from_numpy(np.stack([rows[i : i + 8].mean(axis=0) for i in range(0, T, 8)]))


def audio_rows(ddir, prefix, a):
    """The spliced input of a dumped run holds the group means of the dumped
    adaptor rows from audio_start on."""
    L, start, lfr = int(a["width"]), int(a["audio_start"]), int(a["lfr"])
    ad = read_dump(ddir, prefix + "adaptor.out")
    spliced = read_dump(ddir, prefix + "dec.inputs_embeds.with_audio")
    if ad is None or spliced is None:
        print(f"{prefix}: missing dumps")
        return False
    want = group_means(ad.reshape(-1, L).numpy(), lfr)
    got = spliced.reshape(-1, L)[start : start + want.shape[0]]
    return compare(prefix + "audio rows", got, want, float(a["tol"]))


def end_to_end(W, wdir, ddir, prefix, a):
    """The whole run from the dumped features: encoder, adaptor, audio rows,
    the prompt pass and greedy decoding, against the run's dumps; the greedy
    tokens go to <prefix>ref_tokens.npy."""
    for k in ("n_layers", "n_heads", "n_kv_heads", "head_dim", "audio_start", "lfr", "eos", "max_new"):
        a[k] = int(a[k])
    for k in ("eps", "theta", "tol"):
        a[k] = float(a[k])
    tol = a["tol"]
    din = W("enc.encoders0.0.norm_attn.weight").shape[0]
    feats = read_dump(ddir, prefix + "frontend.fbank.lfr.cmvn.out")
    if feats is None:
        print("missing the features dump")
        return False
    enc_keys = {"n_blocks": a["n_blocks"], "tp_blocks": a["tp_blocks"], "d_model": a["d_model"],
                "n_heads": a["enc_heads"], "kernel": a["kernel"]}
    enc_ref, enc = encoder_forward(W, feats.reshape(-1, din), enc_keys)
    ad_ref, ad = adaptor_forward(W, enc, {"n_blocks": a["ad_blocks"], "n_heads": a["ad_heads"],
                                          "d_head": a["ad_d_head"], "eps": a["ad_eps"]})
    rows = group_means(ad, a["lfr"])
    E = W("dec.token_embd.weight")
    ids = torch.from_numpy(np.load(Path(wdir) / f"{prefix}ids.npy").astype(np.int64))
    P, R, T = a["audio_start"], rows.shape[0], len(ids)
    x = torch.cat([E[ids[:P]], rows, E[ids[P + R:]]], dim=0)
    taps = {k: v for k, v in enc_ref.items() if k != "frontend.fbank.lfr.cmvn.out"}
    taps.update({"adaptor.out": ad, "dec.inputs_embeds.with_audio": x})
    tokens, logits_at = [], {}
    seq = x
    for step in range(a["max_new"]):
        h = seq
        for il in range(a["n_layers"]):
            h = dec_layer(h, W, il, a)
        row = rms(h[-1:], W("dec.output_norm.weight"), a["eps"])[0] @ E.T
        logits_at[step] = row
        top = torch.topk(row, 2)
        margin = (top.values[0] - top.values[1]).item() / max(1.0, row.abs().max().item())
        if margin < 5 * tol:
            print(f"step {step}: top-2 gap {margin:.3g} too small to compare tokens; stopping there")
            break
        tok = top.indices[0].item()
        tokens.append(tok)
        if tok == a["eos"]:
            break
        seq = torch.cat([seq, E[tok][None]], dim=0)
    taps["dec.logits_raw.prefill"] = logits_at[0]
    if 8 in logits_at:
        taps["dec.logits_raw.gen8"] = logits_at[8]
    np.save(Path(wdir) / f"{prefix}ref_tokens.npy", np.array(tokens, dtype=np.float32))
    print(f"{prefix}: {len(tokens)} reference tokens")
    return check_taps(ddir, prefix, taps, tol) and len(tokens) >= 9


def check(line):
    parts = line.split()
    kind, wdir, ddir, prefix = parts[:4]
    a = dict(p.split("=", 1) for p in parts[4:])
    W = weights(wdir)
    print(f"case {kind} {prefix}")
    if kind == "encoder":
        return encoder(W, ddir, prefix, a)
    if kind == "adaptor":
        return adaptor(W, ddir, prefix, a)
    if kind == "decoder":
        return decoder(W, wdir, ddir, prefix, a)
    if kind == "rows":
        return audio_rows(ddir, prefix, a)
    if kind == "e2e":
        return end_to_end(W, wdir, ddir, prefix, a)
    print(f"unknown kind {kind}")
    return False


def main():
    lines = [l for l in Path(sys.argv[1]).read_text().splitlines() if l.strip()]
    results = [check(l) for l in lines]
    sys.exit(0 if lines and all(results) else 1)


if __name__ == "__main__":
    main()
