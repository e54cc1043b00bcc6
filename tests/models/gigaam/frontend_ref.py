"""Reference of the GigaAM front-end in numpy float64, over the window and
filterbank the fixture writer saved, compared with the engine's dump.

Frames start every hop samples with no centring or padding; each is
multiplied by the window, left-aligned in an n_fft-point zero-padded buffer,
transformed with numpy's real FFT; the power spectrum goes through the
filterbank and the natural log of the energies clamped to [1e-9, 1e9].

    frontend_ref.py <weights dir> <dump dir> <dump name> n_fft=.. hop=.. tol=..
"""
import json
import sys
from pathlib import Path

import numpy as np


def main():
    wdir, ddir, name = Path(sys.argv[1]), Path(sys.argv[2]), sys.argv[3]
    a = dict(x.split("=", 1) for x in sys.argv[4:])
    n_fft, hop, tol = int(a["n_fft"]), int(a["hop"]), float(a["tol"])
    pcm = np.load(wdir / "pcm.npy").astype(np.float64)
    window = np.load(wdir / "frontend.window.npy").astype(np.float64)
    fb = np.load(wdir / "frontend.mel_filterbank.npy").astype(np.float64)  # [mels, bins]
    W = window.shape[0]
    T = (len(pcm) - W) // hop + 1
    frames = np.zeros((T, n_fft))
    for t in range(T):
        frames[t, :W] = pcm[t * hop : t * hop + W] * window
    power = np.abs(np.fft.rfft(frames, axis=1)) ** 2  # [T, bins]
    ref = np.log(np.clip(power @ fb.T, 1e-9, 1e9)).T  # [mels, T]

    got = np.fromfile(ddir / f"{name}.f32", dtype="<f4").astype(np.float64)
    meta = json.loads((ddir / f"{name}.json").read_text())
    if got.size != ref.size:
        print(f"FAIL: {got.size} values, expected {ref.shape} (sidecar {meta})")
        return 1
    err = float(np.max(np.abs(got.reshape(ref.shape) - ref)))
    print(f"{name}: {ref.shape[0]} bands x {ref.shape[1]} frames, max abs err {err:.3g}")
    if not err <= tol:
        print(f"FAIL: {err:.3g} > {tol}")
        return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
