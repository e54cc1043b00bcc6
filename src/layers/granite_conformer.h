// One conformer block of the Granite Speech encoders (both the
// autoregressive and the non-autoregressive family): half-step feed-forward,
// block-local Shaw self-attention, convolution module, half-step
// feed-forward, final layer norm; and the CTC posterior fed back into the
// residual stream in the middle of their stacks.
#pragma once

#include <cstdint>

#include "ggml.h"

namespace orvel::granite_conformer {

struct BlockWeights {
    ggml_tensor* norm_ff1_w = nullptr;
    ggml_tensor* norm_ff1_b = nullptr;
    ggml_tensor* ff1_up_w = nullptr;
    ggml_tensor* ff1_up_b = nullptr;
    ggml_tensor* ff1_down_w = nullptr;
    ggml_tensor* ff1_down_b = nullptr;
    ggml_tensor* norm_attn_w = nullptr;
    ggml_tensor* norm_attn_b = nullptr;
    ggml_tensor* attn_q_w = nullptr;
    ggml_tensor* attn_kv_w = nullptr; // keys first, then values
    ggml_tensor* attn_out_w = nullptr;
    ggml_tensor* attn_out_b = nullptr;
    ggml_tensor* attn_rel_pos_emb = nullptr;
    ggml_tensor* norm_conv_w = nullptr;
    ggml_tensor* norm_conv_b = nullptr;
    ggml_tensor* conv_pw1_w = nullptr;
    ggml_tensor* conv_pw1_b = nullptr;
    ggml_tensor* conv_dw_w = nullptr;
    ggml_tensor* bn_w = nullptr;
    ggml_tensor* bn_b = nullptr;
    ggml_tensor* bn_mean = nullptr;
    ggml_tensor* bn_var = nullptr;
    ggml_tensor* conv_pw2_w = nullptr;
    ggml_tensor* conv_pw2_b = nullptr;
    ggml_tensor* bn_scale = nullptr; // the batch norm folded at load
    ggml_tensor* bn_shift = nullptr;
    ggml_tensor* norm_ff2_w = nullptr;
    ggml_tensor* norm_ff2_b = nullptr;
    ggml_tensor* ff2_up_w = nullptr;
    ggml_tensor* ff2_up_b = nullptr;
    ggml_tensor* ff2_down_w = nullptr;
    ggml_tensor* ff2_down_b = nullptr;
    ggml_tensor* norm_post_w = nullptr;
    ggml_tensor* norm_post_b = nullptr;
};

// What every block of one encoder graph shares: the attention's inputs (as
// shaw_block_attn takes them) and the geometry.
struct BlockInputs {
    ggml_tensor* zero_pad = nullptr;
    ggml_tensor* dist_idx = nullptr;
    ggml_tensor* block_mask = nullptr;
    int32_t n_heads = 0;
    int32_t head_dim = 0;
    int32_t context_size = 0;
    int32_t n_blocks = 0;
    int32_t T = 0;
    int32_t conv_kernel = 0;
};

// An encoder graph's block inputs (its zero_pad, attention_dists and
// last_block_mask) with the family's attention and convolution sizes.
template <class Graph, class HParams>
BlockInputs block_inputs(const Graph& g, const HParams& hp, int32_t context_size, int32_t n_blocks, int32_t T) {
    BlockInputs in;
    in.zero_pad = g.zero_pad;
    in.dist_idx = g.attention_dists;
    in.block_mask = g.last_block_mask;
    in.n_heads = hp.enc_n_heads;
    in.head_dim = hp.enc_head_dim;
    in.context_size = context_size;
    in.n_blocks = n_blocks;
    in.T = T;
    in.conv_kernel = hp.enc_conv_kernel_size;
    return in;
}

// The residual stream after each sub-layer, for dumps.
struct BlockTaps {
    ggml_tensor* post_ff1 = nullptr;
    ggml_tensor* post_attn = nullptr;
    ggml_tensor* post_conv = nullptr;
    ggml_tensor* post_ff2 = nullptr;
};

// x [d_model, T] through one block; null after a logged error. With `taps`
// the intermediate streams are recorded there.
ggml_tensor* encoder_block(ggml_context* ctx, ggml_tensor* x, const BlockWeights& w, const BlockInputs& in, bool host,
                           BlockTaps* taps = nullptr);

struct CtcFeedbackWeights {
    ggml_tensor* proj_w = nullptr;   // [d_model, classes]
    ggml_tensor* proj_b = nullptr;
    ggml_tensor* bypass_w = nullptr; // [classes, d_model]
    ggml_tensor* bypass_b = nullptr;
};

template <class Weights>
CtcFeedbackWeights ctc_feedback_weights(const Weights& w) {
    CtcFeedbackWeights c;
    c.proj_w = w.ctc_proj_w;
    c.proj_b = w.ctc_proj_b;
    c.bypass_w = w.ctc_bypass_w;
    c.bypass_b = w.ctc_bypass_b;
    return c;
}

// x + bypass(softmax(proj(x))): the CTC head's posterior per frame fed back.
// The head's logits and posterior go to *logits and *probs when asked.
ggml_tensor* ctc_feedback(ggml_context* ctx, ggml_tensor* x, const CtcFeedbackWeights& w, bool host,
                          ggml_tensor** logits = nullptr, ggml_tensor** probs = nullptr);

// t when some node of g reads it, else null: an input the graph ended up
// not needing (the attention's padding frames on the host form) gets no
// memory, so its caller must not upload to it.
ggml_tensor* read_by(const ggml_cgraph* g, ggml_tensor* t);

} // namespace orvel::granite_conformer
