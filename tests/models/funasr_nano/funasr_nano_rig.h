// Shared pieces of the Fun-ASR-Nano run tests: a loaded fixture with its
// session, speech-like audio, and decoders whose greedy path is chosen by
// hand (zero layer outputs: each logit then depends on the fed token's
// embedding alone).
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "funasr_nano_fixture.h"
#include "models/funasr_nano/model.h"
#include "orvel.h"
#include "support/gguf_writer.h"
#include "support/test_util.h"

namespace funasr_nano_test {

using orvel::funasr_nano::FunAsrNanoModel;
using orvel::funasr_nano::FunAsrNanoSession;
using orvel::test::FixtureSpec;
using orvel::test::FunAsrNanoGeometry;

constexpr int32_t kNewline = 10; // "Ċ", the prompt's last piece

// A geometry whose tokenizer encodes (one merge and its piece).
inline FunAsrNanoGeometry run_geometry() {
    FunAsrNanoGeometry g;
    g.extra_pieces = {"ab"};
    g.merges = {"a b"};
    return g;
}

inline int32_t piece(const FunAsrNanoGeometry& g, const std::string& p) {
    return orvel::test::funasr_nano_fixture_piece(p, g.extra_pieces);
}
inline int32_t eos_of(const FunAsrNanoGeometry& g) { return piece(g, "<|im_end|>"); }

struct Loaded {
    orvel::test::TempDir dir;
    FixtureSpec spec;
    orvel_model* model = nullptr;
    orvel_session* session = nullptr;
    ~Loaded() {
        orvel_session_free(session);
        orvel_model_free(model);
    }
    FunAsrNanoModel& fm() { return *static_cast<FunAsrNanoModel*>(model); }
    FunAsrNanoSession& fs() { return *static_cast<FunAsrNanoSession*>(session); }
};

// Writes and loads the spec on the CPU and opens a session.
inline orvel_status open_spec(Loaded& l, const FixtureSpec& spec, int32_t precision = ORVEL_PRECISION_AUTO,
                              int32_t n_ctx = 0, int32_t n_threads = 2) {
    l.spec = spec;
    if (!l.spec.write(l.dir / "m.gguf")) return ORVEL_STATUS_FILE_NOT_FOUND;
    orvel_model_load_params p;
    orvel_model_load_params_init(&p);
    p.backend = ORVEL_BACKEND_CPU;
    orvel_status st = orvel_model_load_file((l.dir / "m.gguf").c_str(), &p, &l.model);
    if (st != ORVEL_STATUS_OK) return st;
    orvel_session_params sp;
    orvel_session_params_init(&sp);
    sp.precision = precision;
    sp.n_ctx = n_ctx;
    sp.n_threads = n_threads;
    return orvel_session_init(l.model, &sp, &l.session);
}

// A few harmonics with a slow envelope and a little noise.
inline std::vector<float> speechlike(int32_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> noise(0.0f, 0.02f);
    const double f0 = 110.0 + 10.0 * (seed % 7);
    std::vector<float> a(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) {
        const double t = i / 16000.0;
        const double env = 0.5 + 0.5 * std::sin(2.0 * M_PI * 3.0 * t);
        double v = 0.0;
        for (int h = 1; h <= 4; ++h) v += std::sin(2.0 * M_PI * f0 * h * t + h) / h;
        a[static_cast<size_t>(i)] = static_cast<float>(0.2 * env * v) + noise(rng);
    }
    return a;
}

// Zero attention and FFN outputs and an embedding whose tied head walks a
// path: with the output norm's gain +1 / -1 on two dimensions per edge,
// consecutive tokens of `path` share those dimensions (inner product 2 s^2
// for edge k, s = k + 1) and every token's own product is zero, so each
// token is followed by its neighbour on the later, heavier edge. A path
// ending in a repeated pair (..., A, B, A) alternates A and B for ever.
inline void chain_decoder(FixtureSpec& f, const FunAsrNanoGeometry& g, const std::vector<int32_t>& path) {
    const int64_t H = g.hidden,
                  V = static_cast<int64_t>(orvel::test::funasr_nano_fixture_vocab(g.extra_pieces).size());
    std::vector<float> emb(static_cast<size_t>(H * V), 0.0f), gain(static_cast<size_t>(H), 0.0f);
    size_t edges = 0;
    for (size_t k = 0; k + 1 < path.size(); ++k) {
        if (k >= 2 && path[k + 1] == path[k - 1]) break; // the pair repeats: its edge exists
        const int64_t p = static_cast<int64_t>(2 * edges), q = p + 1;
        EXPECT_LT(q, H) << "too many edges for the hidden width";
        if (q >= H) return;
        const float s = static_cast<float>(edges + 1);
        const int64_t a = path[k], b = path[k + 1];
        emb[static_cast<size_t>(a * H + p)] = s;
        emb[static_cast<size_t>(a * H + q)] = s;
        emb[static_cast<size_t>(b * H + p)] = s;
        emb[static_cast<size_t>(b * H + q)] = -s;
        gain[static_cast<size_t>(p)] = 1.0f;
        gain[static_cast<size_t>(q)] = -1.0f;
        ++edges;
    }
    f.set_tensor_values("dec.token_embd.weight", emb);
    f.set_tensor_values("dec.output_norm.weight", gain);
    for (int i = 0; i < g.dec_layers; ++i) {
        const std::string p = "dec.layers." + std::to_string(i) + ".";
        for (const char* n : {"attn.o.weight", "ffn.down.weight"}) {
            const auto& t = f.tensor(p + n);
            f.set_tensor_values(p + n, std::vector<float>(t.values.size(), 0.0f));
        }
    }
}

// On top of chain_decoder (with no adaptor blocks and no low frame rate):
// every audio row is the same unit vector (linear2's bias), and layer 0
// averages over every visible row (zero Q and K) and carries the audio rows'
// share of them into a dimension only eos reads. The first token is eos at
// once when more than half the prompt is audio; a shorter utterance walks
// the path.
inline void length_switch_decoder(FixtureSpec& f, const FunAsrNanoGeometry& g, const std::vector<int32_t>& path,
                                  int32_t eos) {
    chain_decoder(f, g, path);
    const int64_t H = g.hidden, z = H - 1, zs = H - 2, A = static_cast<int64_t>(g.dec_heads) * g.head_dim;
    f.set_tensor_values("adaptor.linear2.weight",
                        std::vector<float>(f.tensor("adaptor.linear2.weight").values.size(), 0.0f));
    std::vector<float> bias(static_cast<size_t>(H), 0.0f);
    bias[static_cast<size_t>(z)] = 1.0f;
    f.set_tensor_values("adaptor.linear2.bias", bias);
    const std::string p = "dec.layers.0.";
    f.set_tensor_values(p + "norm_attn.weight", std::vector<float>(static_cast<size_t>(H), 1.0f));
    for (const char* n : {"attn.q.weight", "attn.k.weight", "attn.v.weight"})
        f.set_tensor_values(p + n, std::vector<float>(f.tensor(p + n).values.size(), 0.0f));
    std::vector<float> v(f.tensor(p + "attn.v.weight").values.size(), 0.0f);
    v[static_cast<size_t>(z)] = 1.0f; // value 0 of KV head 0 reads dimension z
    f.set_tensor_values(p + "attn.v.weight", v);
    std::vector<float> o(static_cast<size_t>(A * H), 0.0f);
    o[static_cast<size_t>(zs * A)] = 1.0f; // query head 0's value 0 goes to dimension zs
    f.set_tensor_values(p + "attn.o.weight", o);
    std::vector<float> emb = f.tensor("dec.token_embd.weight").values;
    emb[static_cast<size_t>(eos * H + zs)] = 1.0f;
    f.set_tensor_values("dec.token_embd.weight", emb);
    std::vector<float> gain = f.tensor("dec.output_norm.weight").values;
    gain[static_cast<size_t>(zs)] = 1.0f;
    f.set_tensor_values("dec.output_norm.weight", gain);
}

inline orvel_status run_once(orvel_session* s, const std::vector<float>& a, const char* language = nullptr,
                             int32_t itn = 0) {
    orvel_run_params rp;
    orvel_run_params_init(&rp);
    rp.language = language;
    rp.itn = itn;
    return orvel_run(s, a.data(), static_cast<int32_t>(a.size()), &rp);
}

} // namespace funasr_nano_test
