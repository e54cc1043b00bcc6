"""Runs one synthesised utterance through the trained checkpoint in PyTorch
and through orvel-server (offline), and compares the engine's tensor dumps
(features, pre-encoder, encoder output) and the decoded words. A mismatch in
how the two read the model shows here before it costs a long training run.

    /usr/bin/python3 tools/train_demo/check_engine.py CHECKPOINT MODEL.gguf build/orvel-server"""
import json
import os
import random
import struct
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np
import torch

sys.path.insert(0, str(Path(__file__).resolve().parent))
import demo_model as dm  # noqa: E402


def main():
    ckpt, gguf, server = sys.argv[1:4]
    torch.set_num_threads(4)
    s = torch.load(ckpt)
    model = dm.build_model(s["cfg"])
    model.load_state_dict(s["model"])
    model.eval()
    u = dm.held_out_utterance(random.Random(int(sys.argv[4]) if len(sys.argv) > 4 else 5))
    x = dm.synth(u["words"], u["voice"], u["rate"], u["pitch"], u["amplitude"], u["gap"])
    mel = dm.Mel()(x)
    with torch.no_grad():
        enc, n = model.encoder(mel[None], torch.tensor([mel.shape[1]]), None)
        pre = None
    ids = model.greedy(enc[0])
    with tempfile.TemporaryDirectory() as d:
        env = dict(os.environ, ORVEL_DUMP_DIR=d)
        msg = struct.pack("<III", 5, 1, 4 * x.size) + x.astype("<f4").tobytes()
        p = subprocess.run([server, gguf, "--serve"], input=msg, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           env=env, timeout=120)
        lines = [json.loads(l[3:]) for l in p.stdout.decode().splitlines() if l.startswith("QK>")]
        print("said:   ", " ".join(u["words"]), "|", u["voice"], u["rate"])
        print("torch:  ", " ".join(dm.WORDS[i] for i in ids))
        print("engine: ", lines[-1])
        for name, ref in (("enc.mel.in", mel.numpy()), ("enc.final", enc[0].numpy())):
            f = Path(d) / f"{name}.f32"
            if not f.exists():
                print("no dump", name, sorted(os.listdir(d))[:20])
                continue
            got = np.fromfile(f, dtype="<f4")
            if got.size != ref.size:
                print(name, "size", got.size, "expected", ref.shape)
                continue
            got = got.reshape(ref.shape)
            print(f"{name}: max abs diff {np.max(np.abs(got - ref)):.4g} (max |ref| {np.max(np.abs(ref)):.3g})")


if __name__ == "__main__":
    main()
