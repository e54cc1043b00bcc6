#!/usr/bin/python3
"""Reference splits for the pretokenizers, from the well-known split patterns
run by the `regex` module.

    regex_split.py INPUT OUTPUT

INPUT holds one text per line as the hex of its UTF-8 bytes. For each text,
OUTPUT gets three lines, "qwen2", "granite" and "gpt2", each followed by the
pieces as hex. gpt2 differs from its pattern in one place: a whitespace run
followed by more text is cut into single code points (all but the run's last,
which still leads the next piece, as the pattern has it).
"""

import sys

import regex

PATTERNS = {
    "qwen2": r"""(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+""",
    "granite": r"""(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+|\s*[\r\n]+|\s+(?!\S)|\s+""",
    "gpt2": r"""'s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+""",
}
COMPILED = {k: regex.compile(v) for k, v in PATTERNS.items()}
WS = regex.compile(r"\s+")


def split(name, text):
    pieces = COMPILED[name].findall(text)
    assert "".join(pieces) == text
    if name != "gpt2":
        return pieces
    out, pos = [], 0
    for p in pieces:
        pos += len(p)
        if len(p) > 1 and WS.fullmatch(p) and pos < len(text):
            out.extend(p)
        else:
            out.append(p)
    return out


def main(argv):
    with open(argv[1], encoding="ascii") as f:
        texts = [bytes.fromhex(line.strip()).decode("utf-8") for line in f]
    with open(argv[2], "w", encoding="ascii") as f:
        for t in texts:
            for name in ("qwen2", "granite", "gpt2"):
                f.write(" ".join([name] + [p.encode("utf-8").hex() for p in split(name, t)]) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
