"""Reference forward pass of the Voxtral decoder in plain PyTorch (float64),
over the weights the fixture writer saved, compared with the engine's tensor
dumps of the prompt pass and with the logits of its greedy steps.

Written from the model's definition, without a cache: the prompt's token
embeddings with the audio placeholders replaced by the audio rows, then the
generated tokens' embeddings, through pre-norm layers (RMSNorm; Q, K, V
projections; NeoX rotary code, dimension i paired with i + head_dim/2;
causal grouped-query attention, query head i reading key/value head
i // (n_heads / n_kv_heads); output projection; RMSNorm; SwiGLU from the
separate gate and up projections; down projection), a final RMSNorm and a
head of its own (not the embedding).

    decoder_ref.py <cases file>

Each line: <weights dir> <dump dir> <dump prefix> key=value ... with keys
n_layers n_heads n_kv_heads head_dim eps theta last_only steps gen8 tol.
The weights dir holds ids.npy (the prompt) and, unless gen8 is set, enc.npy
(the audio rows) and per prefix fed.npy (the prompt pass's token, then each
step's) and step_logits.npy. With gen8 the audio rows are the run's own
projector dump, the reference chooses the first nine tokens itself and the
ninth's logits are compared with "dec.logits_raw.gen8". Exit status 0 when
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
torch.set_num_threads(2)


def load(d, name):
    return torch.from_numpy(np.load(d / f"{name}.npy").astype(np.float64))


def layer(x, W, il, a):
    g = lambda n: W(f"dec.blocks.{il}.{n}")
    return decoder_layer(x, g, a["n_heads"], a["n_kv_heads"], a["head_dim"], a["eps"], a["theta"], qk_norm=False)


def forward(W, x, a):
    """Every layer over the rows x; returns each layer's output and the logits."""
    outs = []
    for il in range(a["n_layers"]):
        x = layer(x, W, il, a)
        outs.append(x)
    h = rms(x, W("dec.output_norm.weight"), a["eps"])
    return outs, h, h @ W("dec.output.weight").T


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


def clear_top(row, tol):
    top = torch.topk(row, 2)
    margin = (top.values[0] - top.values[1]).item() / max(1.0, row.abs().max().item())
    # Each of the two logits may be off by tol: a gap above 2 tol cannot flip.
    return top.indices[0].item(), margin > 2 * tol, margin


def check(line):
    parts = line.split()
    wdir, ddir, prefix = Path(parts[0]), Path(parts[1]), parts[2]
    a = {k: float(v) for k, v in (p.split("=", 1) for p in parts[3:])}
    for k in ("n_layers", "n_heads", "n_kv_heads", "head_dim", "last_only", "steps", "gen8"):
        a[k] = int(a[k])
    tol = a["tol"]
    W = lambda n: load(wdir, n)
    E = W("dec.token_embd.weight")
    ids = np.load(wdir / "ids.npy").astype(np.int64)
    if a["gen8"]:
        hdim = E.shape[1]
        enc = torch.from_numpy(np.fromfile(ddir / f"{prefix}proj.out.f32", dtype="<f4").astype(np.float64))
        enc = enc.reshape(-1, hdim)
    else:
        enc = W("enc")
    T, R, L = len(ids), enc.shape[0], a["n_layers"]
    emb = E[torch.from_numpy(ids)]
    prompt = torch.cat([emb[:3], enc, emb[3 + R:]], dim=0)
    taps = {"dec.token_emb": emb, "dec.audio_injected": prompt}
    ok = True
    if a["gen8"]:
        fed = []
        x = prompt
        for i in range(9):
            _, _, logits = forward(W, x, a)
            tok, clear, margin = clear_top(logits[-1], tol)
            if not clear:
                print(f"{prefix}token {i}: margin {margin:.3g} too small FAIL")
                ok = False
            fed.append(tok)
            x = torch.cat([x, E[tok][None]], dim=0)
        outs, h, logits = forward(W, x[:-1], a)
        ok = compare(prefix + "dec.logits_raw.gen8", ddir / f"{prefix}dec.logits_raw.gen8.f32", logits[T + 7], tol) and ok
    else:
        fed = np.load(wdir / f"{prefix}fed.npy").astype(np.int64)
        x = torch.cat([prompt, E[torch.from_numpy(fed[:a["steps"]])]], dim=0)
        outs, h, logits = forward(W, x, a)
    mid = L // 2
    for il in range(L):
        if il == 0 or il == mid or il == L - 1:
            out = outs[il][:T]
            if il == L - 1 and a["last_only"]:
                out = out[T - 1:]
            taps[f"dec.block.{il}.out"] = out
    taps["dec.out_before_head"] = h[T - 1:T] if a["last_only"] else h[:T]
    taps["dec.logits_raw"] = logits[T - 1]
    for name, want in taps.items():
        ok = compare(prefix + name, ddir / f"{prefix}{name}.f32", want, tol) and ok
    if not a["gen8"]:
        ok = compare(prefix + "step_logits", wdir / f"{prefix}step_logits.npy", logits[T:], tol) and ok
        # Greedy choices: the reference's, with a margin the engine's error cannot cross.
        for i in range(a["steps"] + 1):
            tok, clear, margin = clear_top(logits[T - 1 + i], tol)
            if tok != fed[i] or not clear:
                print(f"{prefix}token {i}: engine {fed[i]}, reference {tok} (margin {margin:.3g}) FAIL")
                ok = False
    return ok


def main():
    lines = [l for l in Path(sys.argv[1]).read_text().splitlines() if l.strip()]
    results = [check(l) for l in lines]
    sys.exit(0 if lines and all(results) else 1)


main()
