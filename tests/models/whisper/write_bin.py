"""Writes a legacy Whisper model file from the .npy weights a GGUF fixture
saved, following the format: header, filterbank, byte vocabulary, then one
record per tensor under its legacy name (F32 payloads).

    write_bin.py <weights dir> <out.bin> <n_vocab> <n_heads> <n_text_ctx> <eot> [extra|drop:<name>|q2k]

The vocabulary is the fixture's: bytes 0..255, then "w<id>" up to eot - 1.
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


def n_blocks(d, prefix):
    n = 0
    while (d / f"{prefix}.blocks.{n}.norm_ffn.weight.npy").exists():
        n += 1
    return n


def main():
    wd, out = Path(sys.argv[1]), Path(sys.argv[2])
    n_vocab, heads, n_text_ctx, eot = (int(x) for x in sys.argv[3:7])
    mode = sys.argv[7] if len(sys.argv) > 7 else ""
    names = list(STATIC)
    for prefix, legacy, table in (("enc", "encoder", ENC), ("dec", "decoder", DEC)):
        for i in range(n_blocks(wd, prefix)):
            for a, b in table:
                for s in ("weight", "bias"):
                    if (wd / f"{prefix}.blocks.{i}.{b}.{s}.npy").exists():
                        names.append((f"{legacy}.blocks.{i}.{a}.{s}", f"{prefix}.blocks.{i}.{b}.{s}"))
    W = {c: np.load(wd / f"{c}.npy").astype("<f4") for _, c in names}
    pos = W["enc.pos_emb.weight"]
    d_audio = pos.shape[1]
    fb = np.load(wd / "frontend.mel_filterbank.npy").astype("<f4")
    n_mels = fb.shape[0]
    n_enc = n_blocks(wd, "enc")
    n_dec = n_blocks(wd, "dec")
    with open(out, "wb") as f:
        f.write(struct.pack("<I", 0x67676D6C))
        f.write(struct.pack("<11i", n_vocab, pos.shape[0], d_audio, heads, n_enc, n_text_ctx, d_audio, heads,
                            n_dec, n_mels, 0))
        f.write(struct.pack("<ii", n_mels, fb.shape[1]))
        f.write(fb.tobytes())
        toks = [bytes([i]) for i in range(256)] + [f"w{i}".encode() for i in range(256, eot)]
        f.write(struct.pack("<i", len(toks)))
        for t in toks:
            f.write(struct.pack("<I", len(t)) + t)
        for legacy, c in names:
            if mode == f"drop:{legacy}":
                continue
            a = W[c]
            ne = list(reversed(a.shape))
            if legacy.endswith("conv1.bias") or legacy.endswith("conv2.bias"):
                ne = [1] + ne  # stored as [1, n_state]
            nm = legacy.encode()
            ttype = 0
            payload = a.tobytes()
            if mode == "q2k" and legacy.endswith("attn.query.weight"):
                ttype = 10
            f.write(struct.pack("<iii", len(ne), len(nm), ttype) + struct.pack(f"<{len(ne)}i", *ne) + nm)
            if ttype == 10:
                payload = b""  # rows of 16 hold no whole 256-element block: refused first
            f.write(payload)
        if mode == "extra":
            nm = b"decoder.extra.weight"
            f.write(struct.pack("<iii", 1, len(nm), 0) + struct.pack("<i", 4) + nm + bytes(16))
    return 0


if __name__ == "__main__":
    sys.exit(main())
