"""Pins a PyTorch reference's threads, its BLAS included, for one benchmark row.

Debian's torch does its matrix products in OpenBLAS, whose pool
`torch.set_num_threads` does not size: a "one-thread" reference would
otherwise multiply on every core. Every benchmark reference calls `pin(n)`
before timing a row and prints the line it returns.

    import blas_threads
    print(blas_threads.pin(n))

`pin` also checks that the pin holds: a matrix product timed right after it
must not run faster than one core's peak times n, the peak measured once in
a fresh interpreter whose BLAS was limited to one thread by its environment
before it started. A reference that still multiplies on every core raises
instead of printing a ratio that flatters nobody.
"""
import ctypes
import ctypes.util
import os
import subprocess
import sys
import time

import torch

_lib = None
_lib_name = "none"
_peak_1 = None

# Rates within this factor of the peak are noise: on a shared machine the
# peak itself may have been measured in a busy moment. A BLAS that ignores
# the pin multiplies on every core, far beyond it.
_SLACK = 1.5
_N = 768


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


def _library_name():
    """What the product runs in: OpenBLAS's own configuration string when it
    has one, else the file name."""
    lib = _find_openblas()
    if lib is None:
        return "unknown"
    try:
        lib.openblas_get_config.restype = ctypes.c_char_p
        cfg = lib.openblas_get_config().decode(errors="replace").strip()
    except AttributeError:
        cfg = ""
    where = os.path.realpath(_lib_name)
    return "%s (%s)" % (cfg, where) if cfg else where


def _rate(n_threads=None):
    """GFLOP/s of an _N^3 float32 product (best of a few)."""
    a = torch.rand(_N, _N)
    b = torch.rand(_N, _N)
    torch.mm(a, b)
    best = float("inf")
    for _ in range(10):
        t0 = time.perf_counter()
        torch.mm(a, b)
        best = min(best, time.perf_counter() - t0)
    return 2.0 * _N ** 3 / best / 1e9


def one_thread_peak():
    """One core's product rate, measured in an interpreter pinned by its
    environment (the one pin every BLAS obeys); cached."""
    global _peak_1
    if _peak_1 is not None:
        return _peak_1
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1", MKL_NUM_THREADS="1")
    code = ("import sys; sys.path.insert(0, %r); import torch; torch.set_num_threads(1); "
            "import blas_threads; print(blas_threads._rate())" % os.path.dirname(os.path.abspath(__file__)))
    try:
        out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=120)
        _peak_1 = float(out.stdout.strip().splitlines()[-1])
    except (subprocess.SubprocessError, ValueError, IndexError, OSError):
        _peak_1 = 0.0
    return _peak_1


def pin(n):
    """Sets torch's and the BLAS's thread counts to n, checks that the BLAS
    obeys, and returns a line saying which library ran with how many
    threads."""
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
    peak = one_thread_peak()
    rate = _rate()
    check = "unchecked (no one-thread peak)"
    if peak > 0:
        if rate > _SLACK * n * peak:
            raise RuntimeError("BLAS not pinned to %d thread(s): a product ran at %.1f GFLOP/s, one thread's peak is "
                               "%.1f" % (n, rate, peak))
        # The bound printed is the one tested, slack included.
        check = "product %.1f GFLOP/s <= %.1f x %d x one-thread peak %.1f" % (rate, _SLACK, n, peak)
    return "reference: torch %s threads %d, BLAS %s threads %s; %s" % (
        torch.__version__, torch.get_num_threads(), _library_name(), blas_threads, check)
