// The Whisper encoder graph (two-convolution stem, pre-norm blocks) and the
// attention pieces every Whisper graph shares.
#include <cmath>
#include <cstdio>

#include "core/debug.h"
#include "core/log.h"
#include "layers/graph.h"
#include "layers/host_gemm.h"
#include "layers/transformer_block.h"
#include "models/whisper/graphs.h"

namespace orvel::whisper {

namespace graph_ops {

namespace {

// F16 weights accumulate in F32: half-precision sums drift over d_model terms.
ggml_tensor* mul_mat_acc32(ggml_context* ctx, ggml_tensor* a, ggml_tensor* b) {
    ggml_tensor* r = ggml_mul_mat(ctx, a, b);
    if (a->type != GGML_TYPE_F32 || b->type != GGML_TYPE_F32) ggml_prec_set_acc(r, GGML_PREC_F32);
    return r;
}

} // namespace

// The weight goes first because ggml_mul_mat pairs the ne[0] of both operands, so w is stored as
// [in, out] and the result takes out as its ne[0]. A null b means a projection without bias, as
// the attention keys have.
ggml_tensor* linear(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b) {
    ggml_tensor* y = mul_mat_acc32(ctx, w, x);
    return b != nullptr ? ggml_add(ctx, y, b) : y;
}

// n_heads must divide d exactly or the reshape fails. With d=512, 8 heads and 1500 frames, [512,
// 1500, 1] becomes [64, 8, 1500, 1] and then [64, 1500, 8, 1]. The result is a permuted view of x,
// not contiguous, so a caller that needs packed memory must apply ggml_cont.
ggml_tensor* split_heads(ggml_context* ctx, ggml_tensor* x, int64_t n_heads) {
    const int64_t d = x->ne[0], n = x->ne[1], B = x->ne[2];
    ggml_tensor* r = ggml_reshape_4d(ctx, x, d / n_heads, n_heads, n, B);
    return ggml_permute(ctx, r, 0, 2, 1, 3);
}

ggml_tensor* attend(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask, float scale,
                    bool flash) {
    const int64_t hd = q->ne[0], n_q = q->ne[1], H = q->ne[2], B = q->ne[3];
    if (flash) {
        // The two zeros switch off the ALiBi bias and the logit soft cap, leaving plain scaled
        // dot-product attention that matches the explicit path below.
        ggml_tensor* r = ggml_flash_attn_ext(ctx, q, k, v, mask, scale, 0.0f, 0.0f);
        ggml_prec_set_acc(r, GGML_PREC_F32);
        return ggml_reshape_3d(ctx, r, hd * H, n_q, B); // [hd, H, n_q, B] is already contiguous
    }
    // With k as the first operand each row holds one query's scores over all keys, which is the
    // axis ggml_soft_max_ext normalises.
    ggml_tensor* kq = mul_mat_acc32(ctx, k, q); // [n_k, n_q, H, B]
    // The scores are multiplied by scale before the mask is added, so mask values are not scaled.
    kq = ggml_soft_max_ext(ctx, kq, mask, scale, 0.0f);
    // The values are transposed to bring n_k to ne[0], where it pairs with the weights.
    // ggml_mul_mat rejects a transposed first operand, hence the copy.
    ggml_tensor* vt = ggml_cont(ctx, ggml_permute(ctx, v, 1, 0, 2, 3)); // [n_k, hd, H, B]
    ggml_tensor* kqv = mul_mat_acc32(ctx, vt, kq);                       // [hd, n_q, H, B]
    // Heads must sit next to hd, in contiguous memory, before the reshape can join them into hd *
    // H.
    kqv = ggml_cont(ctx, ggml_permute(ctx, kqv, 0, 2, 1, 3));            // [hd, H, n_q, B]
    return ggml_reshape_3d(ctx, kqv, hd * H, n_q, B);
}

ggml_tensor* as_f16(ggml_context* ctx, ggml_tensor* mask) {
    if (mask == nullptr || mask->type == GGML_TYPE_F16) return mask;
    return ggml_cast(ctx, mask, GGML_TYPE_F16);
}

ggml_tensor* ffn(ggml_context* ctx, ggml_tensor* x, ggml_tensor* norm_w, ggml_tensor* norm_b, ggml_tensor* fc1_w,
                 ggml_tensor* fc1_b, ggml_tensor* fc2_w, ggml_tensor* fc2_b) {
    ggml_tensor* h = graph::layer_norm(ctx, x, norm_w, norm_b);
    h = ggml_gelu_erf(ctx, linear(ctx, h, fc1_w, fc1_b)); // the exact GELU, not ggml_gelu's tanh form
    // The residual adds the x from before the norm, so the normalised values feed only the
    // feed-forward branch.
    return ggml_add(ctx, x, linear(ctx, h, fc2_w, fc2_b));
}

ggml_tensor* input(ggml_context* ctx, ggml_type type, const char* name, int64_t ne0, int64_t ne1, int64_t ne2,
                   int64_t ne3) {
    ggml_tensor* t = ggml_new_tensor_4d(ctx, type, ne0, ne1, ne2, ne3);
    ggml_set_name(t, name);
    ggml_set_input(t);
    return t;
}

} // namespace graph_ops

namespace {

using graph_ops::linear;

// Returns t itself so that it can wrap an expression. It changes the tensor it is given, so pass
// only tensors made for this graph, not shared weights.
ggml_tensor* tap(ggml_tensor* t, const char* name) {
    graph::named(t, name);
    debug::mark_tensor_for_dump(t);
    return t;
}

// [T, C] conv output (frames fastest) plus bias, exact GELU.
ggml_tensor* conv_gelu(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* bias, ggml_tensor* x_tc, int stride) {
    ggml_tensor* y = graph::conv_1d_f32(ctx, kernel, x_tc, stride, 1, 1); // [T_out, C, 1]
    y = ggml_reshape_2d(ctx, y, y->ne[0], y->ne[1]);
    // The bias becomes [1, C] so that ggml_add repeats one value per channel along all frames;
    // left as [C] it would line up with the frame axis.
    y = ggml_add(ctx, y, ggml_reshape_2d(ctx, bias, 1, bias->ne[0]));
    return ggml_gelu_erf(ctx, y);
}

} // namespace

// Every failure returns before any field is set, so a caller can detect it by a null graph
// pointer.
WhisperEncoderGraph build_encoder_graph(ggml_context* ctx, const WhisperWeights& w, const WhisperHParams& hp,
                                        int n_mel_frames, bool flash) {
    WhisperEncoderGraph g;
    if (ctx == nullptr || n_mel_frames <= 0) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "whisper encoder: invalid arg (ctx=%p, n_mel_frames=%d)",
                static_cast<void*>(ctx), n_mel_frames);
        return g;
    }
    if (n_mel_frames % 2 != 0) {
        log_msg(ORVEL_LOG_LEVEL_ERROR,
                "whisper encoder: n_mel_frames=%d must be even (stride-2 conv2 would produce fractional T_enc)",
                n_mel_frames);
        return g;
    }
    // The second convolution has stride 2, so 3000 mel frames give 1500 encoder positions.
    const int T_enc = n_mel_frames / 2;
    if (T_enc > hp.max_source_positions) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "whisper encoder: T_enc=%d exceeds max_source_positions=%d", T_enc,
                hp.max_source_positions);
        return g;
    }
    // The layer loop indexes enc_blocks up to enc_n_layers, so the two counts must agree.
    if (w.enc_blocks.size() != static_cast<size_t>(hp.enc_n_layers) || w.conv0_w == nullptr) return g;
    const int64_t d = hp.enc_d_model, H = hp.enc_n_heads;
    // For d=512 and 8 heads the head size is 64 and the scale is 0.125.
    const float scale = 1.0f / std::sqrt(static_cast<float>(d / H));

    ggml_cgraph* gf = ggml_new_graph_custom(ctx, kEncoderNodes, false);
    if (gf == nullptr) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "whisper encoder: ggml_new_graph_custom failed");
        return g;
    }
    g.input = g.mel_in = graph_ops::input(ctx, GGML_TYPE_F32, "enc.mel.in", hp.num_mel_bins, n_mel_frames);
    debug::mark_tensor_for_dump(g.mel_in);

    // On the CPU backend alone the blocks take the shared fast form, whose
    // attention keeps F32 as the flash form's F16 keys and values do not,
    // and the stem's convolutions run in the packed product.
    transformer::BlockParams bp;
    bp.n_heads = H;
    bp.head_dim = d / H;
    bp.scale = scale;
    const bool fast = w.host_kernels && flash && transformer::takes(bp);

    // Both kernels must qualify, because the two branches keep h1 in different axis orders and
    // cannot be mixed.
    if (fast && transformer::takes_conv(w.conv0_w) && transformer::takes_conv(w.conv1_w)) {
        // Channels first out of each convolution, bias and GELU in the store.
        const int gelu = static_cast<int>(host_gemm::Act::Gelu);
        ggml_tensor* h1 = transformer::conv_1d(ctx, w.conv0_w, ggml_cont(ctx, ggml_transpose(ctx, g.mel_in)), 1, 1,
                                               w.conv0_b, gelu); // [C, T]
        // conv1_out stays null unless debugging is enabled.
        if (debug::enabled()) {
            g.conv1_out = tap(h1, "enc.conv1.out");
            ggml_build_forward_expand(gf, g.conv1_out);
        }
        // h1 is channels first here, so it is turned back to frames first for the second
        // convolution.
        g.conv2_out = tap(transformer::conv_1d(ctx, w.conv1_w, ggml_cont(ctx, ggml_transpose(ctx, h1)), 2, 1,
                                               w.conv1_b, gelu),
                          "enc.conv2.out"); // [d, T_enc]
    } else {
        // The stem keeps frames fastest ([T, C]) between the two convolutions.
        ggml_tensor* h1 = conv_gelu(ctx, w.conv0_w, w.conv0_b, ggml_cont(ctx, ggml_transpose(ctx, g.mel_in)), 1);
        if (debug::enabled()) {
            g.conv1_out = tap(ggml_cont(ctx, ggml_transpose(ctx, h1)), "enc.conv1.out");
            // The channels-first copy is a side branch that the final output does not depend on,
            // so it must be added to the graph explicitly or it would not be computed.
            ggml_build_forward_expand(gf, g.conv1_out);
        }
        ggml_tensor* h2 = conv_gelu(ctx, w.conv1_w, w.conv1_b, h1, 2);
        g.conv2_out = tap(ggml_cont(ctx, ggml_transpose(ctx, h2)), "enc.conv2.out"); // [d, T_enc]
    }

    // The whole table is the model's weight, shared by every session: it is
    // used as it is and never renamed or flagged.
    ggml_tensor* pos = w.enc_pos_emb;
    if (T_enc != hp.max_source_positions)
        pos = tap(ggml_view_2d(ctx, w.enc_pos_emb, d, T_enc, w.enc_pos_emb->nb[1], 0), "enc.pos_emb");
    g.pos_emb = pos;
    ggml_tensor* x = g.embed_out = tap(ggml_add(ctx, g.conv2_out, pos), "enc.embed.out");

    char name[64];
    for (int il = 0; il < hp.enc_n_layers; ++il) {
        const WhisperEncBlock& b = w.enc_blocks[static_cast<size_t>(il)];
        if (fast) {
            transformer::BlockView v;
            v.norm_attn_w = b.norm_attn_w, v.norm_attn_b = b.norm_attn_b;
            v.q_w = b.attn_q_w, v.q_b = b.attn_q_b, v.k_w = b.attn_k_w, v.v_w = b.attn_v_w, v.v_b = b.attn_v_b;
            v.o_w = b.attn_out_w, v.o_b = b.attn_out_b;
            v.norm_ffn_w = b.norm_ffn_w, v.norm_ffn_b = b.norm_ffn_b;
            v.fc1_w = b.ffn_fc1_w, v.fc1_b = b.ffn_fc1_b, v.fc2_w = b.ffn_fc2_w, v.fc2_b = b.ffn_fc2_b;
            // A null result leaves x as it was, and this layer alone falls through to the ordinary
            // ops below.
            if (ggml_tensor* y = transformer::block(ctx, x, v, bp)) {
                x = y;
                std::snprintf(name, sizeof name, "enc.block.%d.out", il);
                tap(x, name);
                g.block_outs.push_back(x);
                continue;
            }
        }
        ggml_tensor* h = graph::layer_norm(ctx, x, b.norm_attn_w, b.norm_attn_b);
        // split_heads gives permuted views, so q, k and v are each packed before attention.
        ggml_tensor* q = ggml_cont(ctx, graph_ops::split_heads(ctx, linear(ctx, h, b.attn_q_w, b.attn_q_b), H));
        ggml_tensor* k = ggml_cont(ctx, graph_ops::split_heads(ctx, linear(ctx, h, b.attn_k_w, nullptr), H));
        ggml_tensor* v = ggml_cont(ctx, graph_ops::split_heads(ctx, linear(ctx, h, b.attn_v_w, b.attn_v_b), H));
        // No mask is passed: each frame attends to all T_enc frames, later ones included.
        ggml_tensor* a = graph_ops::attend(ctx, q, k, v, nullptr, scale, flash);
        a = ggml_reshape_2d(ctx, a, d, T_enc);
        x = ggml_add(ctx, x, linear(ctx, a, b.attn_out_w, b.attn_out_b));
        x = graph_ops::ffn(ctx, x, b.norm_ffn_w, b.norm_ffn_b, b.ffn_fc1_w, b.ffn_fc1_b, b.ffn_fc2_w, b.ffn_fc2_b);
        std::snprintf(name, sizeof name, "enc.block.%d.out", il);
        tap(x, name);
        g.block_outs.push_back(x);
    }
    g.first_block_out = g.block_outs.front();
    g.last_block_out = g.block_outs.back();
    g.output = g.final = graph::named(graph::layer_norm(ctx, x, w.enc_final_norm_w, w.enc_final_norm_b, fast),
                                          "enc.final");
    // Marking it as an output keeps the allocator from reusing its memory, so it can be read after
    // the graph has run.
    ggml_set_output(g.final);
    ggml_build_forward_expand(gf, g.final);
    // Set last, so a non-null graph means the build completed.
    g.graph = gf;
    return g;
}

} // namespace orvel::whisper
