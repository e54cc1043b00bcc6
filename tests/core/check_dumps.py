# Every sidecar of a dump directory must parse as JSON and agree with its
# .f32 file: element count against the shape, min, max and mean against
# numpy (NaN never wins min/max; a NaN or infinite value is written as null).
import json
import math
import os
import sys

import numpy as np

d = sys.argv[1]
expect = {
    "b.enc.out": {"name": "enc.out", "stage": "encoder", "shape": [100, 640]},
    "b5x1x3": {"name": "b5x1x3", "shape": [3, 1, 5]},
    "scalar": {"name": "scalar", "shape": [1]},
    'odd "name" x': {"name": 'odd "name" x', "stage": 'stage with "quotes" and back\\slash', "shape": [1]},
    "host.nan": {"name": "host.nan", "stage": "host", "shape": [3], "min": -1.0, "max": 1.0, "mean": None},
    "p.allnan": {"name": "p.allnan", "shape": [1, 2], "min": None, "max": None, "mean": None},
    "thread": {"name": "thread", "shape": [3]},
}
found = sorted(f[:-5] for f in os.listdir(d) if f.endswith(".json"))
if found != sorted(expect):
    sys.exit(f"dumps {found} != {sorted(expect)}")


def close(a, b):
    if a is None or b is None:
        return a is None and b is None
    return math.isclose(a, b, rel_tol=1e-6, abs_tol=1e-9)


for base, want in expect.items():
    with open(os.path.join(d, base + ".json")) as f:
        text = f.read()
    meta = json.loads(text)
    keys = ["name"] + (["stage"] if "stage" in want else []) + ["shape", "dtype", "layout", "min", "max", "mean", "source"]
    if list(meta) != keys:
        sys.exit(f"{base}: keys {list(meta)} != {keys}")
    if meta["dtype"] != "f32" or meta["layout"] != "row-major" or meta["source"] != {"kind": "cpp"}:
        sys.exit(f"{base}: fixed members wrong: {meta}")
    for k in ("name", "stage", "shape"):
        if k in want and meta[k] != want[k]:
            sys.exit(f"{base}: {k} {meta[k]!r} != {want[k]!r}")
    data = np.fromfile(os.path.join(d, base + ".f32"), dtype="<f4")
    if data.size != int(np.prod(meta["shape"])):
        sys.exit(f"{base}: {data.size} elements for shape {meta['shape']}")
    finite = data[~np.isnan(data)]
    ref = {
        "min": float(finite.min()) if finite.size else None,
        "max": float(finite.max()) if finite.size else None,
        "mean": float(data.astype(np.float64).mean()),
    }
    for k in ("min", "max", "mean"):
        r = want.get(k, ref[k])
        if r is not None and not math.isfinite(r):
            r = None
        if not close(meta[k], r):
            sys.exit(f"{base}: {k} {meta[k]!r} != {r!r}")
    for line in text.splitlines()[1:-1]:
        if not line.startswith("  "):
            sys.exit(f"{base}: member line without two-space indent: {line!r}")
