"""Checks the Voxtral Realtime decoder dumps (delay-scaled norms, the
prefill taps and every row's logits) against the reference in vrt_ref.py.

    decoder_ref.py <cases file>

Each line: <weights dir> <dump dir> <dump prefix> key=value ... with keys
n_layers n_heads n_kv_heads head_dim eps theta delay tol; the weights
directory also holds ids.npy ([T]) and audio.npy ([T, hidden]). Exit status
0 when every dump agrees.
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
    ids = [int(round(v)) for v in np.load(wdir / "ids.npy").reshape(-1)]
    audio = torch.from_numpy(np.load(wdir / "audio.npy").astype(np.float64))
    taps = {}
    scales, t = vrt_ref.ada_scales(W, a["delay"], a["n_layers"])
    taps["ada.scale_all"] = scales
    taps["dec.logits_all"] = vrt_ref.decoder(W, ids, audio, a, a["delay"], taps)
    return vrt_ref.compare(taps, ddir, prefix, a["tol"])


def main():
    lines = [l for l in Path(sys.argv[1]).read_text().splitlines() if l.strip()]
    results = [check(l) for l in lines]
    sys.exit(0 if lines and all(results) else 1)


main()
