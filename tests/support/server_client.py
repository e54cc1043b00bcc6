"""What the black-box tests of orvel-server share: the binary, the output
line form, a speech-like test signal, the framed --serve messages and a
failure list that lets a test report every broken check in one run."""
import json
import os
import re
import struct

import numpy as np

BUILD = os.environ["ORVEL_BUILD_DIR"]
SERVER = os.path.join(BUILD, "orvel-server")
LINE = re.compile(r'^QK>\{.*\}$')

failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL " + what)


def speech_like(n, seed):
    """n samples at 16 kHz: two tones under a slow envelope, a little noise."""
    rng = np.random.default_rng(seed)
    t = np.arange(n) / 16000.0
    env = 0.5 + 0.5 * np.sin(2 * np.pi * 1.3 * t)
    x = env * (0.3 * np.sin(2 * np.pi * 200 * t) + 0.2 * np.sin(2 * np.pi * 710 * t)) + 0.02 * rng.standard_normal(n)
    return x.astype("<f4")


def parse(stdout):
    lines = stdout.decode().splitlines()
    for l in lines:
        check(LINE.match(l) is not None, "line form: %r" % l)
    return [json.loads(l[3:]) for l in lines if l.startswith("QK>")]


def frame(kind, sid, payload=b""):
    return struct.pack("<III", kind, sid, len(payload)) + payload
