"""The small streaming Parakeet RNN-T of the demo: vocabulary, speech
synthesis, the engine's log-mel features, the model in PyTorch and its GGUF
export. Training is in train.py; the end-to-end test reuses the synthesis
and the voice split (it needs only numpy, espeak-ng and sox, not torch)."""
import math
import random
import struct
import subprocess

import numpy as np

WORDS = ("zero one two three four five six seven eight nine "
         "go stop left right up down yes no on off start pause play next back open close call home help").split()
BLANK = len(WORDS)  # the last class
VOCAB = len(WORDS) + 1

SAMPLE_RATE = 16000
N_MELS = 80
N_FFT = 512
WIN = 400
HOP = 160

# espeak-ng voices: a dialect plus a variant. Held-out utterances use dialects,
# variants and rates that never occur in training.
TRAIN_DIALECTS = ["en-us", "en-gb", "en-gb-x-rp", "en-gb-scotland", "en-029"]
TRAIN_VARIANTS = ["", "m1", "m2", "m3", "m5", "m6", "m8", "f1", "f2", "f3", "f5", "klatt", "klatt3", "klatt4",
                  "klatt5", "klatt6", "adam", "andy", "david", "linda", "paul", "robert", "steph", "steph2", "Alicia",
                  "ed", "iven", "iven2", "iven3", "Alex", "Andrea", "anika", "aunty", "belinda", "benjamin", "boris",
                  "caleb", "Denis", "edward", "Gene", "grandma", "grandpa", "Hugo", "Jacky", "Lee", "Marco", "max",
                  "Michael", "Mike", "norbert", "pablo", "quincy", "rob", "shelby", "Storm", "travis", "victor",
                  "zac"]
TRAIN_RATES = [110, 120, 130, 140, 150, 160, 170, 180, 190, 200, 210]
# The narrower menu the first training stage of the committed model used.
NARROW_VARIANTS = ["", "m1", "m2", "m3", "m5", "m6", "f1", "f2", "f3", "f5", "klatt", "klatt3",
                   "adam", "andy", "david", "linda", "paul", "robert", "steph", "Alicia", "ed", "iven"]
NARROW_RATES = [115, 130, 145, 160, 175, 190, 205]
HELD_DIALECTS = ["en-us-nyc", "en-gb-x-gbclan", "en-gb-x-gbcwmd"]
HELD_VARIANTS = ["m4", "m7", "f4", "klatt2", "john", "annie"]
HELD_RATES = [138, 152, 168, 183]


def voice_name(dialect, variant):
    return dialect + ("+" + variant if variant else "")


def random_words(rng, lo=1, hi=8):
    return [rng.choice(WORDS) for _ in range(rng.randint(lo, hi))]


def synth(words, voice, rate, pitch=50, amplitude=100, gap=0):
    """Speaks the words with espeak-ng; returns 16 kHz mono float32."""
    wav = subprocess.run(["espeak-ng", "-v", voice, "-s", str(rate), "-p", str(pitch), "-a", str(amplitude),
                          "-g", str(gap), "--stdout", " ".join(words)],
                         check=True, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout
    raw = subprocess.run(["sox", "-t", "wav", "-", "-r", str(SAMPLE_RATE), "-c", "1", "-b", "32", "-e", "floating-point",
                          "-t", "raw", "--endian", "little", "-"],
                         input=wav, check=True, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout
    return np.frombuffer(raw, dtype="<f4").copy()


def roughen(x, rng):
    """Light noise and a little silence around the speech, as a microphone
    would add; the SNR stays between 20 and 40 dB."""
    lead = np.zeros(rng.randint(0, 4000), np.float32)
    tail = np.zeros(rng.randint(0, 4000), np.float32)
    y = np.concatenate([lead, x, tail])
    p = float(np.mean(x * x)) + 1e-9
    snr = rng.uniform(20.0, 40.0)
    nrng = np.random.default_rng(rng.randint(0, 2 ** 31))
    y = y + nrng.standard_normal(y.size).astype(np.float32) * math.sqrt(p / 10 ** (snr / 10))
    return (y * rng.uniform(0.5, 1.5)).astype(np.float32)


def held_out_utterance(rng):
    voice = voice_name(rng.choice(HELD_DIALECTS), rng.choice(HELD_VARIANTS))
    return dict(words=random_words(rng, 2, 7), voice=voice, rate=rng.choice(HELD_RATES), pitch=rng.randint(30, 70),
                amplitude=rng.randint(80, 140), gap=rng.randint(0, 4))


# ---------------------------------------------------------------- features

class Mel:
    """The engine's front-end for this model: pre-emphasis 0.97, centred
    512-point STFT of 400-sample symmetric Hann frames with zero padding,
    power, slaney mel bands 0-8 kHz, ln(x + 2^-24), no normalisation, and
    the frame past the last full hop set to 0."""

    def __init__(self):
        import torch
        import torchaudio
        self.torch = torch
        self.fb = torchaudio.functional.melscale_fbanks(N_FFT // 2 + 1, 0.0, 8000.0, N_MELS, SAMPLE_RATE,
                                                        norm="slaney", mel_scale="slaney").T.contiguous()
        self.win = torch.hann_window(WIN, periodic=False)

    def __call__(self, pcm):
        torch = self.torch
        x = torch.from_numpy(np.asarray(pcm, np.float32))
        y = torch.cat([x[:1], x[1:] - 0.97 * x[:-1]])
        spec = torch.stft(y, N_FFT, HOP, win_length=WIN, window=self.win, center=True, pad_mode="constant",
                          return_complex=True)
        lm = torch.log(self.fb @ (spec.abs() ** 2) + 2.0 ** -24)  # [n_mels, F], F = n / hop + 1
        lm[:, x.numel() // HOP:] = 0.0
        return lm


# ---------------------------------------------------------------- model

def build_model(cfg):
    import torch
    import torch.nn as nn
    import torch.nn.functional as F

    d, H, C = cfg["d_model"], cfg["n_heads"], cfg["channels"]
    K = cfg["kernel"]

    def sinusoid(dist, dm):
        k = torch.arange(dm // 2, dtype=torch.float32, device=dist.device)
        ang = dist[:, None] * torch.exp(k * (-2.0 * math.log(10000.0) / dm))[None]
        pe = torch.zeros(dist.numel(), dm, device=dist.device)
        pe[:, 0::2] = torch.sin(ang)
        pe[:, 1::2] = torch.cos(ang)
        return pe

    class FF(nn.Module):
        def __init__(s):
            super().__init__()
            s.norm = nn.LayerNorm(d)
            s.linear1 = nn.Linear(d, cfg["d_ff"])
            s.linear2 = nn.Linear(cfg["d_ff"], d)
            s.drop = nn.Dropout(cfg["dropout"])

        def forward(s, x):
            return x + 0.5 * s.drop(s.linear2(s.drop(F.silu(s.linear1(s.norm(x))))))

    class Block(nn.Module):
        def __init__(s):
            super().__init__()
            s.ff1, s.ff2 = FF(), FF()
            s.norm_attn = nn.LayerNorm(d)
            s.linear_q, s.linear_k, s.linear_v, s.linear_out = (nn.Linear(d, d) for _ in range(4))
            s.linear_pos = nn.Linear(d, d, bias=False)
            s.pos_bias_u = nn.Parameter(torch.zeros(H, d // H))
            s.pos_bias_v = nn.Parameter(torch.zeros(H, d // H))
            nn.init.xavier_uniform_(s.pos_bias_u)
            nn.init.xavier_uniform_(s.pos_bias_v)
            s.norm_conv = nn.LayerNorm(d)
            s.pointwise1 = nn.Conv1d(d, 2 * d, 1)
            s.depthwise = nn.Conv1d(d, d, K, groups=d)
            s.conv_ln = nn.LayerNorm(d)  # the "bn" pair of a layer_norm model
            s.pointwise2 = nn.Conv1d(d, d, 1)
            s.norm_out = nn.LayerNorm(d)
            s.drop = nn.Dropout(cfg["dropout"])

        def attn(s, x, pos, mask):
            B, T, _ = x.shape
            dh = d // H
            h = s.norm_attn(x)
            q = s.linear_q(h).view(B, T, H, dh)
            k = s.linear_k(h).view(B, T, H, dh).transpose(1, 2)
            v = s.linear_v(h).view(B, T, H, dh).transpose(1, 2)
            p = s.linear_pos(pos).view(-1, H, dh).transpose(0, 1)  # [H, 2T-1, dh], row r = distance T-1-r
            ac = torch.matmul((q + s.pos_bias_u).transpose(1, 2), k.transpose(2, 3))
            bd = torch.matmul((q + s.pos_bias_v).transpose(1, 2), p.transpose(1, 2)[None])  # [B, H, T, 2T-1]
            i = torch.arange(T, device=x.device)
            idx = (T - 1 - i[:, None] + i[None, :]).expand(B, H, T, T)
            bd = torch.gather(bd, 3, idx)
            sc = (ac + bd) / math.sqrt(dh) + mask[:, None]
            a = torch.softmax(sc, dim=-1)
            a = torch.nan_to_num(a)  # rows with no visible key (padding)
            o = torch.matmul(s.drop(a), v).transpose(1, 2).reshape(B, T, d)
            return x + s.drop(s.linear_out(o))

        def conv(s, x, valid):
            h = s.norm_conv(x) * valid[..., None]
            h = F.glu(s.pointwise1(h.transpose(1, 2)), dim=1)
            h = s.depthwise(F.pad(h, (K - 1, 0)))  # causal: only the past
            h = F.silu(s.conv_ln(h.transpose(1, 2)))
            return x + s.drop(s.pointwise2(h.transpose(1, 2)).transpose(1, 2))

        def forward(s, x, pos, mask, valid):
            x = s.ff1(x)
            x = s.attn(x, pos, mask)
            x = s.conv(x, valid)
            x = s.ff2(x)
            return s.norm_out(x)

    def stage_len(n):
        return (n - 1) // 2 + 1

    class Encoder(nn.Module):
        def __init__(s):
            super().__init__()
            s.conv0 = nn.Conv2d(1, C, 3, 2, 1)
            s.conv2 = nn.Conv2d(C, C, 3, 2, 1, groups=C)
            s.conv3 = nn.Conv2d(C, C, 1)
            s.conv5 = nn.Conv2d(C, C, 3, 2, 1, groups=C)
            s.conv6 = nn.Conv2d(C, C, 1)
            f3 = N_MELS
            for _ in range(3):
                f3 = stage_len(f3)
            s.out = nn.Linear(C * f3, d)
            s.blocks = nn.ModuleList(Block() for _ in range(cfg["n_layers"]))

        def forward(s, mel, lens, att):
            """mel [B, n_mels, T], lens mel frames; att = None (full) or
            (L, C, R) in encoder frames. Returns [B, T', d] and T' lengths."""
            x = mel.transpose(1, 2)[:, None]  # [B, 1, T, F]

            def cut(x, n):  # frames past each item's end hold zeros, as past an utterance's end
                t = torch.arange(x.shape[2], device=x.device)
                return x * (t[None, :] < n[:, None]).to(x.dtype)[:, None, :, None]

            n = lens
            x = cut(x, n)
            x = F.relu(s.conv0(x))
            n = stage_len(n)
            x = cut(x, n)
            x = F.relu(s.conv3(s.conv2(x)))
            n = stage_len(n)
            x = cut(x, n)
            x = F.relu(s.conv6(s.conv5(x)))
            n = stage_len(n)
            x = cut(x, n)
            B, _, T, Fq = x.shape
            x = s.out(x.transpose(1, 2).reshape(B, T, C * Fq))
            t = torch.arange(T, device=x.device)
            valid = (t[None, :] < n[:, None]).to(x.dtype)
            allowed = valid[:, None, :].bool().expand(B, T, T)
            if att is not None:
                L, Cc, R = att
                g = (t // Cc) * Cc
                lo = g - L
                hi = g + Cc - 1 + R
                win = (t[None, :] >= lo[:, None]) & (t[None, :] <= hi[:, None])
                allowed = allowed & win[None]
            mask = torch.zeros(B, T, T, device=x.device).masked_fill(~allowed, float("-inf"))
            pos = sinusoid(torch.arange(T - 1, -T, -1, dtype=torch.float32, device=x.device), d)
            for b in s.blocks:
                x = b(x, pos, mask, valid)
            return x, n

    class Predictor(nn.Module):
        def __init__(s):
            super().__init__()
            s.embed = nn.Embedding(VOCAB, cfg["pred_hidden"])
            s.lstm = nn.LSTM(cfg["pred_hidden"], cfg["pred_hidden"], num_layers=cfg["pred_layers"], batch_first=True)

        def forward(s, y):
            """y [B, U] -> [B, U+1, H]: the first step sees a zero input."""
            e = s.embed(y)
            e = torch.cat([torch.zeros_like(e[:, :1]), e], dim=1)
            return s.lstm(e)[0]

    class Joint(nn.Module):
        def __init__(s):
            super().__init__()
            s.enc = nn.Linear(d, cfg["joint_hidden"])
            s.pred = nn.Linear(cfg["pred_hidden"], cfg["joint_hidden"])
            s.out = nn.Linear(cfg["joint_hidden"], VOCAB)

        def forward(s, e, p):
            return s.out(F.relu(s.enc(e)[:, :, None] + s.pred(p)[:, None]))

    class Model(nn.Module):
        def __init__(s):
            super().__init__()
            s.encoder, s.predictor, s.joint = Encoder(), Predictor(), Joint()

        @torch.no_grad()
        def greedy(s, enc, max_symbols=10):
            """One utterance [T, d] -> word ids, as the engine decodes."""
            pr = s.predictor
            state = None
            out, new_state = pr.lstm(torch.zeros(1, 1, cfg["pred_hidden"]), state)
            ids = []
            for t in range(enc.shape[0]):
                for _ in range(max_symbols):
                    z = s.joint(enc[None, t:t + 1], out)[0, 0, 0]
                    k = int(torch.argmax(z))
                    if k == BLANK:
                        break
                    ids.append(k)
                    state = new_state
                    out, new_state = pr.lstm(pr.embed.weight[k].view(1, 1, -1), state)
            return ids

    return Model()


# ---------------------------------------------------------------- export

GGUF_U32, GGUF_I32, GGUF_F32, GGUF_BOOL, GGUF_STR, GGUF_ARR = 4, 5, 6, 7, 8, 9
GGML_F32, GGML_F16 = 0, 1


def _s(v):
    b = v.encode()
    return struct.pack("<Q", len(b)) + b


def _kv(key, typ, val):
    out = _s(key) + struct.pack("<I", typ)
    if typ == GGUF_U32:
        return out + struct.pack("<I", val)
    if typ == GGUF_I32:
        return out + struct.pack("<i", val)
    if typ == GGUF_F32:
        return out + struct.pack("<f", val)
    if typ == GGUF_BOOL:
        return out + struct.pack("<B", 1 if val else 0)
    if typ == GGUF_STR:
        return out + _s(val)
    et, items = val
    out += struct.pack("<IQ", et, len(items))
    if et == GGUF_STR:
        return out + b"".join(_s(x) for x in items)
    return out + b"".join(struct.pack("<i", x) for x in items)


def write_gguf(path, kvs, tensors, align=32):
    """kvs: (key, type, value); tensors: (name, numpy array, ggml type). The
    ggml shape is the numpy shape reversed."""
    head = b"GGUF" + struct.pack("<IQQ", 3, len(tensors), len(kvs) + 1)
    head += _kv("general.alignment", GGUF_U32, align)
    for k in kvs:
        head += _kv(*k)
    blobs, off = [], 0
    for name, a, typ in tensors:
        a = np.ascontiguousarray(a, dtype=np.float16 if typ == GGML_F16 else np.float32)
        ne = list(reversed(a.shape))
        head += _s(name) + struct.pack("<I", len(ne)) + b"".join(struct.pack("<Q", n) for n in ne)
        head += struct.pack("<IQ", typ, off)
        b = a.tobytes()
        blobs.append(b)
        off += len(b)
        off += (-off) % align
    head += b"\0" * ((-len(head)) % align)
    with open(path, "wb") as f:
        f.write(head)
        for b in blobs:
            f.write(b)
            f.write(b"\0" * ((-len(b)) % align))


def export(model, cfg, path, f16=True):
    import torch
    enc, pr, jt = model.encoder, model.predictor, model.joint
    M = GGML_F16 if f16 else GGML_F32
    A = GGML_F32
    T = []

    def add(name, t, typ):
        T.append((name, t.detach().float().cpu().numpy(), typ))

    p = "enc.pre_encode."
    for i, c, typ in ((0, enc.conv0, M), (2, enc.conv2, M), (3, enc.conv3, M), (5, enc.conv5, M), (6, enc.conv6, M)):
        add(p + f"conv.{i}.weight", c.weight, typ)
        add(p + f"conv.{i}.bias", c.bias, A)
    add(p + "out.weight", enc.out.weight, M)
    add(p + "out.bias", enc.out.bias, A)
    for i, b in enumerate(enc.blocks):
        q = f"enc.blocks.{i}."
        for n, ln in (("norm_ff1", b.ff1.norm), ("norm_attn", b.norm_attn), ("norm_conv", b.norm_conv),
                      ("norm_ff2", b.ff2.norm), ("norm_out", b.norm_out), ("conv.bn", b.conv_ln)):
            add(q + n + ".weight", ln.weight, A)
            add(q + n + ".bias", ln.bias, A)
        for n, ff in (("ff1", b.ff1), ("ff2", b.ff2)):
            for m in ("linear1", "linear2"):
                add(q + f"{n}.{m}.weight", getattr(ff, m).weight, M)
                add(q + f"{n}.{m}.bias", getattr(ff, m).bias, A)
        for n in ("linear_q", "linear_k", "linear_v", "linear_out"):
            add(q + f"attn.{n}.weight", getattr(b, n).weight, M)
            add(q + f"attn.{n}.bias", getattr(b, n).bias, A)
        add(q + "attn.linear_pos.weight", b.linear_pos.weight, M)
        add(q + "attn.pos_bias_u", b.pos_bias_u, A)
        add(q + "attn.pos_bias_v", b.pos_bias_v, A)
        for n in ("pointwise1", "depthwise", "pointwise2"):
            add(q + f"conv.{n}.weight", getattr(b, n).weight, M)
            add(q + f"conv.{n}.bias", getattr(b, n).bias, A)
    add("pred.embed.weight", pr.embed.weight, M)
    for l in range(cfg["pred_layers"]):
        add(f"pred.lstm.{l}.Wx", getattr(pr.lstm, f"weight_ih_l{l}"), M)
        add(f"pred.lstm.{l}.Wh", getattr(pr.lstm, f"weight_hh_l{l}"), M)
        add(f"pred.lstm.{l}.bias", getattr(pr.lstm, f"bias_ih_l{l}") + getattr(pr.lstm, f"bias_hh_l{l}"), A)
    for n in ("enc", "pred", "out"):
        add(f"joint.{n}.weight", getattr(jt, n).weight, M)
        add(f"joint.{n}.bias", getattr(jt, n).bias, A)

    e = "stt.parakeet.encoder."
    I32A = lambda v: (GGUF_I32, v)
    kvs = [
        ("general.architecture", GGUF_STR, "parakeet"),
        ("general.name", GGUF_STR, "orvel demo words"),
        ("stt.variant", GGUF_STR, "rnnt-demo-words"),
        (e + "n_layers", GGUF_U32, cfg["n_layers"]),
        (e + "d_model", GGUF_U32, cfg["d_model"]),
        (e + "n_heads", GGUF_U32, cfg["n_heads"]),
        (e + "d_ff", GGUF_U32, cfg["d_ff"]),
        (e + "conv_kernel", GGUF_U32, cfg["kernel"]),
        (e + "subsampling_factor", GGUF_U32, 8),
        (e + "subsampling_channels", GGUF_U32, cfg["channels"]),
        (e + "pos_emb_max_len", GGUF_U32, 5000),
        (e + "use_bias", GGUF_BOOL, True),
        (e + "xscaling", GGUF_BOOL, False),
        (e + "att_context_left", GGUF_I32, -1),
        (e + "att_context_right", GGUF_I32, -1),
        (e + "att_chunk_left_choices", GGUF_ARR, I32A(cfg["menu_left"])),
        (e + "att_chunk_chunk_choices", GGUF_ARR, I32A(cfg["menu_chunk"])),
        (e + "att_chunk_right_choices", GGUF_ARR, I32A(cfg["menu_right"])),
        (e + "att_context_style", GGUF_STR, "chunked_limited_with_rc"),
        (e + "conv_context_left", GGUF_I32, cfg["kernel"] - 1),
        (e + "conv_context_right", GGUF_I32, 0),
        (e + "conv_norm_type", GGUF_STR, "layer_norm"),
        ("stt.parakeet.head_kind", GGUF_STR, "rnnt"),
        ("stt.parakeet.predictor.hidden", GGUF_U32, cfg["pred_hidden"]),
        ("stt.parakeet.predictor.n_layers", GGUF_U32, cfg["pred_layers"]),
        ("stt.parakeet.predictor.vocab", GGUF_U32, VOCAB),
        ("stt.parakeet.joint.hidden", GGUF_U32, cfg["joint_hidden"]),
        ("stt.parakeet.joint.num_extra_outputs", GGUF_U32, 0),
        ("stt.parakeet.joint.activation", GGUF_STR, "relu"),
        ("stt.frontend.type", GGUF_STR, "mel"),
        ("stt.frontend.num_mels", GGUF_U32, N_MELS),
        ("stt.frontend.sample_rate", GGUF_U32, SAMPLE_RATE),
        ("stt.frontend.n_fft", GGUF_U32, N_FFT),
        ("stt.frontend.win_length", GGUF_U32, WIN),
        ("stt.frontend.hop_length", GGUF_U32, HOP),
        ("stt.frontend.window", GGUF_STR, "hann"),
        ("stt.frontend.normalize", GGUF_STR, "none"),
        ("stt.frontend.dither", GGUF_F32, 0.0),
        ("stt.frontend.pre_emphasis", GGUF_F32, 0.97),
        ("stt.frontend.f_min", GGUF_F32, 0.0),
        ("stt.frontend.f_max", GGUF_F32, 8000.0),
        ("general.languages", GGUF_ARR, (GGUF_STR, ["en"])),
        ("tokenizer.ggml.model", GGUF_STR, "unigram"),
        ("tokenizer.ggml.tokens", GGUF_ARR, (GGUF_STR, ["\u2581" + w for w in WORDS] + ["<blank>"])),
    ]
    write_gguf(path, kvs, T)


# ---------------------------------------------------------------- import

def read_gguf(path):
    """The key/value pairs and tensors (numpy, numpy shape = ggml shape
    reversed) of a file written by write_gguf; only the types it writes."""
    buf = open(path, "rb").read()
    at = 0

    def take(fmt):
        nonlocal at
        v = struct.unpack_from("<" + fmt, buf, at)
        at += struct.calcsize("<" + fmt)
        return v[0] if len(v) == 1 else v

    def string():
        nonlocal at
        n = take("Q")
        at += n
        return buf[at - n:at].decode()

    scalar = {GGUF_U32: "I", GGUF_I32: "i", GGUF_F32: "f", GGUF_BOOL: "B"}

    def value(typ):
        if typ == GGUF_STR:
            return string()
        if typ == GGUF_ARR:
            et, n = take("I"), take("Q")
            return [value(et) for _ in range(n)]
        return take(scalar[typ])

    if buf[:4] != b"GGUF":
        raise ValueError(path + ": not a GGUF file")
    at = 4
    _, n_tensors, n_kv = take("I"), take("Q"), take("Q")
    kv = {}
    for _ in range(n_kv):
        key = string()
        kv[key] = value(take("I"))
    infos = []
    for _ in range(n_tensors):
        name = string()
        ne = [take("Q") for _ in range(take("I"))]
        infos.append((name, ne, take("I"), take("Q")))
    align = kv.get("general.alignment", 32)
    base = at + (-at) % align
    tensors = {}
    for name, ne, typ, off in infos:
        dt = np.float16 if typ == GGML_F16 else np.float32
        n = int(np.prod(ne))
        tensors[name] = np.frombuffer(buf, dt, n, base + off).astype(np.float32).reshape(list(reversed(ne)))
    return kv, tensors


def load_gguf(path):
    """The PyTorch model holding a demo GGUF's weights (as rounded in the
    file), so a check can run it beside the engine on the same numbers."""
    import torch
    kv, t = read_gguf(path)
    e = "stt.parakeet.encoder."
    cfg = dict(d_model=kv[e + "d_model"], n_heads=kv[e + "n_heads"], d_ff=kv[e + "d_ff"], n_layers=kv[e + "n_layers"],
               kernel=kv[e + "conv_kernel"], channels=kv[e + "subsampling_channels"],
               pred_hidden=kv["stt.parakeet.predictor.hidden"], pred_layers=kv["stt.parakeet.predictor.n_layers"],
               joint_hidden=kv["stt.parakeet.joint.hidden"], dropout=0.0,
               menu_left=kv[e + "att_chunk_left_choices"], menu_chunk=kv[e + "att_chunk_chunk_choices"],
               menu_right=kv[e + "att_chunk_right_choices"])
    model = build_model(cfg)
    enc, pr, jt = model.encoder, model.predictor, model.joint
    pairs = []  # (parameter, tensor name)
    p = "enc.pre_encode."
    for i, c in ((0, enc.conv0), (2, enc.conv2), (3, enc.conv3), (5, enc.conv5), (6, enc.conv6)):
        pairs += [(c.weight, p + f"conv.{i}.weight"), (c.bias, p + f"conv.{i}.bias")]
    pairs += [(enc.out.weight, p + "out.weight"), (enc.out.bias, p + "out.bias")]
    for i, b in enumerate(enc.blocks):
        q = f"enc.blocks.{i}."
        for n, ln in (("norm_ff1", b.ff1.norm), ("norm_attn", b.norm_attn), ("norm_conv", b.norm_conv),
                      ("norm_ff2", b.ff2.norm), ("norm_out", b.norm_out), ("conv.bn", b.conv_ln)):
            pairs += [(ln.weight, q + n + ".weight"), (ln.bias, q + n + ".bias")]
        for n, ff in (("ff1", b.ff1), ("ff2", b.ff2)):
            for m in ("linear1", "linear2"):
                pairs += [(getattr(ff, m).weight, q + f"{n}.{m}.weight"), (getattr(ff, m).bias, q + f"{n}.{m}.bias")]
        for n in ("linear_q", "linear_k", "linear_v", "linear_out"):
            pairs += [(getattr(b, n).weight, q + f"attn.{n}.weight"), (getattr(b, n).bias, q + f"attn.{n}.bias")]
        pairs += [(b.linear_pos.weight, q + "attn.linear_pos.weight"), (b.pos_bias_u, q + "attn.pos_bias_u"),
                  (b.pos_bias_v, q + "attn.pos_bias_v")]
        for n in ("pointwise1", "depthwise", "pointwise2"):
            c = getattr(b, n)
            pairs += [(c.weight, q + f"conv.{n}.weight"), (c.bias, q + f"conv.{n}.bias")]
    pairs.append((pr.embed.weight, "pred.embed.weight"))
    for l in range(cfg["pred_layers"]):
        pairs += [(getattr(pr.lstm, f"weight_ih_l{l}"), f"pred.lstm.{l}.Wx"),
                  (getattr(pr.lstm, f"weight_hh_l{l}"), f"pred.lstm.{l}.Wh"),
                  (getattr(pr.lstm, f"bias_ih_l{l}"), f"pred.lstm.{l}.bias")]
    for n in ("enc", "pred", "out"):
        pairs += [(getattr(jt, n).weight, f"joint.{n}.weight"), (getattr(jt, n).bias, f"joint.{n}.bias")]
    with torch.no_grad():
        for param, name in pairs:
            v = torch.from_numpy(t[name].copy())
            if v.shape != param.shape:
                raise ValueError(f"{path}: {name} is {tuple(v.shape)}, expected {tuple(param.shape)}")
            param.copy_(v)
        for l in range(cfg["pred_layers"]):  # the file holds the two biases summed
            getattr(pr.lstm, f"bias_hh_l{l}").zero_()
    model.eval()
    return model
