// The adapter, the cross-attention cache graphs (whole utterance, per-window
// projection to host memory, commit of host K/V), the decoder step against
// the KV cache and the batched cross-cache and step graphs.
#include <cmath>
#include <cstdio>

#include "core/debug.h"
#include "core/log.h"
#include "layers/graph.h"
#include "layers/host_gemm.h"
#include "layers/step_linear.h"
#include "models/moonshine/attention.h"
#include "models/moonshine_streaming/graphs.h"

namespace orvel::moonshine_streaming {

namespace {

using moonshine::attend;
using moonshine::cache_heads;
using moonshine::HeadGeom;

using graph::named;
using moonshine::input;
using moonshine::ln;

// The cross keys or values of every encoder row: on the CPU backend the
// packed product, whose columns stay F32 (ggml's F16 product rounds them).
ggml_tensor* cross_proj(ggml_context* ctx, const MoonshineStreamingWeights& w, ggml_tensor* wt, ggml_tensor* x) {
    return host_gemm::mul_mat(ctx, wt, x, w.host_kernels);
}

// The decoder's heads: h = D / H for the reshapes; rotary count and padding
// from head_dim (equal to h, enforced at load).
HeadGeom decoder_geom(const MoonshineStreamingHParams& hp) {
    // With D = 320 and H = 8 each head is 40 wide and the score scale is 1 / sqrt(40), about
    // 0.158. The padded width p is kept apart from h and does not enter the scale. A head count of
    // 0 gives h = 0 and scale 1 instead of a division by zero.
    HeadGeom g;
    g.d = hp.dec_d_model;
    g.H = hp.dec_n_heads;
    g.h = hp.dec_n_heads > 0 ? hp.dec_d_model / hp.dec_n_heads : 0;
    g.p = moonshine::padded_head_dim(hp.dec_head_dim, hp.pad_head_dim_to_multiple_of);
    g.n_rot = decoder_rotary_dims(hp);
    g.scale = g.h > 0 ? 1.0f / std::sqrt(static_cast<float>(g.h)) : 1.0f;
    return g;
}

// Copies [D, T] K/V rows of every layer into the cross cache at l x D x T
// (batch B: l x B x D x T, utterance b at b x D x T within it).
void copy_cross(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* dst, ggml_tensor* src, int64_t layer, int64_t elems) {
    // elems is the size of one layer's block. With D = 4 and T = 3 it is 12, so layer 2 starts at
    // element 24, which is byte 48 in an F16 cache.
    const size_t es = ggml_element_size(dst);
    const size_t off = static_cast<size_t>(layer) * static_cast<size_t>(elems) * es;
    // The copy converts src to the cache's type. No later node reads its result, so it has to be
    // added to the graph explicitly or it would never run.
    ggml_build_forward_expand(gf, ggml_cpy(ctx, src, ggml_view_1d(ctx, dst, elems, off)));
}

// T may be smaller than the cache's row count. The layers are then packed at a stride of D x T for
// that T, so whoever reads the cache must use the same T as the writer.
bool cross_fits(const MoonshineStreamingKvCache& cache, int64_t T, int64_t B, int64_t D, int64_t layers) {
    return cache.ready() && T <= cache.n_cross && B <= cache.n_batch &&
           ggml_nelements(cache.cross_k) >= layers * B * D * T;
}

} // namespace

MoonshineStreamingAdapterGraph build_adapter_graph(ggml_context* ctx, const MoonshineStreamingWeights& w,
                                                   const MoonshineStreamingHParams& hp, int32_t T) {
    MoonshineStreamingAdapterGraph r;
    if (ctx == nullptr || T <= 0) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "moonshine_streaming adapter: invalid arg (ctx=%p, T_enc=%d)",
                static_cast<void*>(ctx), T);
        return r;
    }
    // Without a projection the output keeps the encoder width, which the decoder would read as
    // rows of its own width; unequal widths are therefore refused.
    if (!hp.adapter_has_proj && hp.enc_d_model != hp.dec_d_model) {
        log_msg(ORVEL_LOG_LEVEL_ERROR,
                "moonshine_streaming adapter: enc_h (%d) != dec_h (%d) but adapter_has_proj=false", hp.enc_d_model,
                hp.dec_d_model);
        return r;
    }
    ggml_tensor* in = input(ctx, GGML_TYPE_F32, hp.enc_d_model, T, 1, 1, "adapter.encoder_in");
    ggml_tensor* pos = input(ctx, GGML_TYPE_I32, T, 1, 1, 1, "adapter.pos_ids");
    ggml_tensor* x2 = ggml_reshape_2d(ctx, in, hp.enc_d_model, T);
    // The position ids are an input, so the caller decides at which position the T rows start.
    // Each id has to lie within the table's rows.
    ggml_tensor* rows = named(ggml_get_rows(ctx, w.adapter_pos_emb, ggml_reshape_1d(ctx, pos, T)), "adapter.pos_emb");
    debug::mark_tensor_for_dump(rows);
    ggml_tensor* out = ggml_add(ctx, x2, rows);
    // The positions are added at encoder width; only the sum is projected to the decoder width.
    if (hp.adapter_has_proj) out = ggml_mul_mat(ctx, w.adapter_proj, out);
    out = named(out, "adapter.out");
    debug::mark_tensor_for_dump(out);
    // Marked as an output so that the allocator does not reuse its memory before the caller has
    // read the rows.
    ggml_set_output(out);
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, kAdapterGraphNodes, false);
    if (gf == nullptr) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "moonshine_streaming adapter: ggml_new_graph_custom failed");
        return MoonshineStreamingAdapterGraph{};
    }
    ggml_build_forward_expand(gf, rows);
    ggml_build_forward_expand(gf, out);
    // The handles are filled in only once everything has been built, so a null graph in the result
    // means failure.
    r.enc_in = in;
    r.pos_in = pos;
    r.out = out;
    r.pos_emb = rows;
    r.graph = gf;
    return r;
}

MoonshineStreamingCrossKvGraph build_cross_kv_graph(ggml_context* ctx, const MoonshineStreamingWeights& w,
                                                    const MoonshineStreamingHParams& hp,
                                                    MoonshineStreamingKvCache& cache, int32_t T) {
    MoonshineStreamingCrossKvGraph r;
    const int64_t D = hp.dec_d_model;
    // Checked as a batch of one, with the layer count taken from the weights that the loop below
    // walks.
    if (ctx == nullptr || T <= 0 || !cross_fits(cache, T, 1, D, static_cast<int64_t>(w.dec_blocks.size()))) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "moonshine_streaming cross_kv: invalid arg (ctx=%p, T_enc=%d)",
                static_cast<void*>(ctx), T);
        return r;
    }
    ggml_tensor* in = input(ctx, GGML_TYPE_F32, D, T, 1, 1, "dec.encoder_in_adapted");
    ggml_tensor* x = ggml_reshape_2d(ctx, in, D, T);
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, kCrossKvGraphNodes, false);
    if (gf == nullptr) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "moonshine_streaming cross_kv: ggml_new_graph_custom failed");
        return r;
    }
    for (size_t l = 0; l < w.dec_blocks.size(); ++l) {
        const MoonshineStreamingDecBlock& b = w.dec_blocks[l];
        // One product and one copy each for keys and values in every layer. The graph has no
        // output handle: its result is the content of the cache.
        copy_cross(ctx, gf, cache.cross_k, cross_proj(ctx, w, b.cross_k_w, x), static_cast<int64_t>(l), D * T);
        copy_cross(ctx, gf, cache.cross_v, cross_proj(ctx, w, b.cross_v_w, x), static_cast<int64_t>(l), D * T);
    }
    r.enc_in = in;
    r.graph = gf;
    return r;
}

CrossKVProjectionBuild build_cross_kv_projection_graph(ggml_context* ctx, const MoonshineStreamingWeights& w,
                                                       const MoonshineStreamingHParams& hp, int32_t n_frames) {
    CrossKVProjectionBuild r;
    if (ctx == nullptr || n_frames <= 0) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "moonshine_streaming cross_kv_proj: invalid arg (ctx=%p, n_frames=%d)",
                static_cast<void*>(ctx), n_frames);
        return r;
    }
    const int64_t D = hp.dec_d_model;
    // No cache is involved here, so n_frames can be just the newly adapted frames. The caller
    // keeps the K/V rows in host memory until they are committed.
    ggml_tensor* in = input(ctx, GGML_TYPE_F32, D, n_frames, 1, 1, "dec.encoder_in_adapted.proj");
    ggml_tensor* x = ggml_reshape_2d(ctx, in, D, n_frames);
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, kCrossKvGraphNodes, false);
    if (gf == nullptr) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "moonshine_streaming cross_kv_proj: ggml_new_graph_custom failed");
        return r;
    }
    char name[64];
    for (size_t l = 0; l < w.dec_blocks.size(); ++l) {
        const MoonshineStreamingDecBlock& b = w.dec_blocks[l];
        std::snprintf(name, sizeof name, "xkv.proj.k.%zu", l);
        ggml_tensor* k = named(cross_proj(ctx, w, b.cross_k_w, x), name);
        std::snprintf(name, sizeof name, "xkv.proj.v.%zu", l);
        ggml_tensor* v = named(cross_proj(ctx, w, b.cross_v_w, x), name);
        // Without the output mark, the memory of an early layer's keys could be reused for a later
        // layer before the host has copied them out.
        ggml_set_output(k);
        ggml_set_output(v);
        ggml_build_forward_expand(gf, k);
        ggml_build_forward_expand(gf, v);
        // Pushed in layer order, so k_out[l] and v_out[l] belong to decoder block l.
        r.k_out.push_back(k);
        r.v_out.push_back(v);
    }
    r.input = in;
    r.graph = gf;
    return r;
}

CrossKVCommitBuild build_cross_kv_commit_graph(ggml_context* ctx, const MoonshineStreamingHParams& hp,
                                               MoonshineStreamingKvCache& cache, int32_t T) {
    CrossKVCommitBuild r;
    const int64_t D = hp.dec_d_model;
    // Tested by itself so that the message below can tell a cache without cross tensors from a bad
    // T.
    const bool cache_ok = cache.cross_k != nullptr && cache.cross_v != nullptr;
    if (ctx == nullptr || T <= 0 || !cache_ok || !cross_fits(cache, T, 1, D, hp.dec_n_layers)) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "moonshine_streaming cross_kv_commit: invalid arg (ctx=%p, T_enc=%d, cache=%s)",
                static_cast<void*>(ctx), T, cache_ok ? "ok" : "null");
        return r;
    }
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, kCrossKvGraphNodes, false);
    if (gf == nullptr) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "moonshine_streaming cross_kv_commit: ggml_new_graph_custom failed");
        return r;
    }
    char name[64];
    // Writes all T rows of every layer, not only the new ones, because the layer offsets depend on
    // T. With D = 4, growing from 3 to 5 rows moves layer 1 from element 12 to element 20, so
    // nothing committed for the old T stays in place.
    for (int32_t l = 0; l < hp.dec_n_layers; ++l) {
        std::snprintf(name, sizeof name, "xkv.commit.k_in.%d", l);
        // Host K/V come in as F32, [D, T] per layer, and take the cache's type in the copy. The
        // caller has to fill k_in[l] and v_in[l] for every layer before computing.
        ggml_tensor* k = input(ctx, GGML_TYPE_F32, D, T, 1, 1, name);
        std::snprintf(name, sizeof name, "xkv.commit.v_in.%d", l);
        ggml_tensor* v = input(ctx, GGML_TYPE_F32, D, T, 1, 1, name);
        copy_cross(ctx, gf, cache.cross_k, ggml_reshape_2d(ctx, k, D, T), l, D * T);
        copy_cross(ctx, gf, cache.cross_v, ggml_reshape_2d(ctx, v, D, T), l, D * T);
        r.k_in.push_back(k);
        r.v_in.push_back(v);
    }
    r.graph = gf;
    return r;
}

MoonshineStreamingDecoderGraph build_decoder_graph_kv(ggml_context* ctx, const MoonshineStreamingWeights& w,
                                                      const MoonshineStreamingHParams& hp,
                                                      MoonshineStreamingKvCache& cache, int32_t n_tokens,
                                                      int32_t n_past, int32_t T, bool use_argmax, bool flash) {
    MoonshineStreamingDecoderGraph r;
    if (ctx == nullptr || n_tokens <= 0 || T <= 0 || n_past < 0 || !cache.ready()) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "moonshine_streaming decoder_kv: invalid arg (ctx=%p, n_tokens=%d, T_enc=%d)",
                static_cast<void*>(ctx), n_tokens, T);
        return r;
    }
    // Self-attention rows in use after this call: 5 past rows and 1 new token give 6. The sum is
    // taken in 64 bits, so it cannot overflow before it is compared with the cache size.
    const int64_t n_kv = static_cast<int64_t>(n_past) + n_tokens;
    if (n_kv > cache.n_ctx) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "moonshine_streaming decoder_kv: n_kv=%lld exceeds n_ctx=%d",
                static_cast<long long>(n_kv), cache.n_ctx);
        return r;
    }
    const HeadGeom g = decoder_geom(hp);
    const int64_t D = g.d, n = n_tokens;
    // Needs D from the geometry, hence after the first checks; it ensures that the cross views
    // below stay inside the cache for this T.
    if (!cross_fits(cache, T, 1, D, static_cast<int64_t>(w.dec_blocks.size()))) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "moonshine_streaming decoder_kv: invalid arg (ctx=%p, n_tokens=%d, T_enc=%d)",
                static_cast<void*>(ctx), n_tokens, T);
        return r;
    }
    // Block outputs are collected and marked for dumps only in the pass that starts at position 0;
    // later steps skip that work.
    const bool dbg = n_past == 0;

    ggml_tensor *pos = nullptr, *mask = nullptr, *x = nullptr;
    ggml_cgraph* gf = moonshine::begin_decoder_graph(ctx, w.token_embd, n, n_kv, dbg, "moonshine_streaming decoder_kv",
                                                     r, pos, mask, x);
    // begin_decoder_graph is handed r to fill, so a fresh empty result is returned here instead of
    // one that may be half filled.
    if (gf == nullptr) return MoonshineStreamingDecoderGraph{};
    const int32_t n_layers = static_cast<int32_t>(w.dec_blocks.size());
    char name[64];
    for (int32_t l = 0; l < n_layers; ++l) {
        const MoonshineStreamingDecBlock& b = w.dec_blocks[static_cast<size_t>(l)];
        // The normalised x goes in as the attention input and the plain x, as the last argument,
        // is the residual. The new keys and values belong at row n_past, and attention covers the
        // n_kv rows up to and including them.
        x = moonshine::prefix_self_attn(ctx, gf, b, hp.rope_theta, cache, g, ln(ctx, x, b.norm_self_w), pos, mask,
                                        l, n_past, n_kv, n, flash, x);

        // Cross-attention over the layer's block of T rows, no mask.
        ggml_tensor* xn = ln(ctx, x, b.norm_cross_w);
        // Splits the projected [D, n] queries into [h, H, n] and swaps the last two axes, giving
        // [h, n, H], so that each head is a matrix of its own.
        ggml_tensor* cq =
            ggml_permute(ctx, ggml_reshape_3d(ctx, step_linear::linear(ctx, b.cross_q_w, xn), g.h, g.H, n), 0, 2, 1, 3);
        // The same l x D x T offset that copy_cross uses. T must be the row count the cache was
        // last written with, not its capacity, or the views of every layer after the first would
        // start at the wrong row.
        const int64_t coff = static_cast<int64_t>(l) * T * D;
        ggml_tensor* ck = cache_heads(ctx, cache.cross_k, g, T, 1, T, coff);
        ggml_tensor* cv = cache_heads(ctx, cache.cross_v, g, T, 1, T, coff);
        // Output projection and residual addition in one call; the null argument stands for the
        // bias this layer does not have.
        x = step_linear::linear_residual(ctx, b.cross_o_w, attend(ctx, cq, ck, cv, nullptr, g, flash), nullptr, x);

        x = ffn_decoder_swiglu(ctx, ln(ctx, x, b.norm_ffn_w), b.fc1_w, b.fc1_b, b.fc2_w, b.fc2_b, hp.dec_ffn_dim, x);
        if (dbg) {
            // Every block's output is collected, but only those dump_block_index picks are named
            // and marked for a dump.
            r.dbg_block_out.push_back(x);
            if (dump_block_index(l, n_layers)) {
                std::snprintf(name, sizeof name, "dec.block.%d.out", l);
                named(x, name);
                debug::mark_tensor_for_dump(x);
            }
        }
    }
    // The logits come from a separate lm_head weight, not from the token embedding. use_argmax is
    // passed through to the shared finish.
    moonshine::finish_decoder_graph(ctx, gf, x, w.dec_final_norm_w, w.lm_head, use_argmax, dbg, r);
    return r;
}

MoonshineStreamingCrossKvGraph build_cross_kv_graph_batched(ggml_context* ctx, const MoonshineStreamingWeights& w,
                                                            const MoonshineStreamingHParams& hp,
                                                            MoonshineStreamingKvCache& cache, int32_t T_max,
                                                            int32_t batch) {
    MoonshineStreamingCrossKvGraph r;
    const int64_t D = hp.dec_d_model, B = batch;
    // T_max must equal the cache's row count here, where the single-utterance builders accept a
    // smaller one. The refusal is not logged, so the caller has to test for a null graph.
    if (ctx == nullptr || T_max <= 0 || batch <= 0 || T_max != cache.n_cross ||
        !cross_fits(cache, T_max, B, D, static_cast<int64_t>(w.dec_blocks.size())))
        return r;
    ggml_tensor* in = input(ctx, GGML_TYPE_F32, D, T_max, B, 1, "dec.encoder_out");
    // Flattens the batch into one matrix, so each layer needs a single product. With T_max = 100
    // and B = 3 it has 300 rows and utterance 2 starts at row 200, which is also the order of the
    // batched cache, so the result is copied in one piece.
    ggml_tensor* x = ggml_reshape_2d(ctx, in, D, T_max * B);
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, kBatchedCrossGraphNodes, false);
    if (gf == nullptr) return r;
    // The stride of a layer over the whole batch. Padding rows are projected and stored as well,
    // so the cross mask has to hide them in the step.
    const int64_t elems = D * T_max * B;
    for (size_t l = 0; l < w.dec_blocks.size(); ++l) {
        const MoonshineStreamingDecBlock& b = w.dec_blocks[l];
        copy_cross(ctx, gf, cache.cross_k, cross_proj(ctx, w, b.cross_k_w, x), static_cast<int64_t>(l), elems);
        copy_cross(ctx, gf, cache.cross_v, cross_proj(ctx, w, b.cross_v_w, x), static_cast<int64_t>(l), elems);
    }
    r.enc_in = in;
    r.graph = gf;
    return r;
}

MoonshineStreamingBatchedStepGraph build_step_graph_batched(ggml_context* ctx, const MoonshineStreamingWeights& w,
                                                            const MoonshineStreamingHParams& hp,
                                                            MoonshineStreamingKvCache& cache, int32_t n_kv,
                                                            int32_t T_max, int32_t batch, bool flash) {
    MoonshineStreamingBatchedStepGraph r;
    // Row and batch counts must match the cache exactly, as they fix its strides; only the
    // self-attention window n_kv may be smaller than the cache.
    if (ctx == nullptr || n_kv <= 0 || T_max <= 0 || batch <= 0 || !cache.ready() || n_kv > cache.n_ctx ||
        T_max != cache.n_cross || batch != cache.n_batch)
        return r;
    // The batched step exists only with flash attention, so a request without it gets an empty
    // result and a logged error, not a slower graph.
    if (!flash) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "moonshine_streaming step(batched): requires flash path");
        return r;
    }
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, kBatchedStepGraphNodes, false);
    if (gf == nullptr) return r;
    const HeadGeom g = decoder_geom(hp);
    // Fills r with the input tensors and the argmax. The blocks, embedding, output head and
    // geometry are passed in as arguments, so this family differs from others using the same body
    // only in what it supplies.
    moonshine::batched_step_body(ctx, gf, w.dec_blocks, w.token_embd, w.dec_final_norm_w, w.lm_head, hp.rope_theta,
                                 hp.dec_ffn_dim, cache, g, n_kv, T_max, batch, r);
    r.graph = gf;
    return r;
}

} // namespace orvel::moonshine_streaming
