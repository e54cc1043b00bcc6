"""Greedy decoding of one window by the float64 reference decoder of
whisper_ref.py, over the encoder output the engine dumped, with the run's
rules for timestamps off: the suppress list at every step, the begin list at
the first, the first maximum, and an end at end-of-text, at the decoder
context or after 256 steps.

    run_ref.py <weights dir> <dump dir> <work dir> <heads> <n_text_ctx> <eot>
               <prefix ids,> <suppress ids,> <begin suppress ids,>

Writes <work dir>/ref_tokens.npy (the generated ids, end-of-text excluded),
checks the engine's prompt-pass raw logits and those it dumps after the 20th
generated token against the reference's, and
fails when a choice is within 1e-4 of another (an unsafe comparison).
"""
import os
import sys
from pathlib import Path

# Small products: extra BLAS threads only wait on each other.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np
import torch

sys.path.insert(0, str(Path(__file__).resolve().parent))
import whisper_ref as R  # noqa: E402

torch.set_num_threads(1)


def ids(s):
    return [int(x) for x in s.split(",") if x]


class CachedWeights(R.Weights):
    """Each weight read once: the decoder runs once per step."""

    def __init__(self, d):
        super().__init__(d)
        self.memo = {}

    def __call__(self, name):
        if name not in self.memo:
            self.memo[name] = super().__call__(name)
        return self.memo[name]


def main():
    W = CachedWeights(Path(sys.argv[1]))
    ddir, work = Path(sys.argv[2]), Path(sys.argv[3])
    H, n_ctx, eot = int(sys.argv[4]), int(sys.argv[5]), int(sys.argv[6])
    prefix, sup, begin = ids(sys.argv[7]), ids(sys.argv[8]), ids(sys.argv[9])
    d = W("dec.final_norm.weight").shape[0]
    E = R.read_dump(ddir, "enc.final").reshape(-1, d)
    ok = True
    raw = R.decoder(W, torch.tensor(prefix), E, H)
    ok &= R.compare("prompt logits_raw", R.read_dump(ddir, "dec.logits_raw"), raw, 1e-4)

    tokens = list(prefix)
    out = []
    for step in range(257):
        step_raw = R.decoder(W, torch.tensor(tokens), E, H)[-1]
        if step == 20:
            # The engine dumps the raw logits after the 20th generated token.
            if (ddir / "dec.logits_raw.gen20.f32").exists():
                ok &= R.compare("step 20 logits_raw", R.read_dump(ddir, "dec.logits_raw.gen20"), step_raw, 1e-4)
            else:
                print("FAIL no dump of step 20")
                ok = False
        logits = step_raw.clone()
        logits[sup] = -float("inf")
        if step == 0:
            logits[begin] = -float("inf")
        top = torch.topk(logits, 2)
        if (top.values[0] - top.values[1]).item() < 1e-4:
            print(f"FAIL step {step}: near tie {top.indices.tolist()}")
            ok = False
        t = int(torch.argmax(logits).item())
        if t == eot:
            break
        out.append(t)
        if len(tokens) >= n_ctx or step == 256:
            break
        tokens.append(t)
    if len(out) < 20 and (ddir / "dec.logits_raw.gen20.f32").exists():
        print("FAIL a step-20 dump from a decode of fewer steps")
        ok = False
    np.save(work / "ref_tokens.npy", np.array(out, dtype=np.float32))
    print(f"reference tokens ({len(out)}): {out}")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
