#!/usr/bin/python3
"""A plain reference encoder for the two vocabularies that encode: byte-level
BPE with a merge list, and raw-bytes vocabularies merged by piece id.

    bpe_reference.py INPUT OUTPUT

INPUT lines (pieces and texts as hex of their UTF-8 bytes):
  kind gpt2|char        pre NAME           tok HEX (id = order)
  merge HEXLEFT HEXRIGHT                   text HEX
OUTPUT: one line per text, "ok ID ID ..." or "fail".

The merge loop is the naive one: among the adjacent pairs that merge, take the
lowest rank, the leftmost among equals, until none is left.
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from regex_split import split  # noqa: E402


def byte_chars():
    keep = list(range(0x21, 0x7F)) + list(range(0xA1, 0xAD)) + list(range(0xAE, 0x100))
    table, n = {}, 0
    for b in range(256):
        if b in keep:
            table[b] = chr(b)
        else:
            table[b] = chr(256 + n)
            n += 1
    return table


def merge(symbols, rank_of):
    while True:
        best = None
        for i in range(len(symbols) - 1):
            r = rank_of(symbols[i], symbols[i + 1])
            if r is not None and (best is None or r < best[0]):
                best = (r, i)
        if best is None:
            return symbols
        i = best[1]
        symbols = symbols[:i] + [symbols[i] + symbols[i + 1]] + symbols[i + 2:]


def encode(kind, pre, vocab, ranks, text):
    ids = []
    if kind == "gpt2":
        table = byte_chars()
        name = pre if pre in ("qwen2", "granite", "gpt2") else "qwen2"
        for piece in split(name, text):
            chars = [table[b] for b in piece.encode("utf-8")]
            for sym in merge(chars, lambda a, b: ranks.get((a, b))):
                if sym in vocab:
                    ids.append(vocab[sym])
                    continue
                for ch in sym:
                    if ch not in vocab:
                        return None
                    ids.append(vocab[ch])
    else:
        for piece in split("gpt2", text):
            syms = [bytes([b]) for b in piece.encode("utf-8")]
            for sym in merge(syms, lambda a, b: vocab.get(a + b)):
                if sym in vocab:
                    ids.append(vocab[sym])
                    continue
                for b in sym:
                    if bytes([b]) not in vocab:
                        return None
                    ids.append(vocab[bytes([b])])
    return ids


def main(argv):
    kind, pre, vocab, ranks, texts = "gpt2", "", {}, {}, []
    n_tok = n_merge = 0
    with open(argv[1], encoding="ascii") as f:
        for line in f:
            parts = line.split()
            if not parts:
                continue
            tag = parts[0]
            if tag == "kind":
                kind = parts[1]
            elif tag == "pre":
                pre = parts[1] if len(parts) > 1 else ""
            elif tag == "tok":
                raw = bytes.fromhex(parts[1])
                key = raw.decode("utf-8") if kind == "gpt2" else raw
                vocab.setdefault(key, n_tok)
                n_tok += 1
            elif tag == "merge":
                key = (bytes.fromhex(parts[1]).decode("utf-8"), bytes.fromhex(parts[2]).decode("utf-8"))
                ranks.setdefault(key, n_merge)  # the first of a repeated entry keeps its rank
                n_merge += 1
            elif tag == "text":
                texts.append(bytes.fromhex(parts[1]).decode("utf-8") if len(parts) > 1 else "")
    with open(argv[2], "w", encoding="ascii") as f:
        for t in texts:
            ids = encode(kind, pre, vocab, ranks, t)
            f.write("fail\n" if ids is None else " ".join(["ok"] + [str(i) for i in ids]) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
