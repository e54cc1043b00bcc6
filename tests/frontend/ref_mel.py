"""Log-mel reference: torch.stft power spectra, torchaudio's Slaney filterbank,
then the log rule and normalisations.

usage: ref_mel.py DIR    (DIR holds signal.npy and cases.json; for each case
NAME writes NAME.feat.npy [n_mels, frames], NAME.window.npy [n_fft] and
NAME.fb.npy [n_mels, n_bins])."""
import json
import sys
from pathlib import Path

import numpy as np
import torch
import torchaudio

torch.set_num_threads(1)


def slaney_fb_for_odd(n_fft, sr, n_mels, f_min, f_max):
    # torchaudio spaces its bins as linspace(0, sr // 2): exact for even n_fft
    # only. For odd lengths build the same Slaney bank on the true bin
    # frequencies sr * k / n_fft.
    def hz_to_mel(f):
        f = np.asarray(f, dtype=np.float64)
        lin = f / (200.0 / 3)
        logm = 1000.0 / (200.0 / 3) + np.log(np.maximum(f, 1e-30) / 1000.0) / (np.log(6.4) / 27.0)
        return np.where(f >= 1000.0, logm, lin)

    def mel_to_hz(m):
        m = np.asarray(m, dtype=np.float64)
        lin = m * (200.0 / 3)
        logf = 1000.0 * np.exp((m - 1000.0 / (200.0 / 3)) * (np.log(6.4) / 27.0))
        return np.where(m >= 1000.0 / (200.0 / 3), logf, lin)

    n_bins = n_fft // 2 + 1
    freqs = sr * np.arange(n_bins) / n_fft
    pts = mel_to_hz(np.linspace(hz_to_mel(f_min), hz_to_mel(f_max), n_mels + 2))
    fb = np.zeros((n_mels, n_bins))
    for m in range(n_mels):
        lo, c, hi = pts[m], pts[m + 1], pts[m + 2]
        up = (freqs - lo) / (c - lo)
        down = (hi - freqs) / (hi - c)
        fb[m] = 2.0 / (hi - lo) * np.maximum(0.0, np.minimum(up, down))
    return torch.from_numpy(fb)


def reference(sig, c):
    n_fft, W, hop = c["n_fft"], c["win_length"], c["hop_length"]
    x = torch.from_numpy(sig.astype(np.float64))
    pe = c["pre_emphasis"]
    if pe != 0.0:
        x = torch.cat([x[:1], x[1:] - pe * x[:-1]])
    win = torch.hann_window(W, periodic=(c["window"] == "hann_periodic"), dtype=torch.float64)
    pad = c["pad_mode"]
    if pad == "none":
        x = torch.cat([x, torch.zeros(n_fft - W, dtype=torch.float64)])
        spec = torch.stft(x, n_fft, hop, win_length=W, window=win, center=False, return_complex=True)
    else:
        spec = torch.stft(x, n_fft, hop, win_length=W, window=win, center=True,
                          pad_mode="constant" if pad == "constant" else "reflect", return_complex=True)
    power = spec.abs() ** 2  # [n_bins, F]
    # The window as torch.stft applies it: centred inside n_fft.
    left = (n_fft - W) // 2
    full_win = torch.zeros(n_fft, dtype=torch.float64)
    full_win[left:left + W] = win
    if n_fft % 2 == 0:
        fb = torchaudio.functional.melscale_fbanks(n_fft // 2 + 1, c["f_min"], c["f_max"], c["n_mels"],
                                                   c["sample_rate"], norm="slaney", mel_scale="slaney")
        fb = fb.to(torch.float64).T
    else:
        fb = slaney_fb_for_odd(n_fft, c["sample_rate"], c["n_mels"], c["f_min"], c["f_max"])
    mel = fb @ power  # [n_mels, F]

    norm = c["normalize"]
    F = mel.shape[1]
    if norm in ("per_utterance", "global"):
        lm = torch.log10(torch.clamp(mel, min=1e-10))[:, :F - 1]
        M = lm.max() if norm == "per_utterance" else torch.tensor(float(np.float32(c["global_log_mel_max"])), dtype=torch.float64)
        out = (torch.maximum(lm, M - 8.0) + 4.0) / 4.0
    else:
        if c["log_floor"] > 0:
            lm = torch.log(torch.clamp(mel, min=c["log_floor"]))
        else:
            lm = torch.log(mel + 2.0 ** -24)
        if norm == "none":
            out = lm.clone()
            if pad != "none":
                out[:, sig.shape[0] // hop:] = 0.0
        else:
            L = F - 1 if pad == "constant" else F
            part = lm[:, :L]
            mu = part.mean(dim=1, keepdim=True)
            sd = part.std(dim=1, unbiased=True, keepdim=True)
            out = lm.clone()
            out[:, :L] = (part - mu) / (sd + 1e-5)
            if pad == "constant":
                out[:, L] = 0.0
    return out.numpy().astype(np.float32), full_win.numpy().astype(np.float32), fb.numpy().astype(np.float32)


def main():
    d = Path(sys.argv[1])
    sig = np.load(d / "signal.npy")
    cases = json.loads((d / "cases.json").read_text())
    for c in cases:
        feat, win, fb = reference(sig, c)
        np.save(d / (c["name"] + ".feat.npy"), np.ascontiguousarray(feat))
        np.save(d / (c["name"] + ".window.npy"), win)
        np.save(d / (c["name"] + ".fb.npy"), np.ascontiguousarray(fb))
    print("ok")


main()
