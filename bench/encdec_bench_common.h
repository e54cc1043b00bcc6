// What one greedy step of an encoder-decoder model must read from memory,
// for the benchmarks that set a step's achieved rate against the measured
// memory bandwidth: the decoder's weights in the model file (tensors named
// "dec.*") apart from those a step does not touch, and the caches.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>

#include "bandwidth.h"
#include "ggml.h"
#include "gguf.h"

namespace orvel::bench {

// A step reads `weights` once, and each layer's cross keys and values over
// every encoder row and its own keys and values over the rows it attends.
struct EncDecStepBytes {
    double weights = 0;
    double per_enc_row = 0;  // all layers' cross K and V of one encoder row
    double per_self_row = 0; // all layers' self K and V of one decoded row

    double at(double enc_rows, double self_rows) const {
        return weights + per_enc_row * enc_rows + per_self_row * self_rows;
    }
};

// From the model file: every "dec.*" tensor but the cross-attention key and
// value projections (run once per utterance over the encoder's output) and
// the positional tables (a row a step); the token table in full when it is
// also the head (no "dec.head.weight" or "dec.lm_head.weight"), else one row
// of it. The caches hold `kv_type` (F16, the default precision's, unless the
// family keeps F32), rows d_kv wide; `layers` decoder layers.
inline EncDecStepBytes encdec_step_bytes(const std::filesystem::path& gguf_path, int64_t layers, int64_t d_kv,
                                         ggml_type kv_type = GGML_TYPE_F16) {
    EncDecStepBytes b;
    gguf_init_params ip{true, nullptr};
    gguf_context* g = gguf_init_from_file(gguf_path.c_str(), ip);
    if (g == nullptr) return b;
    bool own_head = false;
    for (int64_t i = 0; i < gguf_get_n_tensors(g); ++i)
        own_head = own_head || std::strcmp(gguf_get_tensor_name(g, i), "dec.head.weight") == 0 ||
                   std::strcmp(gguf_get_tensor_name(g, i), "dec.lm_head.weight") == 0;
    for (int64_t i = 0; i < gguf_get_n_tensors(g); ++i) {
        const std::string name = gguf_get_tensor_name(g, i);
        if (name.rfind("dec.", 0) != 0) continue;
        if (name.find("cross_attn.k.") != std::string::npos || name.find("cross_attn.v.") != std::string::npos)
            continue;
        if (name.find("pos_e") != std::string::npos) continue; // pos_emb, pos_enc
        const bool table = name == "dec.token_embd.weight" || name == "dec.embed.token.weight";
        if (table && own_head) {
            const int64_t* ne = gguf_get_tensor_ne(g, i);
            b.weights += static_cast<double>(ggml_row_size(gguf_get_tensor_type(g, i), ne[0]));
            continue;
        }
        b.weights += static_cast<double>(gguf_get_tensor_size(g, i));
    }
    gguf_free(g);
    b.per_enc_row = 2.0 * static_cast<double>(layers) * static_cast<double>(ggml_row_size(kv_type, d_kv));
    b.per_self_row = b.per_enc_row;
    return b;
}

} // namespace orvel::bench
