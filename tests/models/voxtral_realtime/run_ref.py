"""Checks whole Voxtral Realtime runs: from the mel the engine dumped, the
reference encoder of vrt_ref.py and greedy decoding in float64 (the prompt
of bos and 32 + delay pads, then one audio token per position) must give
the engine's tokens. Where the two first differ, the reference's top two
logits must be too close to tell apart (else the run fails).

    run_ref.py <cases file>

Each line: <weights dir> <dump dir> <dump prefix> key=value ... with keys
n_layers n_heads head_dim window ds eps theta (encoder), dec_layers
dec_heads dec_kv_heads dec_head_dim dec_eps dec_theta (decoder), delay bos
pad eos n_mels; the weights directory also holds tokens.txt (the engine's
generated ids).
"""
import sys
from pathlib import Path

import numpy as np
import torch

sys.path.insert(0, str(Path(__file__).resolve().parent))
import vrt_ref  # noqa: E402


def argmax_last(v):
    v = v.numpy()
    return int(len(v) - 1 - np.argmax(v[::-1]))


def check(line):
    wdir, ddir, prefix, a = vrt_ref.parse(line)
    a["dec_eps"] = float(a["dec_eps"])
    a["dec_theta"] = float(a["dec_theta"])
    W = vrt_ref.Weights(wdir)
    mel = np.fromfile(ddir / f"{prefix}enc.mel.in.f32", dtype="<f4").astype(np.float64)
    mel = torch.from_numpy(mel.reshape(a["n_mels"], -1).T.copy())
    audio = vrt_ref.encoder(W, mel, a)
    T_out = audio.shape[0]
    dec = {"n_layers": a["dec_layers"], "n_heads": a["dec_heads"], "n_kv_heads": a["dec_kv_heads"],
           "head_dim": a["dec_head_dim"], "eps": a["dec_eps"], "theta": a["dec_theta"]}
    ids = [a["bos"]] + [a["pad"]] * (32 + a["delay"])
    want = [int(t) for t in (wdir / "tokens.txt").read_text().split()]
    got = []
    while True:
        logits = vrt_ref.decoder(W, ids, audio[: len(ids)], dec, a["delay"])[-1]
        tok = argmax_last(logits)
        top = torch.topk(logits, 2).values
        margin = float(top[0] - top[1])
        if tok == a["eos"]:
            break
        k = len(got)
        if k >= len(want) or want[k] != tok:
            ok = margin < 1e-4
            print(f"{prefix}: token {k}: reference {tok}, engine {want[k] if k < len(want) else 'end'}; "
                  f"margin {margin:.3g} {'(tie, inconclusive)' if ok else 'FAIL'}")
            return ok
        got.append(tok)
        if len(ids) >= T_out:
            break
        ids.append(tok)
    if len(got) != len(want):
        print(f"{prefix}: reference ends after {len(got)} tokens, engine after {len(want)} FAIL")
        return False
    print(f"{prefix}: {len(got)} tokens agree (T_out {T_out})")
    return True


def main():
    lines = [l for l in Path(sys.argv[1]).read_text().splitlines() if l.strip()]
    results = [check(l) for l in lines]
    sys.exit(0 if lines and all(results) else 1)


main()
