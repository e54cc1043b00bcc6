"""Independent references for Parakeet's prediction network, joint and greedy
decoders, written from their description rather than from the engine.

  decoder_ref.py steps DIR   torch.nn.LSTM / torch.nn.Linear over the saved
                             weights: per-step LSTM states, the encoder
                             projection and joint outputs.
  decoder_ref.py greedy DIR  numpy greedy TDT / RNN-T / CTC loops over the
                             saved encoder output.

DIR holds net.txt ("key value" lines) and raw float32 files written by the
C++ test; results go back into DIR.
"""
import math
import os
import sys

import numpy as np


def load_net(d):
    p = {}
    with open(os.path.join(d, "net.txt")) as f:
        for line in f:
            k, v = line.split(None, 1)
            p[k] = v.strip()
    net = {k: int(v) for k, v in p.items() if k not in ("activation", "durations")}
    net["activation"] = p.get("activation", "relu")
    net["durations"] = [int(x) for x in p.get("durations", "").split()]

    def rd(name, shape):
        a = np.fromfile(os.path.join(d, name + ".f32"), dtype=np.float32)
        return a.reshape(shape)

    H, V, L = net["hidden"], net["vocab"], net["layers"]
    D, J, N = net["d_enc"], net["joint_h"], net["joint_n"]
    net["embed"] = rd("embed", (V, H))
    net["Wx"] = [rd("lstm%d_Wx" % l, (4 * H, H)) for l in range(L)]
    net["Wh"] = [rd("lstm%d_Wh" % l, (4 * H, H)) for l in range(L)]
    net["b"] = [rd("lstm%d_bias" % l, (4 * H,)) for l in range(L)]
    net["enc_w"] = rd("enc_w", (J, D))
    net["enc_b"] = rd("enc_b", (J,))
    net["pred_w"] = rd("pred_w", (J, H))
    net["pred_b"] = rd("pred_b", (J,))
    net["out_w"] = rd("out_w", (N, J))
    net["out_b"] = rd("out_b", (N,))
    if os.path.exists(os.path.join(d, "enc.f32")):
        net["enc"] = rd("enc", (net["T"], D))
    if os.path.exists(os.path.join(d, "ctc_w.f32")):
        C = net["ctc_classes"]
        net["ctc_w"] = rd("ctc_w", (C, D))
        net["ctc_b"] = rd("ctc_b", (C,))
    return net


# ---------------------------------------------------------------- torch steps
def steps(d):
    import torch

    net = load_net(d)
    H, L = net["hidden"], net["layers"]
    lstm = torch.nn.LSTM(input_size=H, hidden_size=H, num_layers=L)
    with torch.no_grad():
        for l in range(L):
            getattr(lstm, "weight_ih_l%d" % l).copy_(torch.from_numpy(net["Wx"][l]))
            getattr(lstm, "weight_hh_l%d" % l).copy_(torch.from_numpy(net["Wh"][l]))
            # One combined bias per layer: all of it on the input side.
            getattr(lstm, "bias_ih_l%d" % l).copy_(torch.from_numpy(net["b"][l]))
            getattr(lstm, "bias_hh_l%d" % l).zero_()

    def linear(w, b):
        m = torch.nn.Linear(w.shape[1], w.shape[0])
        with torch.no_grad():
            m.weight.copy_(torch.from_numpy(w))
            m.bias.copy_(torch.from_numpy(b))
        return m

    enc_l = linear(net["enc_w"], net["enc_b"])
    pred_l = linear(net["pred_w"], net["pred_b"])
    out_l = linear(net["out_w"], net["out_b"])
    act = {"relu": torch.relu, "sigmoid": torch.sigmoid}.get(net["activation"], torch.tanh)

    tokens = [int(x) for x in open(os.path.join(d, "tokens.txt")).read().split()]
    V = net["vocab"]
    state = (torch.zeros(L, 1, H), torch.zeros(L, 1, H))
    hs, cs, tops = [], [], []
    with torch.no_grad():
        for tok in tokens:
            # The start of a sequence (and any id outside the table) is a zero input.
            x = torch.from_numpy(net["embed"][tok]) if 0 <= tok < V else torch.zeros(H)
            y, state = lstm(x.view(1, 1, H), state)
            hs.append(state[0].reshape(-1).numpy().copy())
            cs.append(state[1].reshape(-1).numpy().copy())
            tops.append(y.reshape(-1))
        enc = torch.from_numpy(net["enc"])
        proj = enc_l(enc)
        joints = []
        for s, top in enumerate(tops):
            t = s % net["T"]
            joints.append(out_l(act(proj[t] + pred_l(top))).numpy())
    np.concatenate(hs).astype(np.float32).tofile(os.path.join(d, "ref_h.f32"))
    np.concatenate(cs).astype(np.float32).tofile(os.path.join(d, "ref_c.f32"))
    proj.numpy().astype(np.float32).tofile(os.path.join(d, "ref_proj.f32"))
    np.concatenate(joints).astype(np.float32).tofile(os.path.join(d, "ref_joint.f32"))


# --------------------------------------------------------------- numpy greedy
def sigmoid(x):
    return 1.0 / (1.0 + np.exp(-x))


def confidence(logits):
    n = len(logits)
    if n <= 1:
        return 1.0
    z = logits.astype(np.float64) - np.max(logits)
    p = np.exp(z) / np.sum(np.exp(z))
    h = -np.sum(p * np.log(p + 1e-10))
    return 1.0 - h / math.log(n)


class Transducer:
    def __init__(self, net):
        self.net = net
        f = lambda a: a.astype(np.float64)
        self.embed = f(net["embed"])
        self.Wx = [f(w) for w in net["Wx"]]
        self.Wh = [f(w) for w in net["Wh"]]
        self.b = [f(b) for b in net["b"]]
        self.enc_proj = f(net["enc"]) @ f(net["enc_w"]).T + f(net["enc_b"])
        self.pred_w, self.pred_b = f(net["pred_w"]), f(net["pred_b"])
        self.out_w, self.out_b = f(net["out_w"]), f(net["out_b"])
        a = net["activation"]
        self.act = (lambda z: np.maximum(z, 0.0)) if a == "relu" else sigmoid if a == "sigmoid" else np.tanh
        self.margin = float("inf")

    def lstm(self, tok, state):
        H, V = self.net["hidden"], self.net["vocab"]
        x = self.embed[tok] if 0 <= tok < V else np.zeros(H)
        hs, cs = [], []
        for l in range(self.net["layers"]):
            g = self.Wx[l] @ x + self.Wh[l] @ state[0][l] + self.b[l]
            i, f, gg, o = sigmoid(g[:H]), sigmoid(g[H:2 * H]), np.tanh(g[2 * H:3 * H]), sigmoid(g[3 * H:])
            c = f * state[1][l] + i * gg
            h = o * np.tanh(c)
            hs.append(h)
            cs.append(c)
            x = h
        return (hs, cs)

    def joint(self, t, top):
        return self.out_w @ self.act(self.enc_proj[t] + self.pred_w @ top + self.pred_b) + self.out_b

    def pick(self, v):
        k = int(np.argmax(v))  # first maximum
        if len(v) > 1:
            s = np.sort(v)
            self.margin = min(self.margin, s[-1] - s[-2])
        return k

    def greedy(self, tdt, max_symbols):
        net = self.net
        T, V, L, H = net["T"], net["vocab"], net["layers"], net["hidden"]
        blank = V - 1
        durs = net["durations"]
        zero = ([np.zeros(H) for _ in range(L)], [np.zeros(H) for _ in range(L)])
        state_before, last, state_after = zero, -1, None
        cap = 16 * T + 1024
        t = iters = n = 0
        need = True
        out = []
        while t < T and iters < cap:
            if need:
                state_after = self.lstm(last, state_before)
            z = self.joint(t, state_after[0][-1])
            tok = self.pick(z[:V])
            dur = 1
            if tdt:
                di = self.pick(z[V:V + len(durs)]) if len(durs) >= 2 else 0
                dur = durs[di]
            need = tok != blank
            if tok != blank:
                out.append((tok, t, dur if tdt else 1, confidence(z[:V].astype(np.float32))))
                state_before, last = state_after, tok
            if tdt:
                if dur > 0:
                    t += dur
                    n = 0
                    iters += 1
                elif max_symbols >= 1 and n + 1 >= max_symbols:
                    t += 1
                    n = 0
                    iters += 1
                elif tok == blank and max_symbols >= 1:
                    rest = max_symbols - (n + 1)
                    if iters + 1 + rest < cap:
                        t += 1
                        n = 0
                        iters += 1 + rest
                    else:
                        n += 1
                        iters += 1
                else:
                    n += 1
                    iters += 1
            else:
                if tok == blank or (max_symbols >= 1 and n + 1 >= max_symbols):
                    t += 1
                    n = 0
                else:
                    n += 1
                iters += 1
        return out, iters


def ctc_greedy(net):
    enc = net["enc"].astype(np.float64)
    logits = enc @ net["ctc_w"].astype(np.float64).T + net["ctc_b"]
    m = logits.max(axis=1, keepdims=True)
    logp = logits - (m + np.log(np.exp(logits - m).sum(axis=1, keepdims=True)))
    blank = logp.shape[1] - 1
    out, prev, margin = [], -1, float("inf")
    for j, row in enumerate(logp):
        k = int(np.argmax(row))
        s = np.sort(row)
        margin = min(margin, s[-1] - s[-2])
        if k != prev and k != blank:
            out.append((k, j, 1, math.exp(row[k])))
        prev = k
    return out, margin


def greedy(d):
    net = load_net(d)
    with open(os.path.join(d, "ref_greedy.txt"), "w") as f:
        if "ctc_w" in net:
            toks, margin = ctc_greedy(net)
            f.write("ctc %d %d %.6g\n" % (len(toks), 0, margin))
            for tok in toks:
                f.write("%d %d %d %.9g\n" % tok)
        for name, tdt, ms in (("tdt", True, net["tdt_max_symbols"]), ("rnnt", False, 10)):
            if tdt and not net["durations"]:
                continue
            tr = Transducer(net)
            toks, iters = tr.greedy(tdt, ms)
            f.write("%s %d %d %.6g\n" % (name, len(toks), iters, tr.margin))
            for tok in toks:
                f.write("%d %d %d %.9g\n" % tok)


if __name__ == "__main__":
    {"steps": steps, "greedy": greedy}[sys.argv[1]](sys.argv[2])
