#!/usr/bin/python3
"""Trains a tiny unigram sentencepiece model with byte fallback and writes its
pieces and a set of id sequences with sentencepiece's own decoding of them.

    sp_decode.py OUTDIR

OUTDIR/pieces.txt: "<type> <hex piece>" per id (type as sentencepiece reports:
1 normal, 2 unknown, 3 control, 6 byte).
OUTDIR/cases.txt: "<ids separated by ,> <hex of the decoded text>" per line.
Every sequence starts with a piece that begins with U+2581 and its bytes form
valid UTF-8, so sentencepiece's decoding is plain text.
"""

import os
import random
import sys

import sentencepiece as spm

WORDS = ["hello", "world", "speech", "text", "engine", "offline", "model", "token", "piece", "voice",
         "café", "naïve", "straße", "über", "часы", "中文", "テスト"]


def main(argv):
    out = argv[1]
    os.makedirs(out, exist_ok=True)
    rng = random.Random(1234)
    corpus = os.path.join(out, "corpus.txt")
    with open(corpus, "w", encoding="utf-8") as f:
        for _ in range(400):
            f.write(" ".join(rng.choice(WORDS) for _ in range(rng.randint(3, 9))) + "\n")
    prefix = os.path.join(out, "sp")
    spm.SentencePieceTrainer.train(input=corpus, model_prefix=prefix, vocab_size=300, model_type="unigram",
                                   byte_fallback=True, character_coverage=1.0, minloglevel=2,
                                   num_threads=1)
    sp = spm.SentencePieceProcessor(model_file=prefix + ".model")
    n = sp.get_piece_size()
    types = []
    with open(os.path.join(out, "pieces.txt"), "w", encoding="ascii") as f:
        for i in range(n):
            t = 3 if sp.is_control(i) else 2 if sp.is_unknown(i) else 6 if sp.is_byte(i) else 1
            types.append(t)
            f.write("%d %s\n" % (t, sp.id_to_piece(i).encode("utf-8").hex()))
    normal = [i for i in range(n) if types[i] == 1]
    leading = [i for i in normal if sp.id_to_piece(i).startswith("\u2581") and len(sp.id_to_piece(i)) > 1]
    byte_id = {int(sp.id_to_piece(i)[3:5], 16): i for i in range(n) if types[i] == 6}
    with open(os.path.join(out, "cases.txt"), "w", encoding="ascii") as f:
        for _ in range(300):
            ids = [rng.choice(leading)]
            for _ in range(rng.randint(0, 12)):
                if rng.random() < 0.2:
                    ids.extend(byte_id[b] for b in rng.choice(["é", "中", "😀", "a", " "]).encode("utf-8"))
                else:
                    ids.append(rng.choice(normal))
            f.write("%s %s\n" % (",".join(map(str, ids)), sp.decode_ids(ids).encode("utf-8").hex()))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
