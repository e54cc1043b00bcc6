"""orvel-server streaming a Moonshine Streaming model, as a black box over
pipes: plain mode's ready, update and final lines, and the framed --serve
mode's streams (begin, feeds, finalize, cancel, offline, a stream refused
past the audio the model holds). The model's decoder
walks a chain of tokens and ends with eos after about three tokens per second
of audio, so every hypothesis is a prefix of the final text and the offline
run ends without truncation."""
import math
import os
import shutil
import struct
import subprocess
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "support"))
from server_client import BUILD, SERVER, check, failures, frame, parse, speech_like  # noqa: E402

MAKE_FIXTURE = os.path.join(BUILD, "orvel-make-mss-stream-fixture")
audio = speech_like


def check_updates(updates, final, what):
    """Update lines of one stream: the committed text only grows, committed
    plus tentative is the hypothesis (a prefix of the final text here), and
    something is committed before the end."""
    check(len(updates) >= 3, "%s: update lines while the audio arrives (%d)" % (what, len(updates)))
    prev = ""
    for o in updates:
        check(set(o) - {"sid"} == {"committed", "tentative"}, "%s: an update holds committed and tentative: %r" % (what, o))
        c, t = o.get("committed", ""), o.get("tentative", "")
        check(c.startswith(prev), "%s: committed text only grows (%r then %r)" % (what, prev, c))
        check(final.startswith(c + t), "%s: hypothesis %r is a prefix of the final %r" % (what, c + t, final))
        prev = c
    check(prev != "", "%s: text is committed before the stream ends" % what)


def plain(model, pcm):
    p = subprocess.run([SERVER, model], input=pcm.tobytes(), stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=300)
    check(p.returncode == 0, "plain: exit %d, stderr %r" % (p.returncode, p.stderr))
    objs = parse(p.stdout)
    check(objs[:1] == [{"ready": True}], "plain: ready line first")
    check(len(objs) >= 2 and list(objs[-1]) == ["final"], "plain: final line last")
    final = objs[-1].get("final", "")
    check_updates(objs[1:-1], final, "plain")
    return final


def serve(model, a, b, long):
    half = 4321  # feeds that end inside an encoder frame
    msgs = b"".join([
        frame(3, 5),                                           # finalize with no stream: the (empty) text
        frame(1, 7),                                           # begin, no payload
        frame(2, 7, a[:37].tobytes()),
        frame(2, 7, a[37:half].tobytes()),
        frame(2, 7, a[half:].tobytes()),                       # many server slices in one feed
        frame(3, 7),                                           # finalize
        frame(2, 8, b[:3200].tobytes()),                       # feed after the stream ended: ignored
        # Chunk and right lengths mean nothing to this family: no record is attached.
        frame(1, 9, struct.pack("<II", 100, 160)),
        frame(2, 9, b[:8000].tobytes()),
        frame(1, 10),                                          # begin ends stream 9 unfinished
        frame(2, 10, b.tobytes()),
        frame(3, 10),
        frame(1, 11),
        frame(2, 11, a[:16000].tobytes()),
        frame(4, 11),                                          # cancel
        frame(5, 12, a.tobytes()),                             # offline
        frame(5, 13, b.tobytes()),
        frame(5, 14, b"\x00\x00"),                             # offline, no whole sample
        frame(1, 15),
        frame(2, 15, long.tobytes()),                          # past the positions the model holds
        frame(5, 16, b.tobytes()),                             # the server goes on
    ])
    p = subprocess.run([SERVER, model, "--serve"], input=msgs, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       timeout=300)
    check(p.returncode == 0, "serve: exit %d, stderr %r" % (p.returncode, p.stderr))
    objs = parse(p.stdout)
    check(objs[:1] == [{"ready": True}], "serve: ready line first")
    by_sid = {}
    for o in objs[1:]:
        by_sid.setdefault(o.get("sid"), []).append(o)
    check(by_sid.get(5) == [{"sid": 5, "final": ""}], "serve: finalize without a stream: %r" % by_sid.get(5))
    s7 = by_sid.get(7, [])
    check(len(s7) >= 1 and "final" in s7[-1], "serve: stream 7 ends with its final line")
    final7 = s7[-1].get("final", "") if s7 else ""
    check_updates(s7[:-1], final7, "serve 7")
    check(8 not in by_sid, "serve: a feed without a stream says nothing")
    s9 = by_sid.get(9, [])
    check(all("committed" in o for o in s9), "serve: a begin with chunk lengths streams: %r" % s9)
    s10 = by_sid.get(10, [])
    check(len(s10) >= 1 and "final" in s10[-1], "serve: stream 10 ends with its final line")
    final10 = s10[-1].get("final", "") if s10 else ""
    check_updates(s10[:-1], final10, "serve 10")
    s11 = by_sid.get(11, [])
    check(s11[-1:] == [{"sid": 11, "cancelled": True}], "serve: cancel answers cancelled: %r" % s11[-1:])
    check(all("committed" in o for o in s11[:-1]), "serve: only update lines before the cancel")
    off = {}
    for sid in (12, 13, 14):
        got = by_sid.get(sid, [])
        check(len(got) == 1 and "offline" in got[0], "serve: offline %d answers one offline line: %r" % (sid, got))
        off[sid] = got[0].get("offline") if got else None
    check(off[14] == "", "serve: an offline payload without a sample gives the empty text")
    check(final7 == off[12], "serve: the final text equals the offline text (%r, %r)" % (final7, off[12]))
    check(final10 == off[13], "serve: a second stream's final equals its offline text (%r, %r)" % (final10, off[13]))
    s15 = by_sid.get(15, [])
    check(s15[-1:] == [{"sid": 15, "error": "input audio too long for model context"}],
          "serve: audio past the model's positions ends the stream with an error line: %r" % s15[-1:])
    check(len(s15) >= 2 and all("committed" in o for o in s15[:-1]), "serve: updates come before the refusal")
    check(by_sid.get(16) == [{"sid": 16, "offline": off[13]}], "serve: after the refusal: %r" % by_sid.get(16))
    return final7, final10


def main():
    base = os.environ.get("ORVEL_TEST_TMP")
    if base:
        os.makedirs(base, exist_ok=True)
    tmp = tempfile.mkdtemp(dir=base)
    subprocess.run([MAKE_FIXTURE, tmp], check=True, timeout=60)
    model = os.path.join(tmp, "m.gguf")
    # Lengths just past a whole encoder frame (320 samples): the last frame
    # exists only once the tail is padded, and it adds a token.
    a = audio(43000, 3)
    b = audio(21600, 5)
    pa = plain(model, a)
    # The model's 512 positions hold 10.24 s of audio.
    fa, fb = serve(model, a, b, audio(168000, 9))
    check(pa == fa, "the same audio gives the same final text in both modes (%r, %r)" % (pa, fa))
    # The chain's tokens "t2 t3 ...", eos at the first i >= 1 + 0.06 (C - 1)
    # for C frames.
    for what, text, n in (("a", fa, len(a)), ("b", fb, len(b))):
        frames = -(-n // 320)
        want = math.ceil(1 + 0.06 * (frames - 1))
        check(text.split() == ["t%d" % (2 + i) for i in range(want)],
              "%s: %d frames give %d tokens of the chain: %r" % (what, frames, want, text))
    shutil.rmtree(tmp, ignore_errors=True)
    if failures:
        sys.exit(1)
    print("ok")


if __name__ == "__main__":
    main()
