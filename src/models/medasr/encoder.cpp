/*
 * Lays out the tensor graph that takes log-mel frames through subsampling, conformer blocks and a
 * CTC head, without computing anything itself. The arguments are checked first, then the named
 * inputs are created, then the layers are chained so that each takes the last one's output, and
 * the graph object is made at the end from the finished logits. The small helpers wrap one layer
 * step each and choose between ggml's operators and the host kernels. Batch norm reaches the
 * blocks as per-layer scale and shift inputs, which have to be filled along with the mel frames,
 * positions and masks before the graph is computed.
 */
#include "models/medasr/encoder.h"

#include <atomic>
#include <cmath>
#include <cstdio>

#include "core/debug.h"
#include "core/env.h"
#include "core/log.h"
#include "layers/conformer.h"
#include "layers/graph.h"
#include "layers/host_attention.h"
#include "layers/host_conv.h"
#include "layers/host_gemm.h"
#include "layers/host_ops.h"
#include "layers/host_rope.h"

namespace orvel::medasr {

namespace {

// 2^24 floats are 64 MiB of F32 scores. With 8 heads and one item, 1448 frames give 1448 x 1448 x
// 8 = 16773632 and fit, while 1449 frames give 16796808 and pass the limit.
constexpr int64_t kPlainTableFloats = int64_t{1} << 24;
// Atomic because the test hook may swap it while another thread builds a graph. The value guards
// no other data, so the relaxed load in attention() is enough.
std::atomic<int64_t> g_plain_table_floats{kPlainTableFloats};
// Graph nodes the attention's row blocks may add over every layer: the
// fixed-size graph holds some 60 nodes a layer, for at most 64 layers.
constexpr int64_t kRowBlockSpareNodes = 2048;

// w x + b: in the packed product where `host`, else ggml's, F16 and quantised
// weights accumulating in F32.
ggml_tensor* dense(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, ggml_tensor* b, bool host) {
    if (host) return host_gemm::linear(ctx, w, x, b, true);
    ggml_tensor* y = ggml_mul_mat(ctx, w, x);
    if (w->type != GGML_TYPE_F32) ggml_prec_set_acc(y, GGML_PREC_F32);
    return ggml_add(ctx, y, b);
}

// With `host` (ggml's CPU backend) the norm and its gain are one node.
ggml_tensor* norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, float eps, bool host) {
    // takes_norm can decline a tensor even on the host. The norm and its gain are then separate
    // ggml nodes, and a null gain leaves the bare norm.
    if (host && host_conv::takes_norm(x, w, nullptr)) return host_conv::layer_norm_eps(ctx, x, w, nullptr, eps);
    ggml_tensor* y = ggml_norm(ctx, x, eps);
    return w != nullptr ? ggml_mul(ctx, y, w) : y;
}

// A residual weight of exactly 1 leaves its operand as it is.
ggml_tensor* weighted(ggml_context* ctx, ggml_tensor* x, float wgt) {
    return wgt == 1.0f ? x : ggml_scale(ctx, x, wgt);
}

// The name is how an input can be found in the graph later, and the input flag makes ggml's
// allocator place it up front, so that data written before the compute isn't overwritten by
// another node. A null result is passed up for the builder to handle.
ggml_tensor* input(ggml_context* ctx, ggml_type type, const char* name, int64_t ne0, int64_t ne1 = 1,
                   int64_t ne2 = 1, int64_t ne3 = 1) {
    ggml_tensor* t = ggml_new_tensor_4d(ctx, type, ne0, ne1, ne2, ne3);
    if (t == nullptr) return nullptr;
    ggml_set_name(t, name);
    ggml_set_input(t);
    return t;
}

// Returns the tensor it was given, so a call can wrap an expression without adding a node.
ggml_tensor* keep(ggml_tensor* t, const char* name) {
    ggml_set_name(t, name);
    debug::mark_tensor_for_dump(t);
    return t;
}

// With `host` the products run in host_gemm's packed product, SiLU and the
// weighted residual applied as its sums are stored.
ggml_tensor* feed_forward(ggml_context* ctx, ggml_tensor* x, ggml_tensor* norm_w, ggml_tensor* up, ggml_tensor* down,
                          const MedAsrHParams& hp, bool host) {
    // Gives w0 * x + w1 * down(silu(up(norm(x)))). The norm reads x before the weighting: with w0
    // = 1.5 and w1 = 0.5, an x of 2 and a branch value of 4 give 3 + 2 = 5.
    return host_gemm::feed_forward_residual(ctx, up, nullptr, host_gemm::Act::Silu, down, nullptr,
                                            norm(ctx, x, norm_w, hp.layer_norm_eps, host), hp.ff_residual_w1,
                                            weighted(ctx, x, hp.ff_residual_w0), host);
}

// Takes x as (h, T, B) and returns it with the attention output added. Three forms are tried in
// order: the host operator, ggml's flash attention, then plain scores. Only the plain form applies
// pad_mask, so a caller with a mask must pass flash as false.
ggml_tensor* attention(ggml_context* ctx, ggml_tensor* x, const MedAsrBlock& b, const MedAsrHParams& hp,
                       const host_rope::Table& rope, ggml_tensor* pad_mask, bool flash, bool host,
                       int64_t max_blocks) {
    // The head width is exact only because the hparams reader rejects a hidden size that n_heads
    // doesn't divide. For h = 512 and n = 8, e is 64 and the score scale below is 1/8.
    const int64_t h = hp.hidden, n = hp.n_heads, e = h / n, T = x->ne[1], B = x->ne[2];
    ggml_tensor* a = norm(ctx, x, b.norm_attn_w, hp.layer_norm_eps, host);
    ggml_tensor* q = ggml_reshape_4d(ctx, host_gemm::mul_mat(ctx, b.attn_q_w, a, host), e, n, T, B);
    ggml_tensor* k = ggml_reshape_4d(ctx, host_gemm::mul_mat(ctx, b.attn_k_w, a, host), e, n, T, B);
    ggml_tensor* v = ggml_reshape_4d(ctx, host_gemm::mul_mat(ctx, b.attn_v_w, a, host), e, n, T, B);
    const float scale = 1.0f / std::sqrt(static_cast<float>(e));
    // On the host the flash form is one operator that keeps F32, reads the
    // heads in the projections' own layout and rotates them as it reads.
    const bool fold = flash && host && rope.angles != nullptr;
    // When the host operator is going to rotate the heads itself, rotating them here as well would
    // apply the angles twice.
    if (!fold) {
        q = host_rope::neox(ctx, q, rope);
        k = host_rope::neox(ctx, k, rope);
    }
    if (flash && host) {
        host_attention::Inputs in;
        in.q = ggml_reshape_3d(ctx, q, h, T, B);
        in.k = ggml_reshape_3d(ctx, k, h, T, B);
        in.v = ggml_reshape_3d(ctx, v, h, T, B);
        in.n_heads = n;
        in.scale = scale;
        in.rope = fold ? rope.angles : nullptr;
        // attend may return null, in which case the code falls through to the ggml forms with the
        // same q, k and v.
        if (ggml_tensor* o = host_attention::attend(ctx, in))
            return host_gemm::linear_residual(ctx, b.attn_o_w, o, nullptr, 1.0f, x, host);
    }
    // Getting here with fold set means the host operator declined, so q and k are still without
    // positions and must be rotated before the forms below read them.
    if (fold) {
        q = host_rope::neox(ctx, q, rope);
        k = host_rope::neox(ctx, k, rope);
    }
    q = ggml_permute(ctx, q, 0, 2, 1, 3); // (e, T, n, B)
    k = ggml_permute(ctx, k, 0, 2, 1, 3);
    ggml_tensor* o = nullptr;
    if (flash) {
        // Flash attention reads the permuted views through their strides and
        // already returns (e, n, T, B), the order the output projection reads.
        o = ggml_flash_attn_ext(ctx, q, k, ggml_permute(ctx, v, 0, 2, 1, 3), nullptr, scale, 0.0f, 0.0f);
        o = ggml_reshape_3d(ctx, o, h, T, B);
    } else {
        // Past kPlainTableFloats score floats the queries go in blocks of
        // rows, so a padded batch or a run without flash attention holds no
        // table that grows with the square of the length.
        q = ggml_cont(ctx, q);
        k = ggml_cont(ctx, k);
        // ggml_mul_mat sums over the first dimension, so the values need time there for the scores
        // to weight them over the key frames.
        ggml_tensor* vt = ggml_cont(ctx, ggml_permute(ctx, v, 1, 2, 0, 3)); // (T, e, n, B)
        o = graph::plain_attention(ctx, q, k, vt, pad_mask, scale, g_plain_table_floats.load(std::memory_order_relaxed),
                                   max_blocks); // (e, n, T, B)
        o = ggml_reshape_3d(ctx, o, h, T, B);
    }
    // x goes in unscaled with a factor of 1 beside it, unlike the feed-forward and convolution
    // steps, whose residual weights come from the hparams.
    return host_gemm::linear_residual(ctx, b.attn_o_w, o, nullptr, 1.0f, x, host);
}

} // namespace

EncoderBuild build_encoder_graph(ggml_context* ctx, const MedAsrWeights& w, const MedAsrHParams& hp, int n_frames,
                                 const char* backend_name, int batch, bool with_masks) {
    EncoderBuild eb;
    if (ctx == nullptr || n_frames < 1) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "medasr encoder: invalid arg (ctx=%p, n_mel_frames=%d)",
                static_cast<void*>(ctx), n_frames);
        return eb;
    }
    // Unpadded convolutions need 3K - 2 frames for one output frame; fewer
    // would reach ggml with an empty or negative length.
    const int32_t T2 = encoder_frames(hp, n_frames);
    // T2 also sizes the positions and both masks, so encoder_frames has to agree with the length
    // the two convolutions really produce.
    if (T2 < 1) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "medasr encoder: %d mel frames are fewer than the %d the subsampling needs",
                n_frames, min_mel_frames(hp));
        return eb;
    }
    // The loops below run over the loaded blocks, so a count that differs from n_layers would
    // build a shorter or longer model. The width and head count are tested here because both are
    // used in divisions later.
    if (w.blocks.size() != static_cast<size_t>(hp.n_layers) || hp.hidden < 1 || hp.n_heads < 1) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "medasr encoder: %zu blocks loaded but n_layers=%d", w.blocks.size(),
                hp.n_layers);
        return eb;
    }
    const int64_t B = batch > 1 ? batch : 1;
    const int64_t M = hp.num_mel_bins, h = hp.hidden;
    const bool host = host_ops::runs_on_host(backend_name);

    eb.mel_in = input(ctx, GGML_TYPE_F32, "mel.in", M, n_frames, 1, B);
    if (eb.mel_in == nullptr) return eb;
    debug::mark_tensor_for_dump(eb.mel_in);
    const bool direct_pw = conformer::detect_direct_pw(backend_name);

    // Subsampling.
    ggml_tensor* x = ggml_reshape_3d(ctx, eb.mel_in, M, n_frames, B);
    // The backend alone decides `host`, which covers ReLU and some of the norms. Packed products
    // also need the flag carried by the weights.
    const bool host_products = host && w.host_products;
    x = dense(ctx, w.dense_0_w, x, w.dense_0_b, host_products);
    x = keep(host_ops::relu(ctx, x, host), "enc.subsampling.dense_0.out");
    eb.dense_0_out = x;
    // The convolution reads (length, channels, batch), so time moves to the front, and ggml_cont
    // turns the strided view into contiguous data.
    x = ggml_cont(ctx, ggml_transpose(ctx, x)); // (T, h, B)
    // Stride 2 without padding is fixed here, matching the halving in encoder_frames. The hparams
    // reader refuses files with another stride.
    x = graph::conv_1d_host(ctx, w.conv_0_w, x, 2, 0, 1, host_products);
    // The bias becomes (1, h, 1), so ggml_add repeats one value per channel over all frames and
    // items.
    x = ggml_add(ctx, x, ggml_reshape_3d(ctx, w.conv_0_b, 1, h, 1));
    x = keep(host_ops::relu(ctx, x, host), "enc.subsampling.conv_0.out");
    eb.conv_0_out = x;
    x = graph::conv_1d_host(ctx, w.conv_1_w, x, 2, 0, 1, host_products);
    x = ggml_add(ctx, x, ggml_reshape_3d(ctx, w.conv_1_b, 1, hp.sub_channels, 1));
    x = keep(host_ops::relu(ctx, x, host), "enc.subsampling.conv_1.out");
    eb.conv_1_out = x;
    x = ggml_cont(ctx, ggml_transpose(ctx, x)); // (C, T2, B)
    ggml_tensor* d1 = w.dense_1_w;
    // A dense_1 weight that is neither F32 nor F16 is expanded to F32 inside the graph, whereas
    // dense_0 above is used in its stored type.
    if (d1->type != GGML_TYPE_F32 && d1->type != GGML_TYPE_F16) d1 = ggml_cast(ctx, d1, GGML_TYPE_F32);
    x = dense(ctx, d1, x, w.dense_1_b, host_products);
    eb.subsampling_out = keep(x, "enc.subsampling.out");

    // The count check above lets this through only when n_layers is 0 too, which check_bounds
    // rejects for a file. The graph then ends at the subsampling output and has no logits.
    if (w.blocks.empty()) {
        ggml_set_output(x);
        eb.out = x;
        eb.graph = ggml_new_graph(ctx);
        if (eb.graph == nullptr) {
            log_msg(ORVEL_LOG_LEVEL_ERROR, "medasr encoder: ggml_new_graph_custom failed");
            eb.out = nullptr;
            return eb;
        }
        ggml_build_forward_expand(eb.graph, x);
        return eb;
    }

    eb.positions = input(ctx, GGML_TYPE_I32, "enc.positions", T2);
    // A single item has no padding to hide. Leaving the masks out also keeps flash attention
    // available.
    const bool masks = B > 1 && with_masks;
    if (masks) {
        // The dimensions of 1 let one value per key frame spread over all query rows and heads of
        // that item. The convolution mask has its item index one dimension earlier, since those
        // tensors have no head dimension.
        eb.attn_pad_mask = input(ctx, GGML_TYPE_F32, "enc.attn_pad_mask", T2, 1, 1, B);
        eb.conv_pad_mask = input(ctx, GGML_TYPE_F32, "enc.conv_pad_mask", T2, 1, B, 1);
    }
    const size_t nl = w.blocks.size();
    eb.bn_scale.assign(nl, nullptr);
    eb.bn_shift.assign(nl, nullptr);
    // ggml_set_name copies the text into the tensor, so one buffer can be reused for every block.
    char name[64];
    for (size_t i = 0; i < nl; ++i) {
        std::snprintf(name, sizeof name, "enc.block.%zu.conv_bn.scale", i);
        eb.bn_scale[i] = input(ctx, GGML_TYPE_F32, name, h);
        std::snprintf(name, sizeof name, "enc.block.%zu.conv_bn.bias", i);
        eb.bn_shift[i] = input(ctx, GGML_TYPE_F32, name, h);
        if (eb.bn_scale[i] == nullptr || eb.bn_shift[i] == nullptr) {
            // mel_in is already set by now, so it is cleared to report the failure.
            eb.mel_in = nullptr;
            return eb;
        }
    }
    if (eb.positions == nullptr || (masks && (eb.attn_pad_mask == nullptr || eb.conv_pad_mask == nullptr))) {
        eb.mel_in = nullptr;
        return eb;
    }

    bool flash = true, flash_unused = false;
    flash::apply_env_overrides(flash, flash_unused);
    // The flash calls in attention() are given no mask, so with padding present they would let
    // padded frames into the scores. The plain form is used instead.
    flash = flash && eb.attn_pad_mask == nullptr;
    eb.flash = flash;

    conformer::BlockParams cp;
    cp.d_model = hp.hidden;
    cp.n_heads = hp.n_heads;
    cp.conv_kernel = hp.conv_kernel;
    // The shared conformer code supplies only the convolution module here. Attention is built by
    // attention() above.
    cp.flash = false;
    cp.direct_pw = direct_pw;
    cp.direct_dw = true;
    cp.host_kernels = host;
    cp.host_products = host && w.host_products;
    cp.att_context_left = -1;
    cp.att_context_right = -1;
    // The two sides add up to kernel - 1, which keeps the length at T2 for the residual sum. A
    // kernel of 32 gets 15 on the left and 16 on the right.
    cp.conv_context_left = (hp.conv_kernel - 1) / 2;
    cp.conv_context_right = hp.conv_kernel - 1 - cp.conv_context_left;
    cp.conv_pad_mask = eb.conv_pad_mask;

    eb.block_outputs.assign(nl, nullptr);
    // At 64 layers, 64 x 60 + 2048 = 5888 nodes, which stays within kEncoderGraphNodes.
    const int64_t max_blocks = graph::plain_attention_max_blocks(static_cast<int64_t>(nl), kRowBlockSpareNodes);
    // Every block rotates at the same positions: one table of angles for all.
    const host_rope::Table rope = host_rope::table(ctx, eb.positions, static_cast<int>(hp.hidden / hp.n_heads),
                                                   hp.rope_theta, hp.max_pos_emb, host);
    for (size_t i = 0; i < nl; ++i) {
        const MedAsrBlock& b = w.blocks[i];
        ggml_tensor* x1 = feed_forward(ctx, x, b.norm_ff1_w, b.ff1_up_w, b.ff1_down_w, hp, cp.host_products);
        ggml_tensor* x2 =
            attention(ctx, x1, b, hp, rope, eb.attn_pad_mask, flash, cp.host_products, max_blocks);

        conformer::BlockView view;
        view.pw1_w = b.conv_pw1_w;
        view.dw_w = b.conv_dw_w;
        view.pw2_w = b.conv_pw2_w;
        view.bn_scale = eb.bn_scale[i];
        view.bn_shift = eb.bn_shift[i];
        ggml_tensor* xn = norm(ctx, x2, b.norm_conv_w, hp.layer_norm_eps, host);
        // The residual takes x2 from before the norm, while the convolution reads the normalised
        // xn.
        ggml_tensor* x3 = conformer::conv_module_residual(ctx, xn, view, cp, weighted(ctx, x2, hp.conv_residual_w0),
                                                          hp.conv_residual_w1);
        if (x3 == nullptr) {
            log_msg(ORVEL_LOG_LEVEL_ERROR, "medasr encoder: block %zu convolution module build failed", i);
            eb.mel_in = nullptr;
            return eb;
        }
        ggml_tensor* x4 = feed_forward(ctx, x3, b.norm_ff2_w, b.ff2_up_w, b.ff2_down_w, hp, cp.host_products);
        std::snprintf(name, sizeof name, "enc.block.%zu.out", i);
        x = keep(norm(ctx, x4, b.norm_post_w, hp.layer_norm_eps, host), name);
        eb.block_outputs[i] = x;
        if (i == 0) {
            eb.block0_post_ff1 = keep(x1, "enc.block.0.post_ff1");
            eb.block0_post_attn = keep(x2, "enc.block.0.post_attn");
            eb.block0_post_conv = keep(x3, "enc.block.0.post_conv");
            eb.block0_post_ff2 = keep(x4, "enc.block.0.post_ff2");
        }
    }

    eb.out_norm = keep(norm(ctx, x, w.out_norm_w, hp.layer_norm_eps, host), "enc.out_norm.out");
    // The product needs the head's weight as a (h, V) matrix. The reshape copies nothing and
    // asserts that the element count is h x V.
    ggml_tensor* ctc = ggml_reshape_2d(ctx, w.ctc_w, h, hp.vocab_size);
    eb.logits_raw = dense(ctx, ctc, eb.out_norm, w.ctc_b, host_products);
    ggml_set_name(eb.logits_raw, "enc.ctc_logits.raw");
    // Without the output flag the allocator could reuse this memory as soon as the transpose below
    // has read it.
    ggml_set_output(eb.logits_raw);
    eb.logits = ggml_cont(ctx, ggml_transpose(ctx, eb.logits_raw));
    ggml_set_name(eb.logits, "enc.ctc_logits");
    ggml_set_output(eb.logits);
    eb.out = eb.logits_raw;

    // ggml's default graph of 2048 nodes would be too small for many layers.
    eb.graph = ggml_new_graph_custom(ctx, kEncoderGraphNodes, false);
    if (eb.graph == nullptr) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "medasr encoder: ggml_new_graph_custom failed");
        eb.out = nullptr;
        return eb;
    }
    ggml_build_forward_expand(eb.graph, eb.logits_raw);
    // Nodes already in the graph are skipped, so this adds just the transposed copy.
    ggml_build_forward_expand(eb.graph, eb.logits);
    return eb;
}

namespace testing {

// The limit is read while a graph is being built, so graphs that already exist keep the form they
// were given.
int64_t set_plain_table_floats(int64_t n) { return g_plain_table_floats.exchange(n > 0 ? n : kPlainTableFloats); }

} // namespace testing

} // namespace orvel::medasr
