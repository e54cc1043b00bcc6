// Granite Speech NAR's weight handles: the conformer encoder with its two CTC
// heads and the bypass, the window projector and the text model, looked up in
// the no-data weight context with their types and shapes checked.
#pragma once

#include <vector>

#include "ggml.h"
#include "layers/granite_conformer.h"
#include "models/granite_nar/hparams.h"
#include "orvel.h"

namespace orvel::granite_nar {

// The shared block's handles; the batch norm is folded into bn_scale and
// bn_shift at load.
using GraniteNarEncBlock = granite_conformer::BlockWeights;

struct GraniteNarProjBlock {
    ggml_tensor* attn_norm_w = nullptr;
    ggml_tensor* attn_norm_b = nullptr;
    ggml_tensor* q_w = nullptr;
    ggml_tensor* q_b = nullptr;
    ggml_tensor* k_w = nullptr;
    ggml_tensor* k_b = nullptr;
    ggml_tensor* v_w = nullptr;
    ggml_tensor* v_b = nullptr;
    ggml_tensor* o_w = nullptr;
    ggml_tensor* o_b = nullptr;
    ggml_tensor* ffn_norm_w = nullptr;
    ggml_tensor* ffn_norm_b = nullptr;
    ggml_tensor* fc1_w = nullptr;
    ggml_tensor* fc1_b = nullptr;
    ggml_tensor* fc2_w = nullptr;
    ggml_tensor* fc2_b = nullptr;
};

struct GraniteNarDecBlock {
    ggml_tensor* norm_attn = nullptr;
    ggml_tensor* norm_ffn = nullptr;
    ggml_tensor* q = nullptr;
    ggml_tensor* k = nullptr;
    ggml_tensor* v = nullptr;
    ggml_tensor* o = nullptr;
    ggml_tensor* gate = nullptr;
    ggml_tensor* up = nullptr;
    ggml_tensor* down = nullptr;
};

struct GraniteNarWeights {
    ggml_tensor* input_linear_w = nullptr;
    ggml_tensor* input_linear_b = nullptr;
    ggml_tensor* ctc_proj_w = nullptr;
    ggml_tensor* ctc_proj_b = nullptr;
    ggml_tensor* ctc_bypass_w = nullptr;
    ggml_tensor* ctc_bypass_b = nullptr;
    ggml_tensor* ctc_bpe_w = nullptr; // null without the subword head
    ggml_tensor* ctc_bpe_b = nullptr;
    std::vector<GraniteNarEncBlock> enc_blocks;
    std::vector<ggml_tensor*> prj_layer_norm_w;
    std::vector<ggml_tensor*> prj_layer_norm_b;
    ggml_tensor* prj_layer_projector_w = nullptr;
    ggml_tensor* prj_layer_projector_b = nullptr;
    ggml_tensor* prj_out_norm_w = nullptr;
    ggml_tensor* prj_out_norm_b = nullptr;
    ggml_tensor* prj_out_linear_w = nullptr;
    ggml_tensor* prj_out_linear_b = nullptr;
    ggml_tensor* prj_query = nullptr;
    ggml_tensor* prj_window_positions = nullptr;
    std::vector<GraniteNarProjBlock> prj_blocks;
    ggml_tensor* token_embd = nullptr;
    std::vector<GraniteNarDecBlock> dec_blocks;
    ggml_tensor* output_norm = nullptr;
    // ggml's CPU backend is the plan's only one: the encoder runs on the
    // host kernels (packed products, host norms, attention and convolution).
    bool host_kernels = false;
};

// 1 for a null context, 4 at the first tensor that is missing or of the
// wrong type or shape (logged), else 0.
orvel_status build_granite_nar_weights(ggml_context* ctx, const GraniteNarHParams& hp, GraniteNarWeights& w);

} // namespace orvel::granite_nar
