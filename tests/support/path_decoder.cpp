/*
 * Sets decoder weights by hand in a FixtureSpec so that greedy decoding follows a given token
 * path. Whole value vectors are built here and handed to set_tensor_values, for tensors the
 * fixture already holds. length_switch_decoder runs chain_decoder first, then overwrites parts of
 * layer 0 and adds to the embedding and output norm. Both draw on the same hidden dimensions:
 * edges fill them from 0 upwards, the length switch takes the last two.
 */
#include "support/path_decoder.h"

#include <gtest/gtest.h>

namespace orvel::test {

void chain_decoder(FixtureSpec& f, const PathDecoderLayout& d, const std::vector<int32_t>& path) {
    const int64_t H = d.hidden, V = d.vocab;
    std::vector<float> emb(static_cast<size_t>(H * V), 0.0f), gain(static_cast<size_t>(H), 0.0f);
    size_t edges = 0;
    for (size_t k = 0; k + 1 < path.size(); ++k) {
        if (k >= 2 && path[k + 1] == path[k - 1]) break; // the pair repeats: its edge exists
        const int64_t p = static_cast<int64_t>(2 * edges), q = p + 1;
        EXPECT_LT(q, H) << "too many edges for the hidden width";
        // EXPECT_LT does not leave the function, so this return keeps the writes below in range;
        // no tensor has been changed yet.
        if (q >= H) return;
        // For a path X, Y, Z, X and Y score 2 on dimensions 0 and 1, Y and Z score 8 on 2 and 3,
        // so Y prefers Z to X.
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
    for (int i = 0; i < d.layers; ++i) {
        const std::string p = d.layer_prefix + std::to_string(i) + ".";
        for (const char* n : {"attn.o.weight", "ffn.down.weight"})
            f.set_tensor_values(p + n, std::vector<float>(f.tensor(p + n).values.size(), 0.0f));
    }
}

void length_switch_decoder(FixtureSpec& f, const PathDecoderLayout& d, const std::string& projection,
                           const std::vector<int32_t>& path, int32_t eos) {
    // Must come first, as it zeroes layer 0's attn.o, which is set again below.
    chain_decoder(f, d, path);
    // The path may use at most (H - 2) / 2 edges: with H = 16, seven edges fill 0 to 13 and leave
    // 14 and 15 free.
    const int64_t H = d.hidden, z = H - 1, zs = H - 2, A = static_cast<int64_t>(d.heads) * d.head_dim;
    const std::string w = projection + ".weight";
    f.set_tensor_values(w, std::vector<float>(f.tensor(w).values.size(), 0.0f));
    std::vector<float> bias(static_cast<size_t>(H), 0.0f);
    bias[static_cast<size_t>(z)] = 1.0f;
    f.set_tensor_values(projection + ".bias", bias);
    const std::string p = d.layer_prefix + "0.";
    f.set_tensor_values(p + "norm_attn.weight", std::vector<float>(static_cast<size_t>(H), 1.0f));
    for (const char* n : {"attn.q.weight", "attn.k.weight", "attn.v.weight"})
        f.set_tensor_values(p + n, std::vector<float>(f.tensor(p + n).values.size(), 0.0f));
    std::vector<float> v(f.tensor(p + "attn.v.weight").values.size(), 0.0f);
    v[static_cast<size_t>(z)] = 1.0f; // value 0 of KV head 0 reads dimension z
    f.set_tensor_values(p + "attn.v.weight", v);
    std::vector<float> o(static_cast<size_t>(A * H), 0.0f);
    o[static_cast<size_t>(zs * A)] = 1.0f; // query head 0's value 0 goes to dimension zs
    f.set_tensor_values(p + "attn.o.weight", o);
    // Read back and added to, so the edges already laid stay.
    std::vector<float> emb = f.tensor("dec.token_embd.weight").values;
    emb[static_cast<size_t>(eos * H + zs)] = 1.0f;
    f.set_tensor_values("dec.token_embd.weight", emb);
    std::vector<float> gain = f.tensor("dec.output_norm.weight").values;
    gain[static_cast<size_t>(zs)] = 1.0f;
    f.set_tensor_values("dec.output_norm.weight", gain);
}

} // namespace orvel::test
