"""Checks the Voxtral Realtime encoder dumps against the reference in
vrt_ref.py.

    encoder_ref.py <cases file>

Each line: <weights dir> <dump dir> <dump prefix> key=value ... with keys
n_layers n_heads head_dim window ds eps theta tol; the weights directory
also holds mel.npy ([frames, mels]). Exit status 0 when every dump agrees.
"""
import sys
from pathlib import Path

import numpy as np
import torch

sys.path.insert(0, str(Path(__file__).resolve().parent))
import vrt_ref  # noqa: E402


def check(line):
    wdir, ddir, prefix, a = vrt_ref.parse(line)
    W = vrt_ref.Weights(wdir)
    mel = torch.from_numpy(np.load(wdir / "mel.npy").astype(np.float64))
    taps = {}
    vrt_ref.encoder(W, mel, a, taps)
    return vrt_ref.compare(taps, ddir, prefix, a["tol"])


def main():
    lines = [l for l in Path(sys.argv[1]).read_text().splitlines() if l.strip()]
    results = [check(l) for l in lines]
    sys.exit(0 if lines and all(results) else 1)


main()
