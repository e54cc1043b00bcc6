"""Speaks a random sequence of the demo vocabulary's words with espeak-ng,
streams it through orvel-server at real-time pace, and shows the text as it
grows (committed, then [tentative]) and the final text beside what was said.

    demo_stream.py SERVER MODEL [seed]"""
import json
import random
import subprocess
import sys
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tools" / "train_demo"))
import demo_model as dm  # noqa: E402

SLICE = 1600  # 100 ms of 16 kHz audio per write


def main():
    server, model = sys.argv[1], sys.argv[2]
    seed = int(sys.argv[3]) if len(sys.argv) > 3 else random.SystemRandom().randrange(1 << 30)
    rng = random.Random(seed)
    u = dm.held_out_utterance(rng)  # a voice and rate the model never heard in training
    words = [rng.choice(dm.WORDS) for _ in range(rng.randint(6, 9))]
    pcm = dm.synth(words, u["voice"], u["rate"], u["pitch"], u["amplitude"], u["gap"]).astype("<f4")
    print(f"speaking {len(words)} words ({pcm.size / dm.SAMPLE_RATE:.1f} s, espeak-ng voice {u['voice']}, "
          f"rate {u['rate']}), streamed at real-time pace:")
    p = subprocess.Popen([server, model], stdin=subprocess.PIPE, stdout=subprocess.PIPE, bufsize=0)
    start = [None]

    def feed():
        start[0] = time.monotonic()
        for k, at in enumerate(range(0, pcm.size, SLICE)):
            delay = start[0] + k * SLICE / dm.SAMPLE_RATE - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            try:
                p.stdin.write(pcm[at:at + SLICE].tobytes())
            except BrokenPipeError:
                return
        p.stdin.close()

    writer = None
    final = None
    shown = None
    for line in p.stdout:
        line = line.decode().strip()
        if not line.startswith("QK>"):
            continue
        o = json.loads(line[3:])
        if o.get("ready") and writer is None:
            writer = threading.Thread(target=feed, daemon=True)
            writer.start()
        elif "committed" in o:
            text = (o["committed"] + (" [" + o["tentative"].strip() + "]" if o["tentative"].strip() else "")).strip()
            if text and text != shown:
                t = time.monotonic() - start[0] if start[0] else 0.0
                print(f"  {t:5.1f} s  {text}")
                shown = text
        elif "final" in o:
            final = o["final"]
    p.wait()
    if writer is not None:
        writer.join()
    said = " ".join(words)
    print(f"said:  {said}")
    print(f"heard: {final if final is not None else '(no final text: the server failed)'}")
    if final is None or p.returncode != 0:
        return 1
    print("match" if final == said else "differs from what was said")
    return 0


if __name__ == "__main__":
    sys.exit(main())
