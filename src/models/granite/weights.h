// Granite Speech's tensor catalogue: the handle records of the encoder
// blocks, the Q-Former layers and the decoder layers, and their look-up with
// type and shape checked.
#pragma once

#include <vector>

#include "ggml.h"
#include "layers/granite_conformer.h"
#include "models/granite/hparams.h"
#include "orvel.h"

namespace orvel::granite {

// The shared block's handles; the batch norm is folded into bn_scale and
// bn_shift at load.
using GraniteEncBlock = granite_conformer::BlockWeights;

struct GraniteProjBlock {
    ggml_tensor* sa_q_w = nullptr;
    ggml_tensor* sa_q_b = nullptr;
    ggml_tensor* sa_k_w = nullptr;
    ggml_tensor* sa_k_b = nullptr;
    ggml_tensor* sa_v_w = nullptr;
    ggml_tensor* sa_v_b = nullptr;
    ggml_tensor* sa_out_w = nullptr;
    ggml_tensor* sa_out_b = nullptr;
    ggml_tensor* norm_sa_w = nullptr;
    ggml_tensor* norm_sa_b = nullptr;
    ggml_tensor* ca_q_w = nullptr;
    ggml_tensor* ca_q_b = nullptr;
    ggml_tensor* ca_k_w = nullptr;
    ggml_tensor* ca_k_b = nullptr;
    ggml_tensor* ca_v_w = nullptr;
    ggml_tensor* ca_v_b = nullptr;
    ggml_tensor* ca_out_w = nullptr;
    ggml_tensor* ca_out_b = nullptr;
    ggml_tensor* norm_ca_w = nullptr;
    ggml_tensor* norm_ca_b = nullptr;
    ggml_tensor* ffn_up_w = nullptr;
    ggml_tensor* ffn_up_b = nullptr;
    ggml_tensor* ffn_down_w = nullptr;
    ggml_tensor* ffn_down_b = nullptr;
    ggml_tensor* norm_ffn_w = nullptr;
    ggml_tensor* norm_ffn_b = nullptr;
};

struct GraniteDecBlock {
    ggml_tensor* norm_attn = nullptr;
    ggml_tensor* norm_ffn = nullptr;
    ggml_tensor* q = nullptr;
    ggml_tensor* k = nullptr;
    ggml_tensor* v = nullptr;
    ggml_tensor* o = nullptr;
    ggml_tensor* gate = nullptr;
    ggml_tensor* up = nullptr;
    ggml_tensor* down = nullptr;
    ggml_tensor* gate_up = nullptr; // packed at load, in its own buffer
};

struct GraniteWeights {
    ggml_tensor* input_linear_w = nullptr;
    ggml_tensor* input_linear_b = nullptr;
    ggml_tensor* ctc_proj_w = nullptr;
    ggml_tensor* ctc_proj_b = nullptr;
    ggml_tensor* ctc_bypass_w = nullptr;
    ggml_tensor* ctc_bypass_b = nullptr;
    std::vector<GraniteEncBlock> enc_blocks;
    ggml_tensor* proj_query = nullptr;
    ggml_tensor* proj_linear_w = nullptr;
    ggml_tensor* proj_linear_b = nullptr;
    ggml_tensor* qformer_norm_w = nullptr;
    ggml_tensor* qformer_norm_b = nullptr;
    std::vector<GraniteProjBlock> proj_blocks;
    ggml_tensor* token_embd = nullptr;
    std::vector<GraniteDecBlock> dec_blocks;
    ggml_tensor* output_norm = nullptr;
    ggml_tensor* output = nullptr; // null when the head is the token embedding
    // ggml's CPU backend is the plan's only one: the encoder runs on the
    // host kernels (packed products, host norms, attention and convolution).
    bool host_kernels = false;
};

// Looks every tensor up in a context holding the file's tensors; creates
// none. 1 for a null context, 4 on the first missing or mismatching tensor
// or a decoder layer whose gate and up differ in type.
orvel_status build_granite_weights(ggml_context* ctx, const GraniteHParams& hp, GraniteWeights& w);

} // namespace orvel::granite
