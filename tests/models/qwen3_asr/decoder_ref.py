"""Reference forward pass of the Qwen3-ASR decoder in plain PyTorch
(float64), over the weights the fixture writer saved, compared with the
engine's tensor dumps of the prompt pass and with the logits of its greedy
steps.

Written from the model's definition, without a cache: the prompt's token
embeddings with the audio placeholders replaced by the encoder rows, then the
generated tokens' embeddings, through pre-norm layers (RMSNorm; Q, K, V
projections; per-head RMSNorm of Q and K; NeoX rotary code, dimension i paired
with i + head_dim/2; causal grouped-query attention, query head i reading
key/value head i // (n_heads / n_kv_heads); output projection; RMSNorm;
SwiGLU from the separate gate and up projections; down projection), a final
RMSNorm and the head tied to the token embedding.

    decoder_ref.py <cases file>

Each line: <weights dir> <dump dir> <dump prefix> key=value ... with keys
n_layers n_heads n_kv_heads head_dim eps theta prefix last_only steps tol.
The weights dir also holds ids.npy, enc.npy and, per prefix, fed.npy (the
prompt pass's token, then each step's) and step_logits.npy. Exit status 0 when
everything agrees and every greedy choice has a clear margin.
"""
import sys
from pathlib import Path

import numpy as np
import torch

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "support"))
from lm_ref import decoder_layer, rms  # noqa: E402  (the shared LM decoder pieces)

torch.set_grad_enabled(False)
torch.set_default_dtype(torch.float64)


def load(d, name):
    return torch.from_numpy(np.load(d / f"{name}.npy").astype(np.float64))


def layer(x, W, il, a):
    g = lambda n: W(f"dec.blocks.{il}.{n}")
    return decoder_layer(x, g, a["n_heads"], a["n_kv_heads"], a["head_dim"], a["eps"], a["theta"], qk_norm=True)


def compare(name, got_path, want, tol):
    if not got_path.exists():
        print(f"{name}: missing")
        return False
    got = (np.fromfile(got_path, dtype="<f4") if got_path.suffix == ".f32" else np.load(got_path)).astype(np.float64)
    want = want.reshape(-1).numpy()
    if got.size != want.size:
        print(f"{name}: {got.size} values, expected {want.size}")
        return False
    err = np.max(np.abs(got.reshape(-1) - want)) / max(1.0, np.max(np.abs(want)))
    ok = err <= tol
    print(f"{name}: max rel err {err:.3g} (tol {tol:g}) {'ok' if ok else 'FAIL'}")
    return ok


def check(line):
    parts = line.split()
    wdir, ddir, prefix = Path(parts[0]), Path(parts[1]), parts[2]
    a = {k: float(v) for k, v in (p.split("=", 1) for p in parts[3:])}
    for k in ("n_layers", "n_heads", "n_kv_heads", "head_dim", "prefix", "last_only", "steps"):
        a[k] = int(a[k])
    tol = a["tol"]
    W = lambda n: load(wdir, n)
    E = W("dec.token_embd.weight")
    ids = np.load(wdir / "ids.npy").astype(np.int64)
    enc = W("enc")
    fed = np.load(wdir / f"{prefix}fed.npy").astype(np.int64)
    T, P, R = len(ids), a["prefix"], enc.shape[0]
    taps = {}
    emb = E[torch.from_numpy(ids)]
    taps["dec.token_emb"] = emb
    x = torch.cat([emb[:P], enc, emb[P + R:]], dim=0)
    taps["dec.audio_injected"] = x
    # The prompt and every token fed to a step, in one causal pass.
    x = torch.cat([x, E[torch.from_numpy(fed[:a["steps"]])]], dim=0)
    L = a["n_layers"]
    for il in range(L):
        x = layer(x, W, il, a)
        if il == 0 or il == L - 1:
            out = x[:T]
            if il == L - 1 and a["last_only"]:
                out = out[T - 1:]
            taps[f"dec.block.{il}.out"] = out
    h = rms(x, W("dec.output_norm.weight"), a["eps"])
    taps["dec.out_before_head"] = h[T - 1:T] if a["last_only"] else h[:T]
    logits = h @ E.T
    taps["dec.logits_raw"] = logits[T - 1]
    ok = True
    for name, want in taps.items():
        ok = compare(prefix + name, ddir / f"{prefix}{name}.f32", want, tol) and ok
    ok = compare(prefix + "step_logits", wdir / f"{prefix}step_logits.npy", logits[T:], tol) and ok
    # Greedy choices: the reference's, with a margin the engine's error cannot cross.
    for i in range(a["steps"] + 1):
        row = logits[T - 1 + i]
        top = torch.topk(row, 2)
        margin = (top.values[0] - top.values[1]).item() / max(1.0, row.abs().max().item())
        if top.indices[0].item() != fed[i] or margin < 5 * tol:
            print(f"{prefix}token {i}: engine {fed[i]}, reference {top.indices[0].item()} (margin {margin:.3g}) FAIL")
            ok = False
    return ok


def main():
    lines = [l for l in Path(sys.argv[1]).read_text().splitlines() if l.strip()]
    results = [check(l) for l in lines]
    sys.exit(0 if lines and all(results) else 1)


main()
