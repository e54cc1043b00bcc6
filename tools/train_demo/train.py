"""Trains the demo's streaming Parakeet RNN-T on speech synthesised with
espeak-ng, and exports it as GGUF.

    OMP_WAIT_POLICY=PASSIVE OPENBLAS_NUM_THREADS=1 /usr/bin/python3 tools/train_demo/train.py \
        --minutes 30 --warp 0.8 --init FIRST_STAGE.gguf --out models/orvel-demo-words.gguf

The commands that made the committed model (two stages) are in
models/orvel-demo-words.md. The corpus (features only), the checkpoints and
an export at every evaluation stay in --work; run again with the same --work
to reuse the corpus, --resume to continue training."""
import argparse
import json
import multiprocessing as mp
import os
import random
import sys
import time
from pathlib import Path

import numpy as np
import torch

sys.path.insert(0, str(Path(__file__).resolve().parent))
import demo_model as dm  # noqa: E402

CFG = dict(d_model=144, n_heads=4, d_ff=576, n_layers=3, kernel=9, channels=64, pred_hidden=128, pred_layers=1,
           joint_hidden=128, dropout=0.1, menu_left=[32, 64], menu_chunk=[1, 2, 4], menu_right=[0, 1, 2, 4])


MENU = dict(variants=dm.TRAIN_VARIANTS, rates=dm.TRAIN_RATES)  # set before the corpus workers fork


def train_item(seed):
    rng = random.Random(seed)
    words = dm.random_words(rng, 1, 9)
    voice = dm.voice_name(rng.choice(dm.TRAIN_DIALECTS), rng.choice(MENU["variants"]))
    x = dm.synth(words, voice, rng.choice(MENU["rates"]), rng.randint(20, 80), rng.randint(60, 180), rng.randint(0, 6))
    return words, dm.roughen(x, rng)


def held_item(seed):
    rng = random.Random(seed)
    u = dm.held_out_utterance(rng)
    x = dm.synth(u["words"], u["voice"], u["rate"], u["pitch"], u["amplitude"], u["gap"])
    return u["words"], x


def worker_init():
    torch.set_num_threads(1)


def make_set(path, fn, seeds, procs):
    if path.exists():
        return torch.load(path)
    mel = dm.Mel()
    feats, labels = [], []
    with mp.Pool(procs, initializer=worker_init) as pool:
        for words, x in pool.imap(fn, seeds, chunksize=16):
            feats.append(mel(x).to(torch.float16))
            labels.append([dm.WORDS.index(w) for w in words])
    data = dict(feats=feats, labels=labels)
    torch.save(data, path)
    return data


def batches(data, max_frames, rng):
    order = sorted(range(len(data["feats"])), key=lambda i: data["feats"][i].shape[1] + rng.random() * 40)
    out, cur, longest = [], [], 0
    for i in order:
        n = data["feats"][i].shape[1]
        if cur and max(longest, n) * (len(cur) + 1) > max_frames:
            out.append(cur)
            cur, longest = [], 0
        cur.append(i)
        longest = max(longest, n)
    if cur:
        out.append(cur)
    rng.shuffle(out)
    return out


def warp(f, rng):
    """Another speaker from the same recording: the mel axis stretched by up
    to 10% either way (a longer or shorter vocal tract moves every formant by
    one factor) and time by up to 12% (speaking rate); the zero frame past the
    last full hop stays zero."""
    n_mels, T = f.shape
    a = rng.uniform(0.9, 1.1)
    src = (torch.arange(n_mels, dtype=torch.float32) / a).clamp(0, n_mels - 1)
    lo = src.floor().long()
    hi = (lo + 1).clamp(max=n_mels - 1)
    w = (src - lo.float())[:, None]
    f = f[lo] * (1 - w) + f[hi] * w
    n = max(2, int(round((T - 1) * rng.uniform(0.88, 1.12))))
    g = torch.nn.functional.interpolate(f[None, :, :T - 1], size=n, mode="linear", align_corners=True)[0]
    return torch.cat([g, torch.zeros(n_mels, 1)], dim=1)


def collate(data, idx, augment, rng, warp_p=0.0):
    feats = [data["feats"][i].float() for i in idx]
    if augment and warp_p > 0:
        feats = [warp(f, rng) if rng.random() < warp_p else f for f in feats]
    T = max(f.shape[1] for f in feats)
    mel = torch.zeros(len(idx), dm.N_MELS, T)
    for b, f in enumerate(feats):
        f = f.clone()
        if augment:
            for _ in range(2):  # a few masked bands and frames
                w = rng.randint(0, 8)
                s = rng.randint(0, dm.N_MELS - w)
                f[s:s + w] = f[s:s + w].mean()
            for _ in range(2):
                w = rng.randint(0, 12)
                s = rng.randint(0, max(0, f.shape[1] - w - 1))
                f[:, s:s + w] = -16.6
        mel[b, :, :f.shape[1]] = f
    lens = torch.tensor([f.shape[1] for f in feats])
    U = max(len(data["labels"][i]) for i in idx)
    y = torch.full((len(idx), U), 0, dtype=torch.long)
    for b, i in enumerate(idx):
        y[b, :len(data["labels"][i])] = torch.tensor(data["labels"][i])
    ylens = torch.tensor([len(data["labels"][i]) for i in idx])
    return mel, lens, y, ylens


def wer_counts(ref, hyp):
    d = list(range(len(hyp) + 1))
    for i, r in enumerate(ref, 1):
        prev, d[0] = d[0], i
        for j, h in enumerate(hyp, 1):
            cur = min(d[j] + 1, d[j - 1] + 1, prev + (r != h))
            prev, d[j] = d[j], cur
    return d[len(hyp)], len(ref)


def evaluate(model, data, att):
    model.eval()
    errs = total = 0
    with torch.no_grad():
        for i in range(len(data["feats"])):
            f = data["feats"][i].float()[None]
            enc, n = model.encoder(f, torch.tensor([f.shape[2]]), att)
            hyp = model.greedy(enc[0, :int(n[0])])
            e, t = wer_counts(data["labels"][i], hyp)
            errs += e
            total += t
    model.train()
    return errs / max(1, total)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--work", default="build/train_demo", help="corpus and checkpoints (ignored by git)")
    ap.add_argument("--utterances", type=int, default=24000)
    ap.add_argument("--held", type=int, default=150)
    ap.add_argument("--minutes", type=float, default=45)
    ap.add_argument("--max-frames", type=int, default=12000, help="mel frames per batch, padding included")
    ap.add_argument("--lr", type=float, default=1.5e-3)
    ap.add_argument("--threads", type=int, default=4)
    ap.add_argument("--resume", action="store_true")
    ap.add_argument("--init", help="start from the weights of an exported GGUF (the CTC head starts afresh)")
    ap.add_argument("--out", default="models/orvel-demo-words.gguf")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--ctc-weight", type=float, default=0.3)
    ap.add_argument("--narrow", action="store_true", help="the first stage's smaller voice and rate menu")
    ap.add_argument("--warp", type=float, default=0.0, help="share of training utterances warped in pitch and rate")
    ap.add_argument("--warm", type=int, default=250, help="warm-up steps")
    ap.add_argument("--eval-every", type=int, default=300)
    a = ap.parse_args()
    torch.set_num_threads(a.threads)
    torch.manual_seed(a.seed)
    work = Path(a.work)
    work.mkdir(parents=True, exist_ok=True)
    t0 = time.time()
    if a.narrow:
        MENU.update(variants=dm.NARROW_VARIANTS, rates=dm.NARROW_RATES)
    name = f"train_{'narrow_' if a.narrow else ''}{a.utterances}.pt"
    train = make_set(work / name, train_item, range(a.utterances), a.threads)
    held = make_set(work / f"held_{a.held}.pt", held_item, range(10 ** 6, 10 ** 6 + a.held), a.threads)
    print(f"corpus: {len(train['feats'])} train, {len(held['feats'])} held-out, {time.time() - t0:.0f} s", flush=True)

    model = dm.build_model(CFG)
    # A CTC head on the encoder, used only in training: it finds the words'
    # alignment much sooner than the transducer loss alone. Not exported.
    ctc_head = torch.nn.Linear(CFG["d_model"], dm.VOCAB)
    print("parameters:", sum(p.numel() for p in model.parameters()), flush=True)
    params = list(model.parameters()) + list(ctc_head.parameters())
    opt = torch.optim.AdamW(params, lr=a.lr, weight_decay=1e-3)
    step = 0
    ckpt = work / "checkpoint.pt"
    if a.init:
        model.load_state_dict(dm.load_gguf(a.init).state_dict())
        model.train()
    if a.resume and ckpt.exists():
        s = torch.load(ckpt)
        model.load_state_dict(s["model"])
        ctc_head.load_state_dict(s["ctc"])
        opt.load_state_dict(s["opt"])
        step = s["step"]
    import torchaudio
    rng = random.Random(a.seed + step)
    deadline = time.time() + a.minutes * 60
    warm = a.warm
    choices = [(c, r) for c in CFG["menu_chunk"] for r in CFG["menu_right"]]
    weights = [6.0 if (c, r) == (2, 2) else 1.0 for c, r in choices]
    running = None
    done = False
    while not done:
        for idx in batches(train, a.max_frames, rng):
            frac = min(1.0, (time.time() - (deadline - a.minutes * 60)) / (a.minutes * 60))
            lr = a.lr * min(1.0, (step + 1) / warm) * (0.05 + 0.95 * 0.5 * (1 + np.cos(np.pi * frac)))
            for g in opt.param_groups:
                g["lr"] = lr
            mel, lens, y, ylens = collate(train, idx, True, rng, a.warp)
            if rng.random() < 0.35:
                att = None
            else:
                c, r = rng.choices(choices, weights)[0]
                att = (rng.choice(CFG["menu_left"]), c, r)
            enc, n = model.encoder(mel, lens, att)
            p = model.predictor(y)
            logits = model.joint(enc, p)
            loss = torchaudio.functional.rnnt_loss(logits, y.int(), n.int(), ylens.int(), blank=dm.BLANK,
                                                   reduction="mean")
            lp = torch.log_softmax(ctc_head(enc), dim=-1).transpose(0, 1)
            ctc = torch.nn.functional.ctc_loss(lp, y, n, ylens, blank=dm.BLANK, reduction="mean", zero_infinity=True)
            loss = loss + a.ctc_weight * ctc * ylens.float().mean()
            opt.zero_grad()
            loss.backward()
            torch.nn.utils.clip_grad_norm_(params, 1.0)
            opt.step()
            step += 1
            running = float(loss) if running is None else 0.98 * running + 0.02 * float(loss)
            if step % 50 == 0:
                print(f"step {step} loss {running:.3f} lr {lr:.2e} {time.time() - t0:.0f} s", flush=True)
            if step % a.eval_every == 0 or time.time() > deadline:
                torch.save(dict(model=model.state_dict(), ctc=ctc_head.state_dict(), opt=opt.state_dict(), step=step,
                                cfg=CFG), ckpt)
                sub = dict(feats=held["feats"][:60], labels=held["labels"][:60])
                print(f"step {step} held-out WER full {evaluate(model, sub, None):.3f} "
                      f"stream(64,2,2) {evaluate(model, sub, (64, 2, 2)):.3f}", flush=True)
                dm.export(model, CFG, a.out)
                dm.export(model, CFG, str(work / f"step{step}.gguf"))
            if time.time() > deadline:
                done = True
                break
    model.eval()
    wf, ws = evaluate(model, held, None), evaluate(model, held, (64, 2, 2))
    print(f"final step {step}: held-out WER full {wf:.4f} stream(64,2,2) {ws:.4f} on {len(held['feats'])} utterances",
          flush=True)
    dm.export(model, CFG, a.out)
    (work / "final.json").write_text(json.dumps(dict(step=step, wer_full=wf, wer_stream=ws, cfg=CFG)))
    print("wrote", a.out, flush=True)


if __name__ == "__main__":
    main()
