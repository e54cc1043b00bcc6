"""The batch-norm fold in numpy float32 over the fixture's saved vectors,
against the pairs the engine folded at load.

    fold_ref.py <dir> <n_layers>
"""
import sys
from pathlib import Path

import numpy as np


def main():
    d, n = Path(sys.argv[1]), int(sys.argv[2])
    worst = 0.0
    for i in range(n):
        p = f"enc.blocks.{i}.conv_bn."
        g, b, mu, var = (np.load(d / f"{p}{k}.npy").astype(np.float32)
                         for k in ("weight", "bias", "running_mean", "running_var"))
        scale = g / np.sqrt(var + np.float32(1e-5))
        shift = b - mu * scale
        got_scale = np.load(d / f"folded.{i}.scale.npy")
        got_shift = np.load(d / f"folded.{i}.shift.npy")
        err = max(float(np.max(np.abs(got_scale - scale))), float(np.max(np.abs(got_shift - shift))))
        print(f"block {i}: max abs err {err:.3g}")
        worst = max(worst, err)
    if worst > 1e-6:
        print("FAIL")
        return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
