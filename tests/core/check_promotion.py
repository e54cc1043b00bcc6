# The promoted F32 weights must equal numpy's float16 round trip of the values
# the fixture was written from, bit for bit.
import sys

import numpy as np

src = np.load(sys.argv[1])
got = np.load(sys.argv[2])
want = src.astype(np.float16).astype(np.float32)
if got.shape != want.shape:
    sys.exit(f"shape {got.shape} != {want.shape}")
bad = np.flatnonzero(want.view(np.uint32) != got.view(np.uint32))
if bad.size:
    i = bad[0]
    sys.exit(f"{bad.size} mismatches, first at {i}: got {got.flat[i]!r}, want {want.flat[i]!r}")
