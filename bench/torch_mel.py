"""The same log-mel features through torch/torchaudio, timed like the C++
side: prints one line "name threads min_ms median_ms" per configuration,
each after the line saying how its BLAS was pinned."""
import sys
import time

import torch
import torchaudio

import blas_threads

SECONDS = float(sys.argv[1]) if len(sys.argv) > 1 else 60.0
REPEAT = int(sys.argv[2]) if len(sys.argv) > 2 else 30
THREADS = [int(t) for t in sys.argv[3].split(",")] if len(sys.argv) > 3 else [1, 8]

x = torch.randn(int(16000 * SECONDS)) * 0.1


def whisper(x, fb, win):
    spec = torch.stft(x, 400, 160, window=win, center=True, pad_mode="reflect", return_complex=True)
    power = spec.abs() ** 2
    lm = torch.clamp(fb @ power, min=1e-10).log10()[:, :-1]
    return (torch.maximum(lm, lm.max() - 8.0) + 4.0) / 4.0


def parakeet(x, fb, win):
    y = torch.cat([x[:1], x[1:] - 0.97 * x[:-1]])
    spec = torch.stft(y, 512, 160, win_length=400, window=win, center=True, pad_mode="constant", return_complex=True)
    power = spec.abs() ** 2
    lm = torch.log(fb @ power + 2.0 ** -24)
    L = lm.shape[1] - 1
    part = lm[:, :L]
    out = lm.clone()
    out[:, :L] = (part - part.mean(dim=1, keepdim=True)) / (part.std(dim=1, keepdim=True) + 1e-5)
    out[:, L] = 0.0
    return out


configs = [
    ("whisper_n400", whisper,
     torchaudio.functional.melscale_fbanks(201, 0.0, 8000.0, 80, 16000, norm="slaney", mel_scale="slaney").T.contiguous(),
     torch.hann_window(400, periodic=True)),
    ("parakeet_n512", parakeet,
     torchaudio.functional.melscale_fbanks(257, 0.0, 8000.0, 128, 16000, norm="slaney", mel_scale="slaney").T.contiguous(),
     torch.hann_window(400, periodic=False)),
]

for name, fn, fb, win in configs:
    for t in THREADS:
        print(blas_threads.pin(t), flush=True)
        fn(x, fb, win)
        times = []
        for _ in range(REPEAT):
            t0 = time.perf_counter()
            fn(x, fb, win)
            times.append((time.perf_counter() - t0) * 1000.0)
        times.sort()
        print(f"{name} {t} {times[0]:.3f} {times[len(times) // 2]:.3f}", flush=True)
