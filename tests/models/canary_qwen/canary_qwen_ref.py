"""Reference forward pass of Canary-Qwen in plain PyTorch (float64), over the
weights the fixture writer saved, compared with the engine's tensor dumps of
one offline run.

The encoder is the FastConformer of the Parakeet reference (same subsampling
and blocks, batch norm unfused) followed by the linear projection to the
language model's width. The decoder is written from the model's definition,
without a cache: the prompt's token embeddings with the audio placeholders
replaced by the projected rows, then pre-norm layers (RMSNorm; Q, K, V
projections; per-head RMSNorm of Q and K; NeoX rotary code, dimension i paired
with i + head_dim/2; causal grouped-query attention, query head h reading
key/value head h // (n_heads / n_kv_heads); output projection; RMSNorm; SwiGLU
from the separate gate and up projections; down projection), a final RMSNorm
and the head tied to the token embedding. Greedy decoding recomputes the whole
sequence for every new token.

    canary_qwen_ref.py <manifest.json>

The manifest is a list of {"weights", "dumps", "prefix", "args"}; args hold
enc_layers d_model n_heads kernel dec_layers dec_heads kv_heads head_dim eps
theta eos max_new prefix tol margin. The weights dir also holds ids.npy (the prompt). Each
case writes <weights>/<prefix>ref_ids.txt: the greedy ids (eos dropped) on the
first line, on the second the number of leading ids whose choice had a margin
the engine's error cannot cross. Exit status 0 when every dump agrees.
"""
import json
import math
import sys
from pathlib import Path

import numpy as np
import torch

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "support"))
from lm_ref import decoder_layer, rms  # noqa: E402  (the shared LM decoder pieces)

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "parakeet"))
import encoder_ref  # noqa: E402  (the shared FastConformer reference)

torch.set_grad_enabled(False)
torch.set_default_dtype(torch.float64)
torch.set_num_threads(2)

lin = encoder_ref.lin


def read_dump(d, name, shape=None):
    p = d / f"{name}.f32"
    if not p.exists():
        raise SystemExit(f"missing dump {p}")
    data = np.fromfile(p, dtype="<f4").astype(np.float64)
    if shape is not None:
        if data.size != int(np.prod(shape)):
            raise SystemExit(f"{name}: {data.size} values, expected {shape}")
        data = data.reshape(shape)
    return data


def dec_layer(x, W, il, a):
    g = lambda n: W(f"dec.blocks.{il}.{n}")
    return decoder_layer(x, g, a["dec_heads"], a["kv_heads"], a["head_dim"], a["eps"], a["theta"], qk_norm=True)


def decoder(W, x, a, taps=None):
    L = a["dec_layers"]
    for il in range(L):
        x = dec_layer(x, W, il, a)
        if taps is not None and (il == 0 or il == L // 2 or il == L - 1):
            taps[f"dec.block.{il}.out"] = x
    h = rms(x, W("dec.output_norm.weight"), a["eps"])
    if taps is not None:
        taps["dec.out_before_head"] = h
    return lin(h, W("dec.token_embd.weight"))


def compare(expected, ddir, prefix, tol):
    ok = True
    for name, ref in expected.items():
        ref = ref.numpy()
        got = read_dump(ddir, prefix + name, ref.shape)
        err = float(np.max(np.abs(got - ref)) / max(1.0, float(np.max(np.abs(ref)))))
        good = err <= tol
        print(f"{prefix}{name}: shape {list(ref.shape)} max rel err {err:.3g} {'ok' if good else 'FAIL'}")
        ok = ok and good
    return ok


def run_case(c):
    W = encoder_ref.Weights(Path(c["weights"]))
    ddir, prefix = Path(c["dumps"]), c["prefix"]
    a = {k: (float(v) if k in ("eps", "theta", "tol", "margin") else int(v)) for k, v in c["args"].items()}
    tol = a["tol"]
    expected = {}

    mel = torch.from_numpy(read_dump(ddir, prefix + "enc.mel.in"))
    mel = mel.reshape(128, -1)  # [n_mels, frames]
    x = encoder_ref.pre_encode(W, mel, False)
    expected["enc.pre_encode.out"] = x
    n = a["enc_layers"]
    blk = {"d_model": a["d_model"], "n_heads": a["n_heads"], "kernel": a["kernel"], "style": "regular",
           "att_left": "-1", "att_right": "-1", "conv_left": "-1", "conv_right": "-1", "conv_ln": "0"}
    for i in range(n):
        x = encoder_ref.block(W, i, x, blk, {})
        if i == 0 or i == n // 2 or i == n - 1:
            expected[f"enc.block.{i}.out"] = x
    expected["enc.final"] = x.T
    audio = lin(x, W("enc.proj.weight"), W("enc.proj.bias"))
    expected["perception.proj.out"] = audio

    ids = torch.from_numpy(np.load(Path(c["weights"]) / "ids.npy").astype(np.int64)).reshape(-1)
    E = W("dec.token_embd.weight")
    T, R = ids.numel(), audio.shape[0]
    P = a["prefix"]
    emb = E[ids]
    inj = torch.cat([emb[:P], audio, emb[P + R:]], dim=0)
    expected["dec.audio_injected"] = inj
    taps = {}
    logits = decoder(W, inj, a, taps)
    expected.update(taps)
    expected["dec.logits_raw.gen0"] = logits[-1]

    # Greedy, with the margin of every choice.
    out, margins = [], []
    row = logits[-1]
    seq = inj
    for step in range(a["max_new"]):
        top = torch.topk(row, 2)
        margins.append(float(top.values[0] - top.values[1]) / max(1.0, float(row.abs().max())))
        t = int(top.indices[0])
        out.append(t)
        if t == a["eos"] or len(out) == a["max_new"]:
            break
        seq = torch.cat([seq, E[t][None]], dim=0)
        row = decoder(W, seq, a)[-1]
        if len(out) == 8:
            expected["dec.logits_raw.gen8"] = row
    confident = 0
    while confident < len(margins) and margins[confident] > a["margin"]:
        confident += 1
    if "dec.logits_raw.gen8" in expected and confident < 8:
        del expected["dec.logits_raw.gen8"]  # the engine may have taken another path
    ok = compare(expected, ddir, prefix, tol)
    ids_out = [t for t in out if t != a["eos"]]
    (Path(c["weights"]) / f"{prefix}ref_ids.txt").write_text(
        " ".join(str(t) for t in ids_out) + "\n" + str(min(confident, len(ids_out))) + "\n")
    print(f"{prefix}: {len(out)} greedy ids, {confident} confident, margins " + " ".join(f"{m:.2g}" for m in margins[:12]))
    return ok


def main():
    cases = json.loads(Path(sys.argv[1]).read_text())
    results = [run_case(c) for c in cases]
    return 0 if cases and all(results) else 1


if __name__ == "__main__":
    sys.exit(main())
