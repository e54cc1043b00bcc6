"""MedASR's log-mel features in numpy float64 from the file's own window and
filterbank: frames from the first sample without centre padding, the window
from offset 0 of the FFT length, |rfft|^2, the filterbank product and the
natural log floored at log_clamp_min. Compared with the engine's features.

    features_ref.py <dir> n_fft=.. win=.. hop=.. floor=.. tol=..
"""
import sys
from pathlib import Path

import numpy as np


def main():
    d = Path(sys.argv[1])
    a = dict(s.split("=", 1) for s in sys.argv[2:])
    n_fft, win, hop = int(a["n_fft"]), int(a["win"]), int(a["hop"])
    floor, tol = float(a["floor"]), float(a["tol"])
    x = np.load(d / "audio.npy").astype(np.float64)
    w = np.zeros(n_fft)
    w[:win] = np.load(d / "frontend.window.npy").astype(np.float64)
    fb = np.load(d / "frontend.mel_filterbank.npy").astype(np.float64)  # [bins, M]
    F = (len(x) - win) // hop + 1
    padded = np.concatenate([x, np.zeros(n_fft - win)])
    frames = np.stack([padded[t * hop:t * hop + n_fft] * w for t in range(F)])
    power = np.abs(np.fft.rfft(frames, axis=1)) ** 2  # [F, bins]
    ref = np.log(np.maximum(power @ fb, floor)).T  # [M, F]
    got = np.load(d / "features.npy").astype(np.float64)
    if got.shape != ref.shape:
        print(f"FAIL: shape {got.shape}, expected {ref.shape}")
        return 1
    err = float(np.max(np.abs(got - ref)))
    print(f"features {list(ref.shape)}: max abs err {err:.3g} (log domain)")
    if err > tol:
        print("FAIL")
        return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
