"""Compression ratios of token lists as Python's zlib gives them.

    zlib_ratio.py <cases file>

Each line of the file is a vocabulary size followed by the ids of one list.
Prints one ratio per line: bytes per id floor(log2(vocab)/8)+1, each id
little-endian, len(data)/len(zlib.compress(data)) at the default level, 0 for
an empty list.
"""
import math
import sys
import zlib


def main():
    for line in open(sys.argv[1]):
        parts = [int(x) for x in line.split()]
        vocab, ids = parts[0], parts[1:]
        if not ids:
            print("0")
            continue
        width = math.floor(math.log2(vocab) / 8) + 1 if vocab >= 2 else 1
        data = b"".join((i & ((1 << (8 * width)) - 1)).to_bytes(width, "little") for i in ids)
        print(repr(len(data) / len(zlib.compress(data))))


if __name__ == "__main__":
    main()
