// Whisper's decoder-side graphs: the cache-free decoder, the cross K/V
// precompute, the cached decoder, the static step graph and the batched
// twins of the last two.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "core/debug.h"
#include "core/log.h"
#include "layers/graph.h"
#include "layers/host_gemm.h"
#include "layers/host_matvec.h"
#include "layers/step_attention.h"
#include "layers/step_linear.h"
#include "models/whisper/graphs.h"

namespace orvel::whisper {

namespace {

using graph_ops::as_f16;
using graph_ops::input;
using graph_ops::split_heads;

using host_matvec::StepAct;

// The cross keys and values of every encoder row, once per window: on the
// CPU backend the packed product, whose columns stay F32 (ggml's F16 product
// rounds the encoder output to F16 first).
ggml_tensor* cross_linear(ggml_context* ctx, const WhisperWeights& w, ggml_tensor* x, ggml_tensor* wt,
                          ggml_tensor* b) {
    // A null b means no bias, as for the key projection.
    return host_gemm::linear(ctx, wt, x, b, w.host_kernels);
}

// Layer norms run as one host node where the model's weights are on the
// host, not as three ggml nodes with a pause after each.
ggml_tensor* norm(ggml_context* ctx, const WhisperWeights& w, ggml_tensor* x, ggml_tensor* nw, ggml_tensor* nb) {
    return graph::layer_norm(ctx, x, nw, nb, w.host_kernels);
}

// The feed-forward block normalises first and adds the residual last. The last product is given x
// itself, not the normalised h, since x is what the block's result is added to.
ggml_tensor* ffn(ggml_context* ctx, const WhisperWeights& w, ggml_tensor* x, const WhisperDecBlock& b) {
    ggml_tensor* h = norm(ctx, w, x, b.norm_ffn_w, b.norm_ffn_b);
    // The exact GELU, not ggml_gelu's tanh form.
    h = step_linear::linear(ctx, b.ffn_fc1_w, h, b.ffn_fc1_b, StepAct::GeluErf);
    return step_linear::linear_residual(ctx, b.ffn_fc2_w, h, b.ffn_fc2_b, x);
}

// The self-attention's query, key and value of one norm's columns, in one
// node where the step product takes them.
void self_qkv(ggml_context* ctx, const WhisperDecBlock& b, ggml_tensor* h, ggml_tensor** qkv) {
    // The order query, key, value is what callers rely on when they read qkv[0] to qkv[2]. The
    // null in the middle stands for the key's missing bias.
    ggml_tensor* w[3] = {b.self_q_w, b.self_k_w, b.self_v_w};
    ggml_tensor* bias[3] = {b.self_q_b, nullptr, b.self_v_b};
    step_linear::linear_group(ctx, 3, w, bias, h, qkv);
}

// Names a tensor and hands it back, so it can wrap an expression. With mark false the name is
// still set, but the tensor is not kept for the dumps.
ggml_tensor* tap(ggml_tensor* t, const char* name, bool mark = true) {
    graph::named(t, name);
    if (mark) debug::mark_tensor_for_dump(t);
    return t;
}

// Query rows up to which the step kernel takes the flash path's attention.
constexpr int64_t kStepAttentionRows = 16;

// A step's (or a short prompt's) rows over caches in CPU memory go through
// the step kernel, which reads the cross keys and values at memory speed;
// everything else keeps the shared attention.
ggml_tensor* attend(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask, float scale,
                    bool flash) {
    // Here q is [head width, rows, heads, batch]. The step kernel may decline by returning null,
    // and the shared attention then takes over. Its result has head width and heads as its first
    // two sizes, which are folded into one model width: 64 * 20 becomes 1280.
    if (flash && q->ne[1] <= kStepAttentionRows)
        if (ggml_tensor* r = step_attention::attend(ctx, q, k, v, mask, scale))
            return ggml_reshape_3d(ctx, r, r->ne[0] * r->ne[1], q->ne[1], q->ne[3]);
    return graph_ops::attend(ctx, q, k, v, mask, scale, flash);
}

// One over the root of the head width: a model width of 1280 with 20 heads gives 64 per head and a
// scale of 0.125. The division is an integer one, so the heads must divide the width.
float attn_scale(const WhisperHParams& hp) {
    return 1.0f / std::sqrt(static_cast<float>(hp.dec_d_model / hp.dec_n_heads));
}

// The node count is a fixed capacity, and ggml aborts when a graph outgrows it: adding operations
// to a layer may need a larger constant for that builder. The false asks for no gradients.
ggml_cgraph* new_graph(ggml_context* ctx, size_t nodes, const char* who) {
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, nodes, false);
    if (gf == nullptr) log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: ggml_new_graph_custom failed", who);
    return gf;
}

// The builders index dec_blocks by layer without a further check, so its size must equal the layer
// count.
bool weights_match(const WhisperWeights& w, const WhisperHParams& hp) {
    return w.dec_token_embd != nullptr && w.dec_blocks.size() == static_cast<size_t>(hp.dec_n_layers);
}

// The cached builders need the self and the cross pair alike: the step graphs write the first and
// read both.
bool cache_ready(const WhisperKvCache& kv) {
    return kv.k_self != nullptr && kv.v_self != nullptr && kv.k_cross != nullptr && kv.v_cross != nullptr;
}

// Byte offset of element `elem` of a cache tensor, in 64 bits: cache sizes
// pass 2^31 elements on large models.
size_t at(const ggml_tensor* t, int64_t elem) { return static_cast<size_t>(elem) * ggml_element_size(t); }

// Rows of one layer's cross keys or values in a single cache: n_cross_alloc,
// or n_enc for a cache that records none.
int64_t cross_rows(const WhisperKvCache& kv, int n_enc) { return kv.n_cross_alloc > 0 ? kv.n_cross_alloc : n_enc; }

// [hd, n, H] view of a cache tensor's rows [first_row, first_row + n), rows of d values.
ggml_tensor* cache_heads(ggml_context* ctx, ggml_tensor* cache, int64_t d, int64_t H, int64_t first_row, int64_t n) {
    // Splits rows into heads by strides alone, without a copy or a permute: the step between rows
    // is d values and the step between heads d / H. With d = 1280 and H = 20, row 5 of head 3
    // starts 5 * 1280 + 3 * 64 = 6592 values into the view.
    const size_t es = ggml_element_size(cache);
    return ggml_view_3d(ctx, cache, d / H, n, H, static_cast<size_t>(d) * es, static_cast<size_t>(d / H) * es,
                        at(cache, first_row * d));
}

// x plus the cross-attention of its normalised states h [d, n] over layer
// il's cached keys and values.
ggml_tensor* mha_cross_cached(ggml_context* ctx, const WhisperDecBlock& b, const WhisperHParams& hp,
                              const WhisperKvCache& kv, ggml_tensor* x, ggml_tensor* h, int il, int n_enc,
                              ggml_tensor* mask, bool flash) {
    // The views span the rows allocated for a layer, not just the n_enc valid ones, so a shorter
    // window needs the mask to hide the rest. Layer il starts at row il * rows, the same place
    // build_cross_kv_graph writes to: with 1500 rows, layer 2 starts at row 3000.
    const int64_t d = hp.dec_d_model, H = hp.dec_n_heads, n = h->ne[1];
    const int64_t rows = cross_rows(kv, n_enc);
    ggml_tensor* q = split_heads(ctx, step_linear::linear(ctx, b.cross_q_w, h, b.cross_q_b), H);
    ggml_tensor* k = cache_heads(ctx, kv.k_cross, d, H, static_cast<int64_t>(il) * rows, rows);
    ggml_tensor* v = cache_heads(ctx, kv.v_cross, d, H, static_cast<int64_t>(il) * rows, rows);
    ggml_tensor* a = ggml_reshape_2d(ctx, attend(ctx, q, k, v, mask, attn_scale(hp), flash), d, n);
    return step_linear::linear_residual(ctx, b.cross_out_w, a, b.cross_out_b, x);
}

// The head over the final norm: raw logits [vocab, n].
// With `before_head` the final norm is tapped (kept for the dumps with
// `mark`) before the product reads it: a step product that folds the norm
// in leaves out a norm node nobody has marked.
ggml_tensor* head(ggml_context* ctx, const WhisperWeights& w, ggml_tensor* x, ggml_tensor** before_head,
                  bool mark = true) {
    // The token embedding table serves as the output matrix, without a bias.
    ggml_tensor* h = norm(ctx, w, x, w.dec_final_norm_w, w.dec_final_norm_b);
    if (before_head != nullptr) *before_head = tap(h, "dec.out_before_head", mark);
    return step_linear::linear(ctx, w.dec_token_embd, h, nullptr);
}

// log(softmax) per column. Soft-max and log may run in place over their
// inputs, so the raw logits stay readable only as a graph output.
ggml_tensor* log_softmax(ggml_context* ctx, ggml_tensor* raw) {
    ggml_set_output(raw);
    return ggml_log(ctx, ggml_soft_max(ctx, raw));
}

} // namespace

WhisperDecoderGraph build_decoder_prefill_graph(ggml_context* ctx, const WhisperWeights& w, const WhisperHParams& hp,
                                                int seq_len, int n_enc, bool flash) {
    // Runs a whole token sequence with no cache, computing the cross keys and values from the
    // encoder output inside the graph. The graph member is set last, so after an early return the
    // record comes back without it; the other builders here follow the same rule.
    WhisperDecoderGraph g;
    if (ctx == nullptr || seq_len <= 0 || n_enc <= 0) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "whisper decoder: invalid arg (ctx=%p, seq_len=%d, T_enc=%d)",
                static_cast<void*>(ctx), seq_len, n_enc);
        return g;
    }
    // The position table has one row per target position, so a longer sequence would read beyond
    // it.
    if (seq_len > hp.max_target_positions) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "whisper decoder: seq_len=%d exceeds max_target_positions=%d", seq_len,
                hp.max_target_positions);
        return g;
    }
    if (!weights_match(w, hp)) return g;
    ggml_cgraph* gf = new_graph(ctx, kPrefillNodes, "whisper decoder");
    if (gf == nullptr) return g;
    const int64_t d = hp.dec_d_model, H = hp.dec_n_heads;
    const float scale = attn_scale(hp);

    g.token_ids = input(ctx, GGML_TYPE_I32, "dec.token_ids", seq_len);
    g.encoder_out = input(ctx, GGML_TYPE_F32, "dec.encoder_out", d, n_enc);
    ggml_tensor* causal = nullptr;
    // A single token has no later token to hide, so no mask input exists for it; the caller should
    // upload one only where causal_mask is set.
    if (seq_len >= 2) {
        g.causal_mask = input(ctx, GGML_TYPE_F32, "dec.causal_mask", seq_len, seq_len);
        causal = as_f16(ctx, g.causal_mask);
    }
    g.token_emb = tap(ggml_get_rows(ctx, w.dec_token_embd, g.token_ids), "dec.token_emb");
    // The whole table is the model's weight: used as it is, never renamed.
    g.pos_emb = seq_len == hp.max_target_positions
                    ? w.dec_pos_emb
                    : tap(ggml_view_2d(ctx, w.dec_pos_emb, d, seq_len, w.dec_pos_emb->nb[1], 0), "dec.pos_emb");
    // From here x is the running state: each of the three sub-blocks of a layer reads it and
    // replaces it with itself plus that sub-block's result.
    ggml_tensor* x = g.embed_sum = tap(ggml_add(ctx, g.token_emb, g.pos_emb), "dec.embed_sum");

    char name[64];
    for (int il = 0; il < hp.dec_n_layers; ++il) {
        const WhisperDecBlock& b = w.dec_blocks[static_cast<size_t>(il)];
        ggml_tensor* h = norm(ctx, w, x, b.norm_self_w, b.norm_self_b);
        ggml_tensor* q = split_heads(ctx, step_linear::linear(ctx, b.self_q_w, h, b.self_q_b), H);
        ggml_tensor* k = split_heads(ctx, step_linear::linear(ctx, b.self_k_w, h, nullptr), H);
        ggml_tensor* v = split_heads(ctx, step_linear::linear(ctx, b.self_v_w, h, b.self_v_b), H);
        ggml_tensor* a = ggml_reshape_2d(ctx, attend(ctx, q, k, v, causal, scale, flash), d, seq_len);
        x = step_linear::linear_residual(ctx, b.self_out_w, a, b.self_out_b, x);

        h = norm(ctx, w, x, b.norm_cross_w, b.norm_cross_b);
        q = split_heads(ctx, step_linear::linear(ctx, b.cross_q_w, h, b.cross_q_b), H);
        // Keys and values come from the encoder output and only the query from the decoder. No
        // mask is passed, because the input holds exactly n_enc rows.
        k = split_heads(ctx, step_linear::linear(ctx, b.cross_k_w, g.encoder_out, nullptr), H);
        v = split_heads(ctx, step_linear::linear(ctx, b.cross_v_w, g.encoder_out, b.cross_v_b), H);
        a = ggml_reshape_2d(ctx, attend(ctx, q, k, v, nullptr, scale, flash), d, seq_len);
        x = step_linear::linear_residual(ctx, b.cross_out_w, a, b.cross_out_b, x);

        x = ffn(ctx, w, x, b);
        std::snprintf(name, sizeof name, "dec.block.%d.out", il);
        g.block_outs.push_back(tap(x, name));
    }
    // The raw logits and their log-softmax are both handed back; output is the same tensor as
    // logits.
    g.logits_raw = tap(head(ctx, w, x, &g.out_before_head), "dec.logits_raw");
    g.output = g.logits = tap(log_softmax(ctx, g.logits_raw), "dec.logits");
    ggml_set_output(g.logits);
    // Expanding from the logits pulls in the nodes they depend on, so the layers above need no
    // expansion of their own.
    ggml_build_forward_expand(gf, g.logits);
    g.graph = gf;
    return g;
}

WhisperDecoderGraph build_cross_kv_graph(ggml_context* ctx, const WhisperWeights& w, const WhisperHParams& hp,
                                         const WhisperKvCache& kv, ggml_tensor* encoder_out, int n_enc) {
    // This graph has no output tensor: its effect is the copies into the cross cache. It must have
    // been computed for a window before a cached decoder graph reads that window.
    WhisperDecoderGraph g;
    if (ctx == nullptr || encoder_out == nullptr || n_enc <= 0) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "whisper cross_kv: invalid arg (ctx=%p, encoder_out=%p, T_enc=%d)",
                static_cast<void*>(ctx), static_cast<void*>(encoder_out), n_enc);
        return g;
    }
    const int64_t d = hp.dec_d_model;
    const int64_t rows = cross_rows(kv, n_enc);
    // Refuses an encoder output of another width or with too few rows, a window longer than a
    // layer's share of the cache, and a cache too small for the layers: 32 layers of 1500 rows of
    // 1280 values need 61440000 elements.
    if (!weights_match(w, hp) || !cache_ready(kv) || encoder_out->ne[0] != d || encoder_out->ne[1] < n_enc ||
        n_enc > rows || ggml_nelements(kv.k_cross) < hp.dec_n_layers * d * rows) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "whisper cross_kv: cache or encoder output does not fit T_enc=%d", n_enc);
        return g;
    }
    ggml_cgraph* gf = new_graph(ctx, kCrossKvNodes, "whisper cross_kv");
    if (gf == nullptr) return g;
    // Looks straight at the encoder's own result, so nothing is uploaded, but that tensor must
    // hold its values when this graph runs.
    ggml_tensor* e =
        tap(ggml_view_2d(ctx, encoder_out, d, n_enc, encoder_out->nb[1], 0), "dec.encoder_out", false);
    g.encoder_out = e;
    for (int il = 0; il < hp.dec_n_layers; ++il) {
        const WhisperDecBlock& b = w.dec_blocks[static_cast<size_t>(il)];
        // Layers are spaced by the allocated rows, not by n_enc. With d = 1280, 1500 rows
        // allocated and 600 valid, layer 1 writes 768000 values at offset 1920000; the other 900
        // rows keep their old content, which the cross mask must hide.
        const int64_t off = static_cast<int64_t>(il) * d * rows;
        ggml_tensor* k = cross_linear(ctx, w, e, b.cross_k_w, nullptr);
        ggml_tensor* v = cross_linear(ctx, w, e, b.cross_v_w, b.cross_v_b);
        // Nothing later in the graph uses the copies, so they must be expanded one by one or they
        // would not be part of it.
        ggml_build_forward_expand(
            gf, ggml_cpy(ctx, k, ggml_view_1d(ctx, kv.k_cross, n_enc * d, at(kv.k_cross, off))));
        ggml_build_forward_expand(
            gf, ggml_cpy(ctx, v, ggml_view_1d(ctx, kv.v_cross, n_enc * d, at(kv.v_cross, off))));
    }
    g.graph = gf;
    return g;
}

WhisperDecoderGraph build_decoder_graph_kv(ggml_context* ctx, const WhisperWeights& w, const WhisperHParams& hp,
                                           const WhisperKvCache& kv, int n_tokens, int n_past, int n_enc, int pad,
                                           bool raw_logits, bool flash) {
    // Decodes n_tokens after n_past cached ones: their keys and values go to rows n_past onwards,
    // and attention reads from row 0. The cache record is const here, so advancing its fill count
    // is left to the caller.
    WhisperDecoderGraph g;
    if (ctx == nullptr || n_tokens <= 0 || n_enc <= 0 || n_past < 0) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "whisper decoder_kv: invalid arg (ctx=%p, n_tokens=%d, T_enc=%d)",
                static_cast<void*>(ctx), n_tokens, n_enc);
        return g;
    }
    const int64_t n_kv = static_cast<int64_t>(n_past) + n_tokens;
    if (n_kv > kv.n_ctx) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "whisper decoder_kv: n_kv=%lld exceeds n_ctx=%d", static_cast<long long>(n_kv),
                kv.n_ctx);
        return g;
    }
    const int64_t d = hp.dec_d_model, H = hp.dec_n_heads;
    const int64_t rows = cross_rows(kv, n_enc);
    // A batched cache has another layout, hence n_batch must be 1. With n_ctx no larger than the
    // position table, a position that fits the cache also has an embedding.
    if (!weights_match(w, hp) || !cache_ready(kv) || kv.n_batch != 1 || n_enc > rows ||
        kv.n_ctx > hp.max_target_positions) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "whisper decoder_kv: cache does not fit (n_ctx=%d, T_enc=%d)", kv.n_ctx, n_enc);
        return g;
    }
    ggml_cgraph* gf = new_graph(ctx, kDecoderKvNodes, "whisper decoder_kv");
    if (gf == nullptr) return g;
    const float scale = attn_scale(hp);
    // Rounds the rows read up to a multiple of pad, so neighbouring steps share a width, and then
    // down to the cache's end. With pad 32, 37 rows become (37 + 31) / 32 * 32 = 64, or 50 if
    // n_ctx is 50.
    int64_t n_kv_pad = n_kv;
    if (pad >= 2) {
        n_kv_pad = std::max<int64_t>(pad, (n_kv + pad - 1) / pad * pad);
        n_kv_pad = std::min<int64_t>(n_kv_pad, kv.n_ctx);
    }
    const bool first = n_past == 0; // dump marks and taps only for the prompt pass

    g.token_ids = input(ctx, GGML_TYPE_I32, "dec.token_ids", n_tokens);
    g.pos_ids = input(ctx, GGML_TYPE_I32, "dec.pos_ids", n_tokens);
    ggml_tensor* causal = nullptr;
    // Needed for two reasons: several tokens must not see later ones, and padding reads rows past
    // n_kv that hold no valid entry. A single token without padding may see whatever is read, so
    // it gets no mask.
    if (n_tokens > 1 || n_kv < n_kv_pad) {
        g.causal_mask = input(ctx, GGML_TYPE_F32, "dec.causal_mask", n_kv_pad, n_tokens);
        causal = as_f16(ctx, g.causal_mask);
    }
    ggml_tensor* cross = nullptr;
    // Only a window shorter than the allocation has rows to hide. If n_cross_alloc is 0 the rows
    // are n_enc itself, and no mask is made.
    if (n_enc < kv.n_cross_alloc) {
        g.cross_mask = input(ctx, GGML_TYPE_F32, "dec.cross_mask", kv.n_cross_alloc, n_tokens);
        cross = as_f16(ctx, g.cross_mask);
    }
    ggml_tensor* te = tap(ggml_get_rows(ctx, w.dec_token_embd, g.token_ids), "dec.token_emb", first);
    // Positions are looked up by uploaded ids, because a continuing pass does not start at row 0
    // of the table.
    ggml_tensor* pe = tap(ggml_get_rows(ctx, w.dec_pos_emb, g.pos_ids), "dec.pos_emb", first);
    ggml_tensor* x = tap(ggml_add(ctx, te, pe), "dec.embed_sum", first);
    if (first) {
        g.token_emb = te;
        g.pos_emb = pe;
        g.embed_sum = x;
    }

    char name[64];
    for (int il = 0; il < hp.dec_n_layers; ++il) {
        const WhisperDecBlock& b = w.dec_blocks[static_cast<size_t>(il)];
        ggml_tensor* h = norm(ctx, w, x, b.norm_self_w, b.norm_self_b);
        ggml_tensor* qkv[3];
        self_qkv(ctx, b, h, qkv);
        ggml_tensor* q = split_heads(ctx, qkv[0], H);
        ggml_tensor* k = qkv[1];
        ggml_tensor* v = qkv[2];
        // A layer owns n_ctx rows of the self cache: with n_ctx = 448, layer 2 and 5 past tokens,
        // the first new row is 2 * 448 + 5 = 901.
        const int64_t layer_row = static_cast<int64_t>(il) * kv.n_ctx;
        // The writes are expanded before the reads below, so they run first.
        ggml_build_forward_expand(gf, ggml_cpy(ctx, k, ggml_view_1d(ctx, kv.k_self, n_tokens * d,
                                                                   at(kv.k_self, (layer_row + n_past) * d))));
        ggml_build_forward_expand(gf, ggml_cpy(ctx, v, ggml_view_1d(ctx, kv.v_self, n_tokens * d,
                                                                   at(kv.v_self, (layer_row + n_past) * d))));
        // These views are taken from the cache tensors and not from the copies, so the graph has
        // no edge from write to read. Only the order of expansion makes the new rows visible to
        // this attention.
        ggml_tensor* kc = cache_heads(ctx, kv.k_self, d, H, layer_row, n_kv_pad);
        ggml_tensor* vc = cache_heads(ctx, kv.v_self, d, H, layer_row, n_kv_pad);
        ggml_tensor* a = ggml_reshape_2d(ctx, attend(ctx, q, kc, vc, causal, scale, flash), d, n_tokens);
        x = step_linear::linear_residual(ctx, b.self_out_w, a, b.self_out_b, x);

        h = norm(ctx, w, x, b.norm_cross_w, b.norm_cross_b);
        x = mha_cross_cached(ctx, b, hp, kv, x, h, il, n_enc, cross, flash);
        x = ffn(ctx, w, x, b);
        std::snprintf(name, sizeof name, "dec.block.%d.out", il);
        tap(x, name, first);
        if (first) g.block_outs.push_back(x);
    }
    ggml_tensor* before = nullptr;
    ggml_tensor* raw = tap(head(ctx, w, x, &before, first), "dec.logits_raw", first);
    if (first) {
        g.out_before_head = before;
        g.logits_raw = raw;
    }
    // With raw_logits the softmax is left out altogether. The caller should read output, which is
    // set either way, whereas logits and logits_raw are filled only on the prompt pass.
    if (raw_logits) {
        g.output = raw;
    } else {
        g.output = tap(log_softmax(ctx, raw), "dec.logits", first);
        if (first) g.logits = g.output;
    }
    ggml_set_output(g.output);
    ggml_build_forward_expand(gf, g.output);
    g.graph = gf;
    return g;
}

WhisperStepGraph build_step_graph(ggml_context* ctx, const WhisperWeights& w, const WhisperHParams& hp,
                                  const WhisperKvCache& kv, int max_n_kv, int n_enc, bool flash) {
    // Built once and run for one token after another: the shapes are fixed by max_n_kv, and only
    // the input values change between runs.
    WhisperStepGraph g;
    if (ctx == nullptr || max_n_kv <= 0 || n_enc <= 0) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "whisper step: invalid arg (max_n_kv=%d, T_enc=%d)", max_n_kv, n_enc);
        return g;
    }
    if (max_n_kv > kv.n_ctx) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "whisper step: max_n_kv=%d exceeds kv_cache.n_ctx=%d", max_n_kv, kv.n_ctx);
        return g;
    }
    const int64_t d = hp.dec_d_model, H = hp.dec_n_heads;
    const int64_t rows = cross_rows(kv, n_enc);
    if (!weights_match(w, hp) || !cache_ready(kv) || kv.n_batch != 1 || n_enc > rows ||
        kv.n_ctx > hp.max_target_positions) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "whisper step: cache does not fit (n_ctx=%d, T_enc=%d)", kv.n_ctx, n_enc);
        return g;
    }
    ggml_cgraph* gf = new_graph(ctx, kStepNodes, "whisper step");
    if (gf == nullptr) return g;
    const float scale = attn_scale(hp);

    // The write row is a 64-bit index. It must be below max_n_kv, not just below n_ctx, or the
    // token's own key would lie outside the rows that attention reads.
    g.token_id = input(ctx, GGML_TYPE_I32, "step.token_id", 1);
    g.pos_id = input(ctx, GGML_TYPE_I32, "step.pos_id", 1);
    g.kv_idx = input(ctx, GGML_TYPE_I64, "step.kv_idx", 1);
    // Already F16, so no cast runs at each step. It is added to the scores, so rows not yet
    // written need negative infinity and visible ones 0.
    g.mask = input(ctx, GGML_TYPE_F16, "step.mask", max_n_kv, 1);
    ggml_tensor* cross = nullptr;
    if (n_enc < kv.n_cross_alloc) {
        g.cross_mask = input(ctx, GGML_TYPE_F32, "step.cross_mask", kv.n_cross_alloc, 1);
        // Uploaded once for every step: kept, or the allocator reuses its
        // memory once the cast has read it.
        ggml_set_output(g.cross_mask);
        cross = as_f16(ctx, g.cross_mask);
    }
    ggml_tensor* x = ggml_add(ctx, ggml_get_rows(ctx, w.dec_token_embd, g.token_id),
                              ggml_get_rows(ctx, w.dec_pos_emb, g.pos_id));
    // Bytes of one cache row, taken separately for keys and values from the element size of their
    // own tensor.
    const size_t row_bytes_k = static_cast<size_t>(d) * ggml_element_size(kv.k_self);
    const size_t row_bytes_v = static_cast<size_t>(d) * ggml_element_size(kv.v_self);
    for (int il = 0; il < hp.dec_n_layers; ++il) {
        const WhisperDecBlock& b = w.dec_blocks[static_cast<size_t>(il)];
        const int64_t layer_row = static_cast<int64_t>(il) * kv.n_ctx;
        ggml_tensor* h = norm(ctx, w, x, b.norm_self_w, b.norm_self_b);
        ggml_tensor* qkv[3];
        self_qkv(ctx, b, h, qkv);
        ggml_tensor* q = split_heads(ctx, qkv[0], H);
        ggml_tensor* k = qkv[1];
        ggml_tensor* v = qkv[2];
        // The write row is data, so one graph serves every step; the reads
        // view the row-set results, which orders them after the writes.
        ggml_tensor* ks = ggml_view_2d(ctx, kv.k_self, d, kv.n_ctx, row_bytes_k, at(kv.k_self, layer_row * d));
        ggml_tensor* vs = ggml_view_2d(ctx, kv.v_self, d, kv.n_ctx, row_bytes_v, at(kv.v_self, layer_row * d));
        // ggml_set_rows writes into the cache's memory through the view, so the row is still there
        // for later steps.
        ks = ggml_set_rows(ctx, ks, k, g.kv_idx);
        vs = ggml_set_rows(ctx, vs, v, g.kv_idx);
        // The first row is 0 because ks and vs already begin at this layer; adding layer_row again
        // would point into another layer.
        ggml_tensor* kc = cache_heads(ctx, ks, d, H, 0, max_n_kv);
        ggml_tensor* vc = cache_heads(ctx, vs, d, H, 0, max_n_kv);
        ggml_tensor* a = ggml_reshape_2d(ctx, attend(ctx, q, kc, vc, g.mask, scale, flash), d, 1);
        x = step_linear::linear_residual(ctx, b.self_out_w, a, b.self_out_b, x);

        h = norm(ctx, w, x, b.norm_cross_w, b.norm_cross_b);
        // The cross cache is only read here and stays the same from step to step.
        x = mha_cross_cached(ctx, b, hp, kv, x, h, il, n_enc, cross, flash);
        x = ffn(ctx, w, x, b);
    }
    // Leaves the logits raw: unlike the prompt graph, a step has no softmax node.
    g.output = graph::named(head(ctx, w, x, nullptr), "step.logits_raw");
    ggml_set_output(g.output);
    ggml_build_forward_expand(gf, g.output);
    // Recorded for the caller, whose mask upload must have exactly this length.
    g.max_n_kv = max_n_kv;
    g.n_batch = 1;
    g.graph = gf;
    return g;
}

WhisperDecoderGraph build_cross_kv_graph_batched(ggml_context* ctx, const WhisperWeights& w, const WhisperHParams& hp,
                                                 const WhisperKvCache& kv, int n_enc, int n_batch) {
    // Fills the cross cache for several sequences in one run, from an uploaded stack of encoder
    // outputs.
    WhisperDecoderGraph g;
    if (ctx == nullptr || n_enc <= 0 || n_batch <= 0) return g;
    const int64_t d = hp.dec_d_model;
    // The allocation must equal n_enc exactly, because a layer is copied as one contiguous block;
    // with spare rows between sequences the later ones would land in the wrong place.
    if (!weights_match(w, hp) || !cache_ready(kv) || kv.n_batch != n_batch || kv.n_cross_alloc != n_enc) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "whisper cross_kv(batched): cache does not fit (T_enc=%d, n_batch=%d)", n_enc,
                n_batch);
        return g;
    }
    ggml_cgraph* gf = new_graph(ctx, kCrossKvBatchedNodes, "whisper cross_kv(batched)");
    if (gf == nullptr) return g;
    g.encoder_out = input(ctx, GGML_TYPE_F32, "dec.encoder_out", d, n_enc, n_batch);
    // With d = 1280, 1500 rows and 4 sequences a layer's block is 7680000 values. Layer 1 starts
    // there, and its sequence 2 starts at 7680000 + 2 * 1920000 = 11520000.
    const int64_t block = d * n_enc * n_batch;
    for (int il = 0; il < hp.dec_n_layers; ++il) {
        const WhisperDecBlock& b = w.dec_blocks[static_cast<size_t>(il)];
        const int64_t off = static_cast<int64_t>(il) * block;
        ggml_tensor* k = cross_linear(ctx, w, g.encoder_out, b.cross_k_w, nullptr);
        ggml_tensor* v = cross_linear(ctx, w, g.encoder_out, b.cross_v_w, b.cross_v_b);
        ggml_build_forward_expand(gf, ggml_cpy(ctx, k, ggml_view_1d(ctx, kv.k_cross, block, at(kv.k_cross, off))));
        ggml_build_forward_expand(gf, ggml_cpy(ctx, v, ggml_view_1d(ctx, kv.v_cross, block, at(kv.v_cross, off))));
    }
    g.graph = gf;
    return g;
}

WhisperStepGraph build_step_graph_batched(ggml_context* ctx, const WhisperWeights& w, const WhisperHParams& hp,
                                          const WhisperKvCache& kv, int n_kv, int n_cross, int n_batch, bool flash) {
    // Takes one token for each of n_batch sequences per run. The batch takes the place of the
    // token count: states are [d, B], one column per sequence.
    WhisperStepGraph g;
    if (ctx == nullptr || n_kv <= 0 || n_cross <= 0 || n_batch <= 0) return g;
    // The attention calls below pass true for flash, so the other path is refused here and not
    // silently replaced.
    if (!flash) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "whisper step(batched): requires flash path");
        return g;
    }
    const int64_t d = hp.dec_d_model, H = hp.dec_n_heads, hd = d / H, B = n_batch;
    if (!weights_match(w, hp) || !cache_ready(kv) || kv.n_batch != n_batch || n_kv > kv.n_ctx ||
        kv.n_cross_alloc != n_cross || kv.n_ctx > hp.max_target_positions) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "whisper step(batched): cache does not fit (n_kv=%d, n_cross=%d, n_batch=%d)",
                n_kv, n_cross, n_batch);
        return g;
    }
    ggml_cgraph* gf = new_graph(ctx, kStepBatchedNodes, "whisper step(batched)");
    if (gf == nullptr) return g;
    const float scale = attn_scale(hp);

    // Token, position, write row and masks are given per sequence, so sequences of different
    // lengths can advance in the same run.
    g.token_id = input(ctx, GGML_TYPE_I32, "step.token_ids", B);
    g.pos_id = input(ctx, GGML_TYPE_I32, "step.pos_ids", B);
    g.kv_idx = input(ctx, GGML_TYPE_I64, "step.kv_idx", 1, B);
    g.mask = input(ctx, GGML_TYPE_F16, "step.self_mask", n_kv, 1, 1, B);
    g.cross_mask = input(ctx, GGML_TYPE_F16, "step.cross_mask", n_cross, 1, 1, B);
    ggml_set_output(g.cross_mask); // uploaded once for every step: kept
    ggml_tensor* x = ggml_add(ctx, ggml_get_rows(ctx, w.dec_token_embd, g.token_id),
                              ggml_get_rows(ctx, w.dec_pos_emb, g.pos_id)); // [d, B]
    const size_t es_k = ggml_element_size(kv.k_self), es_v = ggml_element_size(kv.v_self);
    const size_t es_ck = ggml_element_size(kv.k_cross), es_cv = ggml_element_size(kv.v_cross);
    // Elements one sequence occupies within one layer, in the self cache and in the cross cache.
    const int64_t slab = d * kv.n_ctx, cross_slab = d * n_cross;
    // The batch must end up in the fourth dimension, where the attention expects it; an ordinary
    // head split would take the B columns for B rows of a single sequence.
    auto heads_q = [&](ggml_tensor* t) { // [d, B] -> [hd, 1, H, B]
        return ggml_permute(ctx, ggml_reshape_4d(ctx, t, hd, H, 1, B), 0, 2, 1, 3);
    };
    for (int il = 0; il < hp.dec_n_layers; ++il) {
        const WhisperDecBlock& b = w.dec_blocks[static_cast<size_t>(il)];
        ggml_tensor* h = norm(ctx, w, x, b.norm_self_w, b.norm_self_b);
        ggml_tensor* qkv[3];
        self_qkv(ctx, b, h, qkv);
        ggml_tensor* q = heads_q(qkv[0]);
        // One row per sequence in the third dimension, the shape ggml_set_rows needs to pair row b
        // with index b of kv_idx.
        ggml_tensor* k = ggml_reshape_3d(ctx, qkv[1], d, 1, B);
        ggml_tensor* v = ggml_reshape_3d(ctx, qkv[2], d, 1, B);
        // The cache is ordered by layer, then sequence, then row. With B = 4 and n_ctx = 448, row
        // 5 of sequence 2 in layer 1 is row (1 * 4 + 2) * 448 + 5 = 2693.
        const int64_t layer_off = static_cast<int64_t>(il) * B * slab;
        ggml_tensor* ks = ggml_view_3d(ctx, kv.k_self, d, kv.n_ctx, B, d * es_k, slab * es_k, at(kv.k_self, layer_off));
        ggml_tensor* vs = ggml_view_3d(ctx, kv.v_self, d, kv.n_ctx, B, d * es_v, slab * es_v, at(kv.v_self, layer_off));
        ks = ggml_set_rows(ctx, ks, k, g.kv_idx);
        vs = ggml_set_rows(ctx, vs, v, g.kv_idx);
        // The strides are a row of d, a head of hd and a sequence of slab elements, so heads and
        // sequences are separated without a copy. Viewing the row-set result makes the read wait
        // for the write; the offset is 0 because ks already starts at this layer.
        ggml_tensor* kc = ggml_view_4d(ctx, ks, hd, n_kv, H, B, d * es_k, hd * es_k, slab * es_k, 0);
        ggml_tensor* vc = ggml_view_4d(ctx, vs, hd, n_kv, H, B, d * es_v, hd * es_v, slab * es_v, 0);
        ggml_tensor* a = ggml_reshape_2d(ctx, attend(ctx, q, kc, vc, g.mask, scale, true), d, B);
        x = step_linear::linear_residual(ctx, b.self_out_w, a, b.self_out_b, x);

        h = norm(ctx, w, x, b.norm_cross_w, b.norm_cross_b);
        q = heads_q(step_linear::linear(ctx, b.cross_q_w, h, b.cross_q_b));
        // Same order as the batched cross graph writes: layer first, then sequence. A change to
        // either layout must be made in both.
        const int64_t cross_off = static_cast<int64_t>(il) * B * cross_slab;
        kc = ggml_view_4d(ctx, kv.k_cross, hd, n_cross, H, B, d * es_ck, hd * es_ck, cross_slab * es_ck,
                          at(kv.k_cross, cross_off));
        vc = ggml_view_4d(ctx, kv.v_cross, hd, n_cross, H, B, d * es_cv, hd * es_cv, cross_slab * es_cv,
                          at(kv.v_cross, cross_off));
        // The mask is passed always, not only for short windows, since the sequences may have
        // different numbers of valid encoder rows.
        a = ggml_reshape_2d(ctx, attend(ctx, q, kc, vc, g.cross_mask, scale, true), d, B);
        x = step_linear::linear_residual(ctx, b.cross_out_w, a, b.cross_out_b, x);
        x = ffn(ctx, w, x, b);
    }
    // One column of raw logits per sequence, in the order of the token ids.
    g.output = graph::named(head(ctx, w, x, nullptr), "step.logits_raw_b");
    ggml_set_output(g.output);
    ggml_build_forward_expand(gf, g.output);
    g.max_n_kv = n_kv;
    g.n_batch = n_batch;
    g.graph = gf;
    return g;
}

} // namespace orvel::whisper
