"""orvel-server streaming the synthetic streaming Parakeet model, as a black
box over pipes: plain mode's ready, update and final lines, and the framed
--serve mode's streams (begin with and without a window record, feed,
finalize, cancel, offline)."""
import os
import shutil
import struct
import subprocess
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "support"))
from server_client import BUILD, SERVER, check, failures, frame, parse, speech_like  # noqa: E402

MAKE_FIXTURE = os.path.join(BUILD, "orvel-make-stream-fixture")


def audio(seconds, seed=3):
    return speech_like(int(seconds * 16000), seed)


def committed_grows(objs, what):
    prev = ""
    for o in objs:
        if "committed" in o:
            check(o["committed"].startswith(prev), "%s: committed text only grows (%r then %r)" % (what, prev, o["committed"]))
            prev = o["committed"]
    return prev


def plain(model, pcm):
    p = subprocess.run([SERVER, model], input=pcm.tobytes(), stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=300)
    check(p.returncode == 0, "plain: exit %d, stderr %r" % (p.returncode, p.stderr))
    objs = parse(p.stdout)
    check(objs[:1] == [{"ready": True}], "plain: ready line first")
    check("final" in objs[-1] and len(objs[-1]) == 1, "plain: final line last")
    updates = objs[1:-1]
    check(len(updates) >= 1, "plain: update lines while the audio arrives")
    check(all(set(o) == {"committed", "tentative"} for o in updates), "plain: update lines hold committed and tentative")
    last = committed_grows(updates, "plain")
    check(objs[-1]["final"].startswith(last), "plain: the final text extends what was committed")
    return objs[-1]["final"]


def serve(model, pcm):
    half = len(pcm) // 2
    msgs = b"".join([
        frame(1, 7),                                           # begin, server defaults
        frame(2, 7, pcm[:half].tobytes()),
        frame(2, 7, pcm[half:].tobytes()),
        frame(3, 7),                                           # finalize
        frame(1, 8, struct.pack("<ii", 80, 80)),               # begin with chunk/right
        frame(2, 8, pcm[:16000].tobytes()),
        frame(4, 8),                                           # cancel
        frame(2, 9, pcm[:3200].tobytes()),                     # feed without a stream: ignored
        frame(1, 10, struct.pack("<ii", 100, 160)),            # chunk not a frame multiple
        frame(5, 11, pcm[:8000].tobytes()),                    # offline
        frame(9, 12),                                          # unknown type
        frame(2, 13, b"\x00\x00"),                             # truncated: header claims 2 bytes, input ends
    ])
    msgs = msgs[:-2] + struct.pack("<III", 2, 13, 1 << 30)  # claims 1 GiB, then end of input
    p = subprocess.run([SERVER, model, "--serve"], input=msgs, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       timeout=300)
    check(p.returncode == 0, "serve: exit %d, stderr %r" % (p.returncode, p.stderr))
    objs = parse(p.stdout)
    check(objs[:1] == [{"ready": True}], "serve: ready line first")
    by_sid = {}
    for o in objs[1:]:
        by_sid.setdefault(o.get("sid"), []).append(o)
    s7 = by_sid.get(7, [])
    check(len(s7) >= 2 and "final" in s7[-1], "serve: stream 7 ends with its final line")
    check(all("committed" in o for o in s7[:-1]), "serve: stream 7 has only update lines before its final")
    committed_grows(s7, "serve")
    s8 = by_sid.get(8, [])
    check(s8[-1:] == [{"sid": 8, "cancelled": True}], "serve: cancel answers cancelled")
    check(9 not in by_sid, "serve: a feed without a stream says nothing")
    check(by_sid.get(10) == [{"sid": 10, "error": "invalid argument"}], "serve: a bad chunk length is an error line")
    off = by_sid.get(11, [])
    check(len(off) == 1 and "offline" in off[0], "serve: offline answers one offline line: %r" % off)
    check(by_sid.get(12) == [{"sid": 12, "error": "invalid argument"}], "serve: an unknown type is an error line")
    check(13 not in by_sid, "serve: a truncated payload is never dispatched")
    return s7[-1]["final"]


def interleaved(model, pcm, other):
    """Two ids fed in turn: the other id's feeds and finalize are refused, and
    the open stream's final holds its own audio alone."""
    half = len(pcm) // 2
    msgs = b"".join([
        frame(1, 1),
        frame(2, 1, pcm[:half].tobytes()),
        frame(2, 2, other.tobytes()),
        frame(2, 1, pcm[half:].tobytes()),
        frame(3, 2),
        frame(3, 1),
    ])
    p = subprocess.run([SERVER, model, "--serve"], input=msgs, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       timeout=300)
    check(p.returncode == 0, "interleaved: exit %d, stderr %r" % (p.returncode, p.stderr))
    objs = parse(p.stdout)
    s2 = [o for o in objs if o.get("sid") == 2]
    check(s2 == [{"sid": 2, "error": "stream 2 is not open"}] * 2,
          "interleaved: the other id's feed and finalize are error lines: %r" % s2)
    s1 = [o for o in objs if o.get("sid") == 1]
    check(len(s1) >= 1 and "final" in s1[-1], "interleaved: stream 1 ends with its final line")
    return s1[-1]["final"] if s1 else None


def shorter_than_a_hop(model):
    """A stream of fewer samples than one hop ends with an empty final text in
    both modes, as a stream of none does."""
    for n in (0, 1, 100, 159):
        pcm = speech_like(n, 3)
        p = subprocess.run([SERVER, model], input=pcm.tobytes(), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           timeout=60)
        check(p.returncode == 0, "plain, %d samples: exit %d, stderr %r" % (n, p.returncode, p.stderr))
        check(parse(p.stdout)[-1:] == [{"final": ""}], "plain, %d samples: an empty final line" % n)
        msgs = frame(1, 4) + (frame(2, 4, pcm.tobytes()) if n else b"") + frame(3, 4)
        p = subprocess.run([SERVER, model, "--serve"], input=msgs, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           timeout=60)
        check(p.returncode == 0, "serve, %d samples: exit %d" % (n, p.returncode))
        check(parse(p.stdout)[1:] == [{"sid": 4, "final": ""}], "serve, %d samples: one empty final line: %r" %
              (n, p.stdout))


def main():
    base = os.environ.get("ORVEL_TEST_TMP")
    if base:
        os.makedirs(base, exist_ok=True)
    tmp = tempfile.mkdtemp(dir=base)
    model = os.path.join(tmp, "stream.gguf")
    subprocess.run([MAKE_FIXTURE, model], check=True, timeout=60)
    pcm = audio(2.5)
    a = plain(model, pcm)
    b = serve(model, pcm)
    check(a == b, "the same audio gives the same final text in both modes (%r, %r)" % (a, b))
    check(a != "", "the fixture's stream decodes some text")
    c = interleaved(model, pcm, audio(1.5, seed=11))
    check(c == a, "interleaved: stream 1's final is its own audio's text (%r, alone %r)" % (c, a))
    shorter_than_a_hop(model)
    shutil.rmtree(tmp, ignore_errors=True)
    if failures:
        sys.exit(1)
    print("ok")


if __name__ == "__main__":
    main()
