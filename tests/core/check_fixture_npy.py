"""numpy must read the writer's .npy files with the shape reversed from ggml's order."""
import sys
from pathlib import Path

import numpy as np

d = Path(sys.argv[1])
w = np.load(d / "blk.0.w.npy")
assert w.dtype == np.float32, w.dtype
assert w.shape == (2, 3, 4), w.shape
# ggml index i0 + 4*(i1 + 3*i2) is numpy [i2, i1, i0]
assert w[1, 2, 3] == 0.25 * (3 + 4 * (2 + 3 * 1)), w[1, 2, 3]
assert np.array_equal(w.reshape(-1), 0.25 * np.arange(24, dtype=np.float32))
v = np.load(d / "vec.npy")
assert v.shape == (5,) and list(v) == [1, 2, 3, 4, 5], v
print("ok")
