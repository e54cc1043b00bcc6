"""The comparison the float64 references make with the engine's tensor dumps:
each tap against <dump dir>/<prefix><name>.f32, by the largest error relative
to the larger of 1 and the reference's largest magnitude.

Imported by the reference scripts under tests/models/ after they put this
folder on sys.path.
"""
from pathlib import Path

import numpy as np


def compare_taps(ddir, prefix, taps, tol):
    """taps: name -> torch tensor. Prints a line a tap; True when all agree."""
    ok = True
    for name, want in taps.items():
        path = Path(ddir) / f"{prefix}{name}.f32"
        if not path.exists():
            print(f"{prefix}{name}: missing dump")
            ok = False
            continue
        got = np.fromfile(path, dtype="<f4").astype(np.float64)
        want = want.reshape(-1).numpy()
        if got.size != want.size:
            print(f"{prefix}{name}: {got.size} values, expected {want.size}")
            ok = False
            continue
        err = np.max(np.abs(got - want)) / max(1.0, np.max(np.abs(want)))
        status = "ok" if err <= tol else "FAIL"
        print(f"{prefix}{name}: max rel err {err:.3g} (tol {tol:g}) {status}")
        ok = ok and err <= tol
    return ok
