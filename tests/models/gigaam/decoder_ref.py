"""Reference of one GigaAM prediction-network step and one joint evaluation
in PyTorch float64, over inputs the test saved, compared with the engine's
values (dumped as tensors).

The step is torch's LSTM cell (gates input, forget, cell, output) with the
layer's input and recurrent weights and one bias; the joint is
out(ReLU(enc_proj + pred(h))).

    decoder_ref.py <dir> <dump dir> tol=..
"""
import sys
from pathlib import Path

import numpy as np
import torch

torch.set_grad_enabled(False)
torch.set_default_dtype(torch.float64)


def load(d, name):
    return torch.from_numpy(np.load(d / f"{name}.npy").astype(np.float64))


def main():
    d, ddir = Path(sys.argv[1]), Path(sys.argv[2])
    tol = float(dict(x.split("=", 1) for x in sys.argv[3:])["tol"])
    Wx, Wh, b = load(d, "Wx"), load(d, "Wh"), load(d, "bias")
    H = Wx.shape[1]
    cell = torch.nn.LSTMCell(H, H)
    cell.weight_ih.copy_(Wx)
    cell.weight_hh.copy_(Wh)
    cell.bias_ih.copy_(b)
    cell.bias_hh.zero_()
    x, h, c = load(d, "x"), load(d, "h"), load(d, "c")
    h1, c1 = cell(x[None], (h[None], c[None]))
    h1, c1 = h1[0], c1[0]
    z = torch.relu(load(d, "enc_proj") + load(d, "pred_w") @ h1 + load(d, "pred_b"))
    logits = load(d, "out_w") @ z + load(d, "out_b")

    worst = 0.0
    for name, ref in (("lstm.h", h1), ("lstm.c", c1), ("joint.logits", logits)):
        got = np.fromfile(ddir / f"{name}.f32", dtype="<f4").astype(np.float64)
        if got.size != ref.numel():
            print(f"FAIL: {name}: {got.size} values, expected {ref.numel()}")
            return 1
        err = float(np.max(np.abs(got - ref.numpy())))
        print(f"{name}: max abs err {err:.3g}")
        worst = max(worst, err)
    if worst > tol:
        print(f"FAIL: {worst:.3g} > {tol}")
        return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
