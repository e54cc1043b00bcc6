#!/usr/bin/python3
"""The committed code-point table is exactly what its generator writes from
Debian's UnicodeData.txt, and has the shape the scanners rely on."""

import os
import re
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.path.normpath(os.path.join(HERE, "..", "..", "src", "text"))
UCD = "/usr/share/unicode/UnicodeData.txt"


def main():
    committed_path = os.path.join(SRC, "orvel_unicode_data.cpp")
    with open(committed_path, encoding="ascii") as f:
        committed = f.read()
    with tempfile.TemporaryDirectory(dir=os.environ.get("ORVEL_TEST_TMP")) as tmp:
        out = os.path.join(tmp, "table.cpp")
        subprocess.run([sys.executable, os.path.join(SRC, "gen_unicode_data.py"), UCD, out], check=True)
        with open(out, encoding="ascii") as f:
            generated = f.read()
    if generated != committed:
        print("committed orvel_unicode_data.cpp differs from the generator's output")
        return 1

    rows = [(int(a, 16), b) for a, b in re.findall(r"\{0x([0-9A-F]+), ([A-Za-z_:0-9]+)\}", committed)]
    failures = []
    if len(rows) != 2273:
        failures.append("row count %d" % len(rows))
    first = [(0x0000, "CONTROL"), (0x0020, "SEPARATOR"), (0x0021, "PUNCTUATION"), (0x0024, "SYMBOL"),
             (0x0025, "PUNCTUATION"), (0x002B, "SYMBOL"), (0x002C, "PUNCTUATION"), (0x0030, "NUMBER"),
             (0x003A, "PUNCTUATION"), (0x003C, "SYMBOL"), (0x003F, "PUNCTUATION"), (0x0041, "LETTER")]
    last = [(0xF0000, "CONTROL"), (0xFFFFE, "UNDEFINED"), (0x100000, "CONTROL"), (0x10FFFE, "UNDEFINED"),
            (0x110000, "0")]
    strip = [(c, f.replace("flags::", "")) for c, f in rows]
    if strip[:len(first)] != first:
        failures.append("first rows %s" % strip[:len(first)])
    if strip[-len(last):] != last:
        failures.append("last rows %s" % strip[-len(last):])
    for (a, fa), (b, fb) in zip(strip, strip[1:]):
        if b <= a or fa == fb:
            failures.append("rows %06X %s / %06X %s" % (a, fa, b, fb))
            break
    # The Unicode 15.1 additions are in.
    def cls(c):
        return [f for s, f in strip if s <= c][-1]
    for c, want in [(0x2EBF0, "LETTER"), (0x2EE5D, "LETTER"), (0x2EE5E, "UNDEFINED"), (0x2FFC, "SYMBOL"),
                    (0x2FFF, "SYMBOL"), (0x31EF, "SYMBOL"), (0x2EBE0, "LETTER"), (0x2EBE1, "UNDEFINED")]:
        if cls(c) != want:
            failures.append("U+%04X is %s, want %s" % (c, cls(c), want))
    for f in failures:
        print(f)
    if not failures:
        print("table matches its generator")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
