// Graph builders of the SAN-M encoder block (self-attention with a memory
// block) stacked by the FunASR encoders, and the host sinusoidal position
// table they add to their input.
//
// A SAN-M block is a pre-norm transformer block whose attention output has an
// FSMN branch added: a depthwise convolution over time of the attention's
// values. Builders only add nodes to the caller's context and return the
// result, or null after a logged error. Activations are [width, T, B].
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "ggml.h"
#include "layers/graph.h"

namespace orvel::sanm {

// One block's weights; linear weights are [in, out]. Only the norm biases may be null.
struct SanmBlockView {
    ggml_tensor* norm1_w = nullptr; // attention input layer norm
    ggml_tensor* norm1_b = nullptr; // opt
    ggml_tensor* qkv_w = nullptr;   // [d_in, 3 d]: Q, K, V
    ggml_tensor* qkv_b = nullptr;
    ggml_tensor* attn_out_w = nullptr; // [d, d]
    ggml_tensor* attn_out_b = nullptr;
    ggml_tensor* fsmn_w = nullptr;  // depthwise kernel [kernel, 1, d], F32 or F16
    ggml_tensor* norm2_w = nullptr; // feed-forward input layer norm
    ggml_tensor* norm2_b = nullptr; // opt
    ggml_tensor* fc1_w = nullptr;   // [d, d_ff]
    ggml_tensor* fc1_b = nullptr;
    ggml_tensor* fc2_w = nullptr; // [d_ff, d]
    ggml_tensor* fc2_b = nullptr;
};

struct SanmBlockParams {
    int32_t n_heads = 0;
    int32_t d = 0;           // attention width
    int32_t fsmn_kernel = 0; // odd
    ggml_tensor* attn_mask = nullptr; // opt, additive F32, e.g. [T, 1, 1, B] key padding
    ggml_tensor* fsmn_mask = nullptr; // opt, multiplicative F32, e.g. [1, T, B] on the values
    bool flash = false;               // used only without attn_mask
    // ggml's CPU backend is the plan's only one: products in the packed
    // product with their bias and residual stored by it, and the norms, the
    // attention (any mask, any length, in memory linear in it) and the FSMN
    // memory as host operators. Falls back to the graph form where one of
    // them does not take its operands.
    bool host = false;
};

// Layer norm over dimension 0, eps 1e-12, times w, plus b when given; with
// `host`, one host operator.
ggml_tensor* sv_layer_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b);
ggml_tensor* sv_layer_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, bool host);

// v [d, T, B] -> [d, T, B]: the depthwise convolution over time of v (times
// the mask when given), plus v itself, unmasked.
ggml_tensor* fsmn_branch(ggml_context* ctx, ggml_tensor* v, ggml_tensor* kernel, int32_t kernel_size,
                         ggml_tensor* mask);

// x [d_in, T, B] (already normalised) -> [d, T, B]: multi-head attention over
// the fused projection plus the FSMN memory of its values.
ggml_tensor* sanm_attention(ggml_context* ctx, ggml_tensor* x, const SanmBlockView& view,
                            const SanmBlockParams& params);

// fc2 . ReLU(fc1 . x + b1) + b2.
ggml_tensor* sanm_ffn(ggml_context* ctx, ggml_tensor* x, const SanmBlockView& view);
ggml_tensor* sanm_ffn(ggml_context* ctx, ggml_tensor* x, const SanmBlockView& view, bool host);

// a = x + attention(LN1(x)); a + FFN(LN2(a)). Input width d.
ggml_tensor* sanm_block_residual(ggml_context* ctx, ggml_tensor* x, const SanmBlockView& view,
                                 const SanmBlockParams& params);

// The first block, whose input width is not d: y = attention(LN1(x)) with no
// residual; y + FFN(LN2(y)).
ggml_tensor* sanm_block_projection(ggml_context* ctx, ggml_tensor* x, const SanmBlockView& view,
                                   const SanmBlockParams& params);

// One residual block of a stack of n, the i-th: its output named by `fmt`
// (with i) and kept for dumps when it is the first, middle (n / 2) or last,
// and stored in first, mid or last accordingly. Null on a failed block.
ggml_tensor* tapped_residual_block(ggml_context* ctx, ggml_tensor* x, const SanmBlockView& view,
                                   const SanmBlockParams& params, size_t i, size_t n, const char* fmt,
                                   ggml_tensor*& first, ggml_tensor*& mid, ggml_tensor*& last);

// A stack of residual blocks (anything with a `view()`), tapped as above.
template <class Block>
ggml_tensor* run_residual_blocks(ggml_context* ctx, ggml_tensor* x, const std::vector<Block>& blocks,
                                 const SanmBlockParams& params, const char* fmt, ggml_tensor*& first,
                                 ggml_tensor*& mid, ggml_tensor*& last) {
    const size_t n = blocks.size();
    for (size_t i = 0; i < n && x != nullptr; ++i)
        x = tapped_residual_block(ctx, x, blocks[i].view(), params, i, n, fmt, first, mid, last);
    return x;
}

// The FunASR encoders' stack after their embedding: the first block (its
// residual a projection), the residual blocks and their norm, then the tp
// blocks and theirs. `w` has the stack's weights and `g` its taps (the
// fields of the families' encoder graphs), each output named and kept for
// the dumps. Null on a failed block or norm.
template <class Weights, class Graph>
ggml_tensor* encoder_stack(ggml_context* ctx, ggml_tensor* x, const Weights& w, const SanmBlockParams& bp, Graph& g) {
    x = sanm_block_projection(ctx, x, w.encoders0.view(), bp);
    if (x == nullptr) return nullptr;
    g.encoders0_out = graph::dumped(x, "enc.encoders0.0.out");
    x = run_residual_blocks(ctx, x, w.encoders, bp, "enc.encoders.%d.out", g.enc_first, g.enc_mid, g.enc_last);
    if (x != nullptr) x = sv_layer_norm(ctx, x, w.after_norm_w, w.after_norm_b, bp.host);
    if (x == nullptr) return nullptr;
    g.after_norm = graph::dumped(x, "enc.after_norm.out");
    x = run_residual_blocks(ctx, x, w.tp_encoders, bp, "enc.tp_encoders.%d.out", g.tp_first, g.tp_mid, g.tp_last);
    if (x != nullptr) x = sv_layer_norm(ctx, x, w.tp_norm_w, w.tp_norm_b, bp.host);
    if (x == nullptr) return nullptr;
    g.tp_norm = graph::dumped(x, "enc.tp_norm.out");
    return x;
}

// T rows of d floats for positions 1 .. T: sines in the first d / 2 columns,
// cosines in the next d / 2 (the last column of an odd d stays 0). Empty for
// T <= 0 or d <= 0; zeros for d <= 3.
void build_sinusoidal_pe(std::vector<float>& out, int32_t d, int32_t T);

} // namespace orvel::sanm
