"""Writes a legacy Whisper model file from the .npy weights a GGUF fixture
saved, following the format: header, filterbank, byte vocabulary, then one
record per tensor under its legacy name (F32 payloads).

    write_bin.py <weights dir> <out.bin> <n_vocab> <n_heads> <n_text_ctx> <eot> [mode,mode,...]

Modes: extra (one tensor the catalogue does not know), drop:<legacy name>,
q2k, layers:<encoder>:<decoder> (only the first blocks of each stack),
decoder_from:<weights dir> (the decoder's tensors, and its width, from
another fixture).
The vocabulary is the fixture's: bytes 0..255, then "w<id>" up to eot - 1;
the token embedding is cut or zero-padded to n_vocab rows.
"""
import struct
import sys
from pathlib import Path

import numpy as np

STATIC = [
    ("encoder.positional_embedding", "enc.pos_emb.weight"),
    ("encoder.conv1.weight", "enc.conv.0.weight"),
    ("encoder.conv1.bias", "enc.conv.0.bias"),
    ("encoder.conv2.weight", "enc.conv.1.weight"),
    ("encoder.conv2.bias", "enc.conv.1.bias"),
    ("encoder.ln_post.weight", "enc.final_norm.weight"),
    ("encoder.ln_post.bias", "enc.final_norm.bias"),
    ("decoder.positional_embedding", "dec.pos_emb.weight"),
    ("decoder.token_embedding.weight", "dec.token_embd.weight"),
    ("decoder.ln.weight", "dec.final_norm.weight"),
    ("decoder.ln.bias", "dec.final_norm.bias"),
]
ENC = [("attn_ln", "norm_attn"), ("attn.query", "attn.q"), ("attn.key", "attn.k"), ("attn.value", "attn.v"),
       ("attn.out", "attn.out"), ("mlp_ln", "norm_ffn"), ("mlp.0", "ffn.fc1"), ("mlp.2", "ffn.fc2")]
DEC = [("attn_ln", "norm_self"), ("attn.query", "self_attn.q"), ("attn.key", "self_attn.k"),
       ("attn.value", "self_attn.v"), ("attn.out", "self_attn.out"), ("cross_attn_ln", "norm_cross"),
       ("cross_attn.query", "cross_attn.q"), ("cross_attn.key", "cross_attn.k"),
       ("cross_attn.value", "cross_attn.v"), ("cross_attn.out", "cross_attn.out"), ("mlp_ln", "norm_ffn"),
       ("mlp.0", "ffn.fc1"), ("mlp.2", "ffn.fc2")]


def n_blocks(d, prefix, limit=None):
    n = 0
    while (d / f"{prefix}.blocks.{n}.norm_ffn.weight.npy").exists() and (limit is None or n < limit):
        n += 1
    return n


def main():
    wd, out = Path(sys.argv[1]), Path(sys.argv[2])
    n_vocab, heads, n_text_ctx, eot = (int(x) for x in sys.argv[3:7])
    modes = sys.argv[7].split(",") if len(sys.argv) > 7 else []
    limits = {"enc": None, "dec": None}
    dec_dir = wd
    for m in modes:
        if m.startswith("layers:"):
            _, e, d = m.split(":")
            limits = {"enc": int(e), "dec": int(d)}
        elif m.startswith("decoder_from:"):
            dec_dir = Path(m[len("decoder_from:"):])
    names = list(STATIC)
    for prefix, legacy, table in (("enc", "encoder", ENC), ("dec", "decoder", DEC)):
        src = dec_dir if prefix == "dec" else wd
        for i in range(n_blocks(src, prefix, limits[prefix])):
            for a, b in table:
                for s in ("weight", "bias"):
                    if (src / f"{prefix}.blocks.{i}.{b}.{s}.npy").exists():
                        names.append((f"{legacy}.blocks.{i}.{a}.{s}", f"{prefix}.blocks.{i}.{b}.{s}"))
    W = {c: np.load((dec_dir if c.startswith("dec.") else wd) / f"{c}.npy").astype("<f4") for _, c in names}
    emb = W["dec.token_embd.weight"]
    if emb.shape[0] > n_vocab:
        W["dec.token_embd.weight"] = emb[:n_vocab]
    elif emb.shape[0] < n_vocab:
        pad = np.zeros((n_vocab - emb.shape[0], emb.shape[1]), dtype="<f4")
        W["dec.token_embd.weight"] = np.concatenate([emb, pad])
    pos = W["enc.pos_emb.weight"]
    d_audio = pos.shape[1]
    fb = np.load(wd / "frontend.mel_filterbank.npy").astype("<f4")
    n_mels = fb.shape[0]
    n_enc = n_blocks(wd, "enc", limits["enc"])
    n_dec = n_blocks(dec_dir, "dec", limits["dec"])
    d_text = W["dec.final_norm.weight"].shape[0]
    with open(out, "wb") as f:
        f.write(struct.pack("<I", 0x67676D6C))
        f.write(struct.pack("<11i", n_vocab, pos.shape[0], d_audio, heads, n_enc, n_text_ctx, d_text, heads,
                            n_dec, n_mels, 0))
        f.write(struct.pack("<ii", n_mels, fb.shape[1]))
        f.write(fb.tobytes())
        toks = [bytes([i]) for i in range(256)] + [f"w{i}".encode() for i in range(256, eot)]
        f.write(struct.pack("<i", len(toks)))
        f.write(b"".join(struct.pack("<I", len(t)) + t for t in toks))
        for legacy, c in names:
            if f"drop:{legacy}" in modes:
                continue
            a = W[c]
            ne = list(reversed(a.shape))
            if legacy.endswith("conv1.bias") or legacy.endswith("conv2.bias"):
                ne = [1] + ne  # stored as [1, n_state]
            nm = legacy.encode()
            ttype = 0
            payload = a.tobytes()
            if "q2k" in modes and legacy.endswith("attn.query.weight"):
                ttype = 10
            f.write(struct.pack("<iii", len(ne), len(nm), ttype) + struct.pack(f"<{len(ne)}i", *ne) + nm)
            if ttype == 10:
                payload = b""  # rows of 16 hold no whole 256-element block: refused first
            f.write(payload)
        if "extra" in modes:
            nm = b"decoder.extra.weight"
            f.write(struct.pack("<iii", 1, len(nm), 0) + struct.pack("<i", 4) + nm + bytes(16))
    return 0


if __name__ == "__main__":
    sys.exit(main())
