"""The trained demo model through orvel-server, on utterances made now by
espeak-ng with voices and rates never used in training: the offline word
error rate, the stream's final text against the offline one, and committed
text that only grows. Random weights, or a model read differently from how
it was trained, fail here even when every reference check still agrees.

    test_trained_words.py MODEL.gguf [n_utterances]"""
import json
import os
import random
import shutil
import struct
import subprocess
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tools" / "train_demo"))
import demo_model as dm  # noqa: E402

# The committed model misses under 5% of held-out words (see its card), and
# 2 of the 110 words these 24 utterances say. Broken recognition misses
# nearly all of them; a slightly misread model a few more than the bound.
MAX_OFFLINE_WER = 0.05
MIN_STREAM_EQUAL = 0.75
MAX_STREAM_WER = 0.05
# The engine rounds activations to F16 before each product with an F16
# weight; PyTorch keeps them in F32 (encoder outputs are layer-normed, of
# order 1-5).
MAX_ENCODER_DIFF = 0.05

failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL " + what)


def frame(kind, sid, payload=b""):
    return struct.pack("<III", kind, sid, len(payload)) + payload


def wer_counts(ref, hyp):
    d = list(range(len(hyp) + 1))
    for i, r in enumerate(ref, 1):
        prev, d[0] = d[0], i
        for j, h in enumerate(hyp, 1):
            cur = min(d[j] + 1, d[j - 1] + 1, prev + (r != h))
            prev, d[j] = d[j], cur
    return d[len(hyp)]


def check_encoder(server, model, u):
    """The engine's encoder output on one utterance against the PyTorch
    model the demo was trained with, holding the file's own weights. A small
    misreading (a positional table off by a row, say) costs too few words to
    show in the error rate yet moves every frame of the encoder."""
    import numpy as np
    import torch
    torch.set_num_threads(2)
    ref_model = dm.load_gguf(model)
    mel = dm.Mel()(u["pcm"])
    with torch.no_grad():
        enc, _ = ref_model.encoder(mel[None], torch.tensor([mel.shape[1]]), None)
    ref = enc[0].numpy()
    tmp = Path(os.environ.get("ORVEL_TEST_TMP", "/tmp")) / "e2e_trained_words_dump"
    shutil.rmtree(tmp, ignore_errors=True)
    tmp.mkdir(parents=True)
    p = subprocess.run([server, model, "--serve"], input=frame(5, 1, u["pcm"].astype("<f4").tobytes()),
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=dict(os.environ, ORVEL_DUMP_DIR=str(tmp)),
                       timeout=300)
    check(p.returncode == 0, "dump run exit %d: %s" % (p.returncode, p.stderr.decode()[-400:]))
    f = tmp / "enc.final.f32"
    check(f.exists(), "the engine wrote no encoder dump")
    if not f.exists():
        return
    got = np.fromfile(f, dtype="<f4")
    shutil.rmtree(tmp, ignore_errors=True)
    check(got.size == ref.size, "encoder output has %d values, expected %r" % (got.size, ref.shape))
    if got.size != ref.size:
        return
    torch_text = " ".join(dm.WORDS[i] for i in ref_model.greedy(enc[0]))
    lines = [json.loads(l[3:]) for l in p.stdout.decode().splitlines() if l.startswith("QK>")]
    engine = [o["offline"] for o in lines if "offline" in o]
    check(engine == [torch_text], "engine decoded %r, PyTorch %r" % (engine, torch_text))
    err = float(np.max(np.abs(got.reshape(ref.shape) - ref)))
    print(f"encoder output against PyTorch: max abs diff {err:.4g}, max |ref| {float(np.max(np.abs(ref))):.3g}")
    check(err < MAX_ENCODER_DIFF, "encoder output differs from PyTorch by %.4g >= %g" % (err, MAX_ENCODER_DIFF))


def main():
    model = sys.argv[1]
    n = int(sys.argv[2]) if len(sys.argv) > 2 else 24
    for tool in ("espeak-ng", "sox"):
        if shutil.which(tool) is None:
            print(f"SKIP: {tool} is not installed (scripts/install-deps.sh installs it)")
            return 77
    server = os.path.join(os.environ["ORVEL_BUILD_DIR"], "orvel-server")
    utts = []
    for k in range(n):
        u = dm.held_out_utterance(random.Random(2_000_000 + k))
        u["pcm"] = dm.synth(u["words"], u["voice"], u["rate"], u["pitch"], u["amplitude"], u["gap"])
        utts.append(u)

    check_encoder(server, model, utts[0])

    # Offline runs first, then each utterance as a stream fed in 0.3 s pieces.
    msgs = []
    for k, u in enumerate(utts):
        msgs.append(frame(5, k, u["pcm"].astype("<f4").tobytes()))
    for k, u in enumerate(utts):
        msgs.append(frame(1, 1000 + k))
        pcm = u["pcm"].astype("<f4")
        for at in range(0, pcm.size, 4800):
            msgs.append(frame(2, 1000 + k, pcm[at:at + 4800].tobytes()))
        msgs.append(frame(3, 1000 + k))
    p = subprocess.run([server, model, "--serve"], input=b"".join(msgs), stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, timeout=1500)
    check(p.returncode == 0, "server exit %d: %s" % (p.returncode, p.stderr.decode()[-400:]))
    objs = [json.loads(l[3:]) for l in p.stdout.decode().splitlines() if l.startswith("QK>")]
    offline, final, committed = {}, {}, {}
    for o in objs:
        sid = o.get("sid")
        check("error" not in o, "server error: %r" % o)
        if "offline" in o:
            offline[sid] = o["offline"]
        elif "final" in o:
            final[sid - 1000] = o["final"]
        elif "committed" in o:
            committed.setdefault(sid - 1000, []).append(o["committed"])

    errs = words = s_errs = equal = 0
    for k, u in enumerate(utts):
        off = offline.get(k)
        fin = final.get(k)
        check(off is not None and fin is not None, "utterance %d: no offline or final text" % k)
        if off is None or fin is None:
            continue
        e = wer_counts(u["words"], off.split())
        errs += e
        s_errs += wer_counts(u["words"], fin.split())
        words += len(u["words"])
        equal += fin == off
        prev = ""
        for c in committed.get(k, []):
            check(c.startswith(prev), "utterance %d: committed text shrank from %r to %r" % (k, prev, c))
            prev = c
        check(fin.startswith(prev), "utterance %d: final %r drops committed %r" % (k, fin, prev))
        mark = "ok " if e == 0 else "ERR"
        print(f"{mark} {u['voice']:<22} rate {u['rate']}: said {' '.join(u['words'])!r} offline {off!r} "
              f"stream {fin!r}")
    wer = errs / max(1, words)
    s_wer = s_errs / max(1, words)
    share = equal / max(1, len(utts))
    print(f"offline WER {wer:.3f}, stream WER {s_wer:.3f}, stream final equal to offline on {equal}/{len(utts)}, "
          f"{words} words")
    check(wer < MAX_OFFLINE_WER, "offline WER %.3f >= %.3f" % (wer, MAX_OFFLINE_WER))
    check(s_wer < MAX_STREAM_WER, "stream WER %.3f >= %.3f" % (s_wer, MAX_STREAM_WER))
    check(share >= MIN_STREAM_EQUAL, "stream final equals offline on %.2f < %.2f" % (share, MIN_STREAM_EQUAL))
    if failures:
        print("%d failure(s)" % len(failures))
        return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
