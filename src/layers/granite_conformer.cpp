/*
 * Adds the nodes of one conformer block, or of the CTC feedback, to a ggml context; values appear
 * only when the caller computes the graph. Each sub-layer takes the stream the previous one
 * returned, and the weight structs are repacked into the form the shared layer builders expect.
 * read_by is used on a finished graph to learn whether an input is needed.
 */
#include "layers/granite_conformer.h"

#include "layers/conformer.h"
#include "layers/graph.h"
#include "layers/host_gemm.h"
#include "layers/shaw_attention.h"

namespace orvel::granite_conformer {

namespace {

constexpr float kNormEps = 1e-5f;

} // namespace

ggml_tensor* encoder_block(ggml_context* ctx, ggml_tensor* x, const BlockWeights& w, const BlockInputs& in, bool host,
                           BlockTaps* taps) {
    x = conformer::macaron_ff_residual(ctx, x, w.norm_ff1_w, w.norm_ff1_b, w.ff1_up_w, w.ff1_up_b, w.ff1_down_w,
                                       w.ff1_down_b, host);
    if (taps != nullptr) taps->post_ff1 = x;
    ShawAttnWeights aw;
    aw.norm_w = w.norm_attn_w;
    aw.norm_b = w.norm_attn_b;
    aw.q_w = w.attn_q_w;
    aw.kv_w = w.attn_kv_w;
    aw.rel_pos_emb = w.attn_rel_pos_emb;
    aw.out_w = w.attn_out_w;
    aw.out_b = w.attn_out_b;
    x = shaw_block_attn(ctx, x, in.zero_pad, in.dist_idx, in.block_mask, aw, in.n_heads, in.head_dim, in.context_size,
                        in.n_blocks, in.T, kNormEps, x, host);
    // The later taps keep their earlier values on this path; post_ff1 has already been set.
    if (x == nullptr) return nullptr;
    if (taps != nullptr) taps->post_attn = x;
    ConvModuleWeights cw;
    cw.norm_w = w.norm_conv_w;
    cw.norm_b = w.norm_conv_b;
    cw.pw1_w = w.conv_pw1_w;
    cw.pw1_b = w.conv_pw1_b;
    cw.dw_w = w.conv_dw_w;
    // The convolution takes the folded scale and shift, so they must be filled in beforehand;
    // bn_w, bn_b, bn_mean and bn_var are not read here.
    cw.bn_scale = w.bn_scale;
    cw.bn_shift = w.bn_shift;
    cw.pw2_w = w.conv_pw2_w;
    cw.pw2_b = w.conv_pw2_b;
    x = conv_module(ctx, x, cw, in.conv_kernel, x, host);
    if (taps != nullptr) taps->post_conv = x;
    x = conformer::macaron_ff_residual(ctx, x, w.norm_ff2_w, w.norm_ff2_b, w.ff2_up_w, w.ff2_up_b, w.ff2_down_w,
                                       w.ff2_down_b, host);
    if (taps != nullptr) taps->post_ff2 = x;
    return graph::layer_norm(ctx, x, w.norm_post_w, w.norm_post_b, host);
}

ggml_tensor* ctc_feedback(ggml_context* ctx, ggml_tensor* x, const CtcFeedbackWeights& w, bool host,
                          ggml_tensor** logits, ggml_tensor** probs) {
    ggml_tensor* l = host_gemm::linear(ctx, w.proj_w, x, w.proj_b, host);
    // Normalizes over the first dimension, the classes, separately for each frame.
    ggml_tensor* p = ggml_soft_max(ctx, l);
    if (logits != nullptr) *logits = l;
    if (probs != nullptr) *probs = p;
    return host_gemm::linear_residual(ctx, w.bypass_w, p, w.bypass_b, 1.0f, x, host);
}

ggml_tensor* read_by(const ggml_cgraph* g, ggml_tensor* t) {
    if (g == nullptr || t == nullptr) return nullptr;
    // ggml's graph accessors take a non-const pointer; the graph is not modified.
    ggml_cgraph* graph = const_cast<ggml_cgraph*>(g);
    for (int i = 0; i < ggml_graph_n_nodes(graph); ++i) {
        const ggml_tensor* n = ggml_graph_node(graph, i);
        // Unused source slots are null and cannot match, since a null t was turned away above. A
        // read through a view is found as well, because the view is a node with t as its source.
        for (const ggml_tensor* s : n->src)
            if (s == t) return t;
    }
    return nullptr;
}

} // namespace orvel::granite_conformer
