"""Kaldi filterbank reference: torchaudio.compliance.kaldi.fbank with its mel
bank replaced by triangles linear in hertz between mel-spaced edges, then
low-frame-rate stacking and CMVN in numpy.

usage: ref_fbank.py DIR   (DIR holds signal.npy and cases.json, and
NAME.shift.npy / NAME.scale.npy for cases with CMVN; writes NAME.feat.npy
[U, feat_dim])."""
import json
import math
import sys
from pathlib import Path

import numpy as np
import torch
import torchaudio.compliance.kaldi as kaldi

torch.set_num_threads(1)


def hertz_linear_banks(num_bins, window_length_padded, sample_freq, low_freq, high_freq, *unused):
    # Edges equally spaced in mel from 20 Hz to Nyquist; each triangle rises
    # and falls linearly in hertz. Shape (num_bins, padded / 2): kaldi.fbank
    # appends the zero Nyquist column itself.
    def mel(f):
        return 1127.0 * math.log(1.0 + f / 700.0)

    lo = mel(20.0)
    hi = mel(float(np.float32(sample_freq) / np.float32(2.0)))
    step = (hi - lo) / (num_bins + 1)
    edges = [700.0 * (math.exp((lo + j * step) / 1127.0) - 1.0) for j in range(num_bins + 2)]
    n_fft_bins = window_length_padded // 2
    freqs = np.arange(n_fft_bins) * sample_freq / window_length_padded
    banks = np.zeros((num_bins, n_fft_bins))
    for b in range(num_bins):
        L, C, R = edges[b], edges[b + 1], edges[b + 2]
        rise = (freqs > L) & (freqs <= C)
        fall = (freqs > C) & (freqs < R)
        banks[b, rise] = (freqs[rise] - L) / (C - L)
        banks[b, fall] = (R - freqs[fall]) / (R - C)
    return torch.from_numpy(banks), None


kaldi.get_mel_banks = hertz_linear_banks


def reference(sig, c, d):
    sr = c["sample_rate"]
    x = torch.from_numpy(sig.astype(np.float64))
    if c["upscale_samples"]:
        x = x * 32768.0
    feats = kaldi.fbank(x.unsqueeze(0), num_mel_bins=c["n_mels"], sample_frequency=sr,
                        frame_length=c["frame_length"] * 1000.0 / sr, frame_shift=c["frame_shift"] * 1000.0 / sr,
                        window_type="hamming", dither=0.0, snip_edges=True, preemphasis_coefficient=0.97,
                        remove_dc_offset=True, use_power=True, use_log_fbank=True, energy_floor=0.0,
                        round_to_power_of_two=True).numpy()
    T = feats.shape[0]
    assert T == (len(sig) - c["frame_length"]) // c["frame_shift"] + 1, (T, c)
    m, n = c["lfr_m"], c["lfr_n"]
    U = -(-T // n)
    h = (m - 1) // 2
    out = np.zeros((U, m * c["n_mels"]))
    for f in range(U):
        for i in range(m):
            src = min(max(f * n + i - h, 0), T - 1)
            out[f, i * c["n_mels"]:(i + 1) * c["n_mels"]] = feats[src]
    if c["apply_cmvn"]:
        out = (out + np.load(d / (c["name"] + ".shift.npy"))) * np.load(d / (c["name"] + ".scale.npy"))
    return out.astype(np.float32)


def main():
    d = Path(sys.argv[1])
    sig = np.load(d / "signal.npy")
    for c in json.loads((d / "cases.json").read_text()):
        np.save(d / (c["name"] + ".feat.npy"), np.ascontiguousarray(reference(sig, c, d)))
    print("ok")


main()
