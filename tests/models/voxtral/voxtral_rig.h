// Shared pieces of the Voxtral decoder and run tests: a loaded fixture with
// its session, speech-like audio, and decoders whose greedy path is chosen by
// hand (zero layer outputs: each logit then depends on the fed token's
// embedding alone).
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "models/voxtral/model.h"
#include "orvel.h"
#include "support/fixture_rig.h"
#include "support/gguf_writer.h"
#include "support/test_util.h"
#include "voxtral_fixture.h"

namespace voxtral_test {

using orvel::test::FixtureSpec;
using orvel::test::VoxtralGeometry;
using orvel::voxtral::VoxtralModel;
using orvel::voxtral::VoxtralSession;

inline int32_t piece(const VoxtralGeometry& g, const std::string& p) {
    return orvel::test::voxtral_fixture_piece(p, g.extra_pieces);
}
inline int32_t eos_id() { return orvel::test::voxtral_fixture_piece("</s>"); }
inline int32_t task_id() { return orvel::test::voxtral_fixture_piece("[TRANSCRIBE]"); }
inline int32_t inst_end_id() { return orvel::test::voxtral_fixture_piece("[/INST]"); }
inline int32_t byte_id(char c) { return static_cast<int32_t>(static_cast<unsigned char>(c)); }

// A chunk of 12 frames (1920 samples), 3 audio rows.
inline VoxtralGeometry small_chunk() {
    VoxtralGeometry g;
    g.max_source_positions = 6;
    g.downsample = 2;
    return g;
}

struct Loaded : orvel::test::LoadedFixture {
    VoxtralModel& vm() { return *static_cast<VoxtralModel*>(model); }
    VoxtralSession& vs() { return *static_cast<VoxtralSession*>(session); }
};

// Writes and loads the spec on the CPU and opens a session.
inline orvel_status open_spec(Loaded& l, const FixtureSpec& spec, int32_t precision = ORVEL_PRECISION_AUTO,
                              int32_t n_ctx = 0, int32_t n_threads = 2) {
    return orvel::test::open_fixture(l, spec, precision, n_ctx, n_threads);
}

using orvel::test::speechlike;

// Zero attention and feed-forward outputs, so every position's final state
// is its token's embedding; each token of `next` gets a dimension of its
// own, one-hot in the embedding, and the head row of its successor reads
// that dimension alone. The greedy path then follows `next` (token ->
// successor) from the prompt's last token.
inline void forced_decoder(FixtureSpec& f, const VoxtralGeometry& g,
                           const std::vector<std::pair<int32_t, int32_t>>& next) {
    const int64_t H = g.hidden, V = static_cast<int64_t>(orvel::test::voxtral_fixture_vocab(g.extra_pieces).size());
    std::vector<float> emb = f.tensor("dec.token_embd.weight").values, head(static_cast<size_t>(H * V), 0.0f);
    std::vector<std::pair<int32_t, int64_t>> dims;
    auto dim_of = [&](int32_t tok) {
        for (const auto& [t, d] : dims)
            if (t == tok) return d;
        const int64_t d = static_cast<int64_t>(dims.size());
        EXPECT_LT(d, H) << "too many tokens for the hidden width";
        dims.emplace_back(tok, d);
        for (int64_t k = 0; k < H; ++k) emb[static_cast<size_t>(tok * H + k)] = k == d ? 1.0f : 0.0f;
        return d;
    };
    for (const auto& [from, to] : next) head[static_cast<size_t>(to * H + dim_of(from))] = 1.0f;
    f.set_tensor_values("dec.token_embd.weight", emb);
    f.set_tensor_values("dec.output.weight", head);
    f.set_tensor_values("dec.output_norm.weight", std::vector<float>(static_cast<size_t>(H), 1.0f));
    for (int i = 0; i < g.dec_layers; ++i) {
        const std::string p = "dec.blocks." + std::to_string(i) + ".";
        for (const char* n : {"attn.o.weight", "ffn.down.weight"})
            f.set_tensor_values(p + n, std::vector<float>(f.tensor(p + n).values.size(), 0.0f));
    }
}

// On top of forced_decoder(task -> a -> b -> a ...): the audio rows are zero
// and the prompt's text pieces carry a unit in the last dimension; layer 0
// averages over every visible row (zero Q and K) and writes that average
// into another dimension, which only the head row of end-of-stream reads.
// With 3 audio rows (one small chunk) the text share is large enough that
// end-of-stream comes first; with 6 or more the path runs to the budget.
inline void length_switch_decoder(FixtureSpec& f, const VoxtralGeometry& g) {
    const int32_t task = task_id(), a = byte_id('a'), b = byte_id('b');
    forced_decoder(f, g, {{task, a}, {a, b}, {b, a}});
    const int64_t H = g.hidden, z = H - 1, zs = H - 2, A = static_cast<int64_t>(g.dec_heads) * g.head_dim;
    f.set_tensor_values("proj.linear_2.weight",
                        std::vector<float>(f.tensor("proj.linear_2.weight").values.size(), 0.0f));
    std::vector<float> emb = f.tensor("dec.token_embd.weight").values;
    for (const char* p : {"<s>", "[INST]", "[BEGIN_AUDIO]", "[/INST]"}) {
        const int64_t id = orvel::test::voxtral_fixture_piece(p, g.extra_pieces);
        for (int64_t k = 0; k < H; ++k) emb[static_cast<size_t>(id * H + k)] = k == z ? 1.0f : 0.0f;
    }
    emb[static_cast<size_t>(task * H + z)] = 1.0f;
    f.set_tensor_values("dec.token_embd.weight", emb);
    const std::string p = "dec.blocks.0.";
    f.set_tensor_values(p + "norm_attn.weight", std::vector<float>(static_cast<size_t>(H), 1.0f));
    for (const char* n : {"attn.q.weight", "attn.k.weight"})
        f.set_tensor_values(p + n, std::vector<float>(f.tensor(p + n).values.size(), 0.0f));
    std::vector<float> v(f.tensor(p + "attn.v.weight").values.size(), 0.0f);
    v[static_cast<size_t>(z)] = 1.0f; // value 0 of KV head 0 reads dimension z
    f.set_tensor_values(p + "attn.v.weight", v);
    std::vector<float> o(static_cast<size_t>(A * H), 0.0f);
    o[static_cast<size_t>(zs * A)] = 1.0f; // query head 0's value 0 goes to dimension zs
    f.set_tensor_values(p + "attn.o.weight", o);
    std::vector<float> head = f.tensor("dec.output.weight").values;
    head[static_cast<size_t>(eos_id() * H + zs)] = 0.5f;
    f.set_tensor_values("dec.output.weight", head);
}

inline orvel_status run_once(orvel_session* s, const std::vector<float>& a, const char* language = nullptr) {
    orvel_run_params rp;
    orvel_run_params_init(&rp);
    rp.language = language;
    return orvel_run(s, a.data(), static_cast<int32_t>(a.size()), &rp);
}

} // namespace voxtral_test
