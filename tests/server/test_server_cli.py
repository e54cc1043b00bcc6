"""orvel-server as a black box over pipes: the argument count, and the models
it refuses before any stream begins."""
import os
import shutil
import struct
import subprocess
import sys
import tempfile

SERVER = os.path.join(os.environ["ORVEL_BUILD_DIR"], "orvel-server")


def run(args, stdin=b""):
    p = subprocess.run([SERVER] + args, input=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
    return p.returncode, p.stdout.decode(), p.stderr.decode()


def gguf_with_architecture(path, arch):
    """A GGUF file (version 3) holding only general.architecture."""
    key = b"general.architecture"
    value = arch.encode()
    with open(path, "wb") as f:
        f.write(b"GGUF" + struct.pack("<IQQ", 3, 0, 1))
        f.write(struct.pack("<Q", len(key)) + key + struct.pack("<I", 8))
        f.write(struct.pack("<Q", len(value)) + value)


def main():
    base = os.environ.get("ORVEL_TEST_TMP")
    if base:
        os.makedirs(base, exist_ok=True)
    tmp = tempfile.mkdtemp(dir=base)
    missing = os.path.join(tmp, "missing.gguf")
    garbage = os.path.join(tmp, "garbage.gguf")
    with open(garbage, "wb") as f:
        f.write(b"GGUF" + b"\xff" * 60)
    unknown = os.path.join(tmp, "unknown.gguf")
    gguf_with_architecture(unknown, "not_a_family")
    usage = "usage: %s model.gguf [chunk_ms=160] [right_ms=160] | --serve\n" % SERVER

    cases = [
        # what, arguments, exit code, standard error
        ("no arguments", [], 2, usage),
        ("four arguments", [missing, "1", "2", "3"], 2, usage),
        ("missing model, plain mode", [missing], 1, "error: orvel_open: file not found\n"),
        ("missing model, server mode", [missing, "--serve"], 1, "error: orvel_open: file not found\n"),
        # "--serve" followed by more is plain mode: still only the model is at fault.
        ("--serve with a chunk length", [missing, "--serve", "200"], 1, "error: orvel_open: file not found\n"),
        ("a file that is no model", [garbage, "--serve"], 1, "error: orvel_open: gguf load error\n"),
        ("an architecture no family serves", [unknown], 1, "error: orvel_open: unsupported architecture\n"),
    ]
    failures = 0
    for what, args, code, err in cases:
        got_code, out, got_err = run(args, stdin=struct.pack("<III", 4, 1, 0))
        # ggml may say more about a broken file first; our line ends the output.
        if got_code != code or not got_err.endswith(err) or (err == usage and got_err != usage) or out != "":
            failures += 1
            print("FAIL %s: exit %d, stdout %r, stderr %r" % (what, got_code, out, got_err))
    shutil.rmtree(tmp, ignore_errors=True)
    if failures:
        sys.exit(1)
    print("ok: %d cases" % len(cases))


if __name__ == "__main__":
    main()
