// A decoder with the cadence of speech over any encoder: the greedy decode
// walks a chain of tokens (start, c1, c2, ...) and ends with eos after about
// `tokens_per_second` tokens per second of the audio the cross cache covers.
// Random decoders run every hypothesis to its generation budget; this one
// stops where a transcript would, so a stream's hypotheses grow with its
// audio and agree on their prefixes.
//
// How: the adapter's position rows carry 0.001 j in dimension 0 of frame j
// (the encoder's output is zeroed there); layer 0's cross-attention has zero
// queries, so it averages its values over the C frames, and copies dimension
// 0 into the residual's dimension `m`: 0.0005 (C - 1). Every other decoder
// weight is zero, so the residual is the token's one-hot row plus that. Head
// rows sum to zero, which cancels the final norm's mean, so logits compare
// linearly: the successor scores 1, eos scores i - alpha 0.0005 (C - 1) at
// chain position i. Needs d == D, no adapter projection, and D > 8.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "mss_fixture.h"

namespace orvel::test {

// The token id of chain position i >= 1 (position 0 is the start token).
inline int32_t mss_chain_id(const MssGeometry& g, int32_t i) { return std::max(g.bos, g.start) + i; }

// The chain's length: one-hot dimensions below m, ids below eos, and at most
// 128 so that the head's compensating weight stays exact in F16. Past its
// end eos wins.
inline int32_t mss_chain_length(const MssGeometry& g) {
    const int32_t by_dims = g.D - 5;
    const int32_t by_ids = g.eos - 1 - mss_chain_id(g, 0);
    return std::max(0, std::min({by_dims, by_ids, 128}));
}

inline void make_mss_chain_decoder(FixtureSpec& f, const MssGeometry& g, double tokens_per_second) {
    const int64_t D = g.D, V = g.vocab, Q = g.max_pos;
    const int32_t N = mss_chain_length(g);
    const int64_t m = D - 4, comp = D - 1;
    auto zeros = [&](const std::string& name) {
        const TensorSpec& t = f.tensor(name);
        int64_t n = 1;
        for (int64_t e : t.ne) n *= e;
        f.set_tensor_values(name, std::vector<float>(static_cast<size_t>(n), 0.0f));
    };

    std::vector<float> norm = f.tensor("enc.final_norm.weight").values;
    norm[0] = 0.0f;
    f.set_tensor_values("enc.final_norm.weight", norm);

    std::vector<float> pos = f.tensor("adapter.pos_emb.weight").values;
    for (int64_t j = 0; j < Q; ++j)
        pos[static_cast<size_t>(j * g.d)] = 0.001f * static_cast<float>(j);
    f.set_tensor_values("adapter.pos_emb.weight", pos);

    for (int32_t l = 0; l < g.n_layers_dec; ++l) {
        const std::string b = "dec.blocks." + std::to_string(l) + ".";
        for (const char* a : {"self_attn", "cross_attn"})
            for (const char* w : {"q", "k", "v", "out"})
                zeros(b + a + "." + w + ".weight");
        for (const char* w : {"ffn.fc1.weight", "ffn.fc1.bias", "ffn.fc2.weight", "ffn.fc2.bias"})
            zeros(b + w);
    }
    std::vector<float> v(static_cast<size_t>(D * D), 0.0f), o(static_cast<size_t>(D * D), 0.0f);
    v[0] = 1.0f;                          // in 0 -> out 0
    o[static_cast<size_t>(m * D)] = 1.0f; // in 0 -> out m
    f.set_tensor_values("dec.blocks.0.cross_attn.v.weight", v);
    f.set_tensor_values("dec.blocks.0.cross_attn.out.weight", o);
    f.set_tensor_values("dec.final_norm.weight", std::vector<float>(static_cast<size_t>(D), 1.0f));

    std::vector<float> emb(static_cast<size_t>(D * V), 0.0f), head(static_cast<size_t>(D * V), 0.0f);
    emb[static_cast<size_t>(g.start * D)] = 1.0f;
    for (int32_t i = 1; i <= N; ++i) {
        const int64_t id = mss_chain_id(g, i);
        emb[static_cast<size_t>(id * D + i)] = 1.0f;
        head[static_cast<size_t>(id * D + (i - 1))] = 1.0f;
        head[static_cast<size_t>(id * D + comp)] = -1.0f;
    }
    // eos wins at position i once i - 1 >= alpha 0.0005 (C - 1) (a tie goes
    // to eos, the larger id): about 1 + tokens_per_second tokens per second
    // of audio at 4 x frame_len samples per frame.
    const double alpha = tokens_per_second * 4.0 * g.frame_len / 8.0;
    float sum = 0.0f;
    float* eos = head.data() + static_cast<size_t>(g.eos) * static_cast<size_t>(D);
    for (int32_t i = 1; i <= N; ++i) {
        eos[i] = static_cast<float>(i);
        sum += static_cast<float>(i);
    }
    eos[m] = static_cast<float>(-alpha);
    eos[comp] = static_cast<float>(alpha) - sum;
    f.set_tensor_values("dec.token_embd.weight", emb);
    f.set_tensor_values("dec.lm_head.weight", head);
}

} // namespace orvel::test
