"""Pins a PyTorch reference's threads, its BLAS included, for one benchmark row.

Debian's torch does its matrix products in OpenBLAS, whose pool
`torch.set_num_threads` does not size: a "one-thread" reference would
otherwise multiply on every core. Every benchmark reference calls `pin(n)`
before timing a row and prints the line it returns.

    import blas_threads
    print(blas_threads.pin(n))
"""
import ctypes
import ctypes.util
import os

import torch

_lib = None
_lib_name = "none"


def _find_openblas():
    """The OpenBLAS the interpreter has loaded (torch's), or None."""
    global _lib, _lib_name
    if _lib is not None:
        return _lib
    candidates = []
    try:
        with open("/proc/self/maps") as f:
            for line in f:
                path = line.split()[-1] if len(line.split()) >= 6 else ""
                if "blas" in os.path.basename(path).lower() and path not in candidates:
                    candidates.append(path)
    except OSError:
        pass
    found = ctypes.util.find_library("openblas")
    if found:
        candidates.append(found)
    for path in candidates:
        try:
            lib = ctypes.CDLL(path)
            lib.openblas_set_num_threads  # noqa: B018  (raises when absent)
        except (OSError, AttributeError):
            continue
        _lib, _lib_name = lib, path
        return lib
    return None


def pin(n):
    """Sets torch's and the BLAS's thread counts to n; returns a line saying
    which library ran with how many threads."""
    n = max(1, int(n))
    os.environ["OPENBLAS_NUM_THREADS"] = str(n)
    os.environ["OMP_NUM_THREADS"] = str(n)
    torch.set_num_threads(n)
    lib = _find_openblas()
    blas_threads = "unknown"
    if lib is not None:
        lib.openblas_set_num_threads(n)
        try:
            lib.openblas_get_num_threads.restype = ctypes.c_int
            blas_threads = str(lib.openblas_get_num_threads())
        except AttributeError:
            blas_threads = str(n)
    return "reference: torch %s threads %d, BLAS %s threads %s" % (
        torch.__version__, torch.get_num_threads(), os.path.basename(_lib_name), blas_threads)
