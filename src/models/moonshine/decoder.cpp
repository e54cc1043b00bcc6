// The decoder graphs: the cross-attention cache fill, the per-token decoder
// against the KV cache, the fixed one-token step graph and the batched ones.
#include <cstdio>

#include "core/debug.h"
#include "core/log.h"
#include "layers/graph.h"
#include "layers/host_gemm.h"
#include "layers/step_linear.h"
#include "models/moonshine/attention.h"
#include "models/moonshine/graphs.h"

namespace orvel::moonshine {

namespace {

using graph::named;

// The token embedding doubles as the output projection, giving one logit per vocabulary entry.
ggml_tensor* head_logits(ggml_context* ctx, const MoonshineWeights& w, ggml_tensor* x) {
    return step_linear::linear(ctx, w.token_embd, ln(ctx, x, w.dec_final_norm_w));
}

} // namespace

// Rounds q up to 64 times a power of two, so a growing sequence needs few distinct step graph
// lengths: 64 or less gives 64, 65 gives 128, and 200 gives 256. The 64-bit counter lets the
// doubling end for large q; the result fits int32_t for q up to 2^30.
int32_t step_kv_len(int32_t q) {
    int64_t n = 64;
    while (n < q) n *= 2;
    return static_cast<int32_t>(n);
}

// Projects the encoder output once per decoder block and stores the keys and values, so decoding
// steps don't repeat that work. The graph has to be computed before any decoder graph reads the
// cross cache. On a failed check the record comes back with its graph never assigned.
MoonshineCrossKvGraph build_cross_kv_graph(ggml_context* ctx, const MoonshineWeights& w, const MoonshineHParams& hp,
                                           MoonshineKvCache& cache, int32_t T_enc) {
    MoonshineCrossKvGraph r;
    if (ctx == nullptr || T_enc <= 0 || !cache.ready()) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "moonshine cross_kv: invalid arg (ctx=%p, T_enc=%d)", static_cast<void*>(ctx),
                T_enc);
        return r;
    }
    const int64_t d = hp.dec_d_model;
    // The layers are packed by T_enc, so this bound keeps the last layer's block inside a cache
    // sized for n_cross columns per layer.
    if (T_enc > cache.n_cross) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "moonshine cross_kv: T_enc=%d exceeds the cache's cross length %d", T_enc,
                cache.n_cross);
        return r;
    }
    ggml_tensor* enc = input(ctx, GGML_TYPE_F32, d, T_enc, 1, 1, "dec.encoder_out");
    enc = ggml_reshape_2d(ctx, enc, d, T_enc);
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, kCrossKvGraphNodes, false);
    if (gf == nullptr) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "moonshine cross_kv: ggml_new_graph_custom failed");
        return r;
    }
    const size_t es = ggml_element_size(cache.cross_k);
    for (size_t l = 0; l < w.dec_blocks.size(); ++l) {
        const MoonshineDecBlock& b = w.dec_blocks[l];
        // Layers sit T_enc columns apart, not n_cross, so readers must be built with the same
        // T_enc. With d 288 and T_enc 100, layer 2 starts at element 2 * 28800 = 57600.
        const size_t off = static_cast<size_t>(l) * static_cast<size_t>(d * T_enc) * es;
        // On the CPU backend the packed product: its columns stay F32.
        ggml_tensor* k = host_gemm::mul_mat(ctx, b.cross_k_w, enc, w.host_kernels);
        ggml_tensor* v = host_gemm::mul_mat(ctx, b.cross_v_w, enc, w.host_kernels);
        // The copy takes the [d, T_enc] product in memory order into a flat range, so encoder
        // column t becomes row t of the layer. It also converts to the cache's type. Expanding
        // each copy is what makes it part of the graph, since nothing here consumes its result.
        ggml_build_forward_expand(gf, ggml_cpy(ctx, k, ggml_view_1d(ctx, cache.cross_k, d * T_enc, off)));
        ggml_build_forward_expand(gf, ggml_cpy(ctx, v, ggml_view_1d(ctx, cache.cross_v, d * T_enc, off)));
    }
    // enc now points at the reshaped view, so the uploadable input is found again by its name.
    r.enc_in = ggml_get_tensor(ctx, "dec.encoder_out");
    r.graph = gf;
    return r;
}

// Cross-attention that computes a query alone; keys and values come from the cache filled
// beforehand. The query gets no rotary positions, matching the stored keys, which got none either.
ggml_tensor* mha_cross_cached(ggml_context* ctx, ggml_tensor* x, MoonshineKvCache& cache, ggml_tensor* q_w,
                              ggml_tensor* o_w, const MoonshineHParams& hp, int32_t n_heads, int32_t d, int32_t layer,
                              int32_t T_enc, bool flash, ggml_tensor* residual) {
    const HeadGeom g = head_geom(hp, d, n_heads);
    const int64_t n = x->ne[1];
    ggml_tensor* q = ggml_reshape_3d(ctx, step_linear::linear(ctx, q_w, x), g.h, g.H, n);
    q = ggml_permute(ctx, q, 0, 2, 1, 3);
    // Must repeat the offset used by build_cross_kv_graph. T_enc serves as row count and as
    // utterance stride because the cache holds a single utterance here.
    const int64_t off = static_cast<int64_t>(layer) * T_enc * d;
    ggml_tensor* k = cache_heads(ctx, cache.cross_k, g, T_enc, 1, T_enc, off);
    ggml_tensor* v = cache_heads(ctx, cache.cross_v, g, T_enc, 1, T_enc, off);
    // No mask is needed: every one of the T_enc rows belongs to this utterance, and each query may
    // look at all of them.
    return step_linear::linear_residual(ctx, o_w, attend(ctx, q, k, v, nullptr, g, flash), nullptr, residual);
}

ggml_tensor* ffn_decoder_swiglu(ggml_context* ctx, ggml_tensor* x, ggml_tensor* fc1_w, ggml_tensor* fc1_b,
                                ggml_tensor* fc2_w, ggml_tensor* fc2_b, int32_t G, ggml_tensor* residual) {
    (void)G;
    // The gate is the second half: SiLU(second) * first.
    ggml_tensor* y = step_linear::linear(ctx, fc1_w, x, fc1_b, host_matvec::StepAct::SwigluSwapped);
    // The residual goes into the projection call, so the return value is already x plus the
    // feed-forward output and callers must not add x again.
    return step_linear::linear_residual(ctx, fc2_w, y, fc2_b, residual);
}

// Closes a decoder graph with the final norm, the head and one of two results: log-probabilities
// for all n positions, or raw logits plus the best token of the last position. r.argmax is
// assigned in the second case alone.
void finish_decoder_graph(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* x, ggml_tensor* final_norm_w,
                          ggml_tensor* head, bool use_argmax, bool dbg, MoonshineDecoderGraph& r) {
    const int64_t n = x->ne[1];
    ggml_tensor* hn = named(ln(ctx, x, final_norm_w), "dec.out_before_head");
    ggml_tensor* logits = named(step_linear::linear(ctx, head, hn), "dec.logits_raw");
    if (dbg) {
        r.dbg_out_before_head = hn;
        r.dbg_logits_raw = logits;
        debug::mark_tensor_for_dump(hn);
        debug::mark_tensor_for_dump(logits);
    }
    if (!use_argmax) {
        // The soft-max runs along the vocabulary, so each of the n columns is normalised by itself
        // before the log.
        ggml_tensor* lp = named(ggml_log(ctx, ggml_soft_max(ctx, logits)), "dec.logits");
        ggml_set_output(lp);
        if (dbg) r.dbg_logits = lp;
        r.logits = lp;
        ggml_build_forward_expand(gf, lp);
    } else {
        // Marked as an output so the logits can still be read after the run, although the argmax
        // consumes them.
        ggml_set_output(logits);
        r.logits = logits;
        ggml_tensor* last = logits;
        // Only the last position predicts the next token. With n 5 the view starts four columns in
        // and covers one column of vocabulary size.
        if (n > 1) last = ggml_view_1d(ctx, logits, logits->ne[0], static_cast<size_t>(n - 1) * logits->nb[1]);
        // Argmax works row by row on a matrix, so the single column is given an explicit second
        // dimension of 1 and yields one id.
        ggml_tensor* am = named(ggml_argmax(ctx, ggml_reshape_2d(ctx, last, last->ne[0], 1)), "dec.argmax");
        ggml_set_output(am);
        r.argmax = am;
        ggml_build_forward_expand(gf, am);
    }
    // The dump taps are outputs of their own.
    if (dbg && debug::enabled()) {
        // Expanding a tensor that the graph already holds adds nothing, so listing taps that also
        // feed the result is harmless. The embedding taps are set by begin_decoder_graph and may
        // be null.
        for (ggml_tensor* t : {r.dbg_token_emb, r.dbg_embed_sum, r.dbg_out_before_head, r.dbg_logits_raw})
            if (t != nullptr) ggml_build_forward_expand(gf, t);
    }
    r.graph = gf;
}

// Creates the inputs and embeds the tokens, handing pos, mask and x back by reference for the
// block loop. It returns null if the graph can't be made; by then r already holds inputs and x has
// not been set, so the caller must drop both.
ggml_cgraph* begin_decoder_graph(ggml_context* ctx, ggml_tensor* token_embd, int64_t n, int64_t n_kv, bool dbg,
                                 const char* tag, MoonshineDecoderGraph& r, ggml_tensor*& pos, ggml_tensor*& mask,
                                 ggml_tensor*& x) {
    r.tok_in = input(ctx, GGML_TYPE_I32, n, 1, 1, 1, "dec.token_ids");
    r.pos_in = input(ctx, GGML_TYPE_I32, n, 1, 1, 1, "dec.pos_ids");
    ggml_tensor* tok = ggml_reshape_1d(ctx, r.tok_in, n);
    pos = ggml_reshape_1d(ctx, r.pos_in, n);
    mask = nullptr;
    // One token may see every cached row and itself, so it needs no mask, and r.mask_in is not
    // assigned; uploads have to allow for that. With n_past 4 and n 3 the mask is [7, 3], one row
    // of 7 entries per new token.
    if (n >= 2) {
        r.mask_in = input(ctx, GGML_TYPE_F32, n_kv, n, 1, 1, "dec.causal_mask");
        // Filled as F32 by the caller, then cast in the graph to the F16 that attend expects.
        mask = ggml_cast(ctx, r.mask_in, GGML_TYPE_F16);
    }
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, kDecoderGraphNodes, false);
    if (gf == nullptr) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: ggml_new_graph_custom failed", tag);
        return nullptr;
    }
    x = named(ggml_get_rows(ctx, token_embd, tok), "dec.token_emb");
    ggml_tensor* emb = x;
    // Scaling by 1 leaves the values alone but gives the second tap a tensor and name of its own.
    x = named(ggml_scale(ctx, x, 1.0f), "dec.embed_sum");
    if (dbg) {
        r.dbg_token_emb = emb;
        r.dbg_embed_sum = x;
        debug::mark_tensor_for_dump(emb);
        debug::mark_tensor_for_dump(x);
    }
    return gf;
}

// Builds a graph for n_tokens at positions n_past onwards, usable for a whole prompt or a single
// token. Since n_past and n_kv are fixed into its views, each new position needs a new graph. The
// cross cache must have been filled with the same T_enc.
MoonshineDecoderGraph build_decoder_graph_kv(ggml_context* ctx, const MoonshineWeights& w, const MoonshineHParams& hp,
                                             MoonshineKvCache& cache, int32_t n_tokens, int32_t n_past,
                                             int32_t T_enc, bool use_argmax, bool flash) {
    MoonshineDecoderGraph r;
    if (ctx == nullptr || n_tokens <= 0 || T_enc <= 0 || !cache.ready() || n_past < 0) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "moonshine decoder_kv: invalid arg (ctx=%p, n_tokens=%d, T_enc=%d)",
                static_cast<void*>(ctx), n_tokens, T_enc);
        return r;
    }
    // Added in 64 bits so that two large int32_t values can't wrap and slip past the bound below.
    const int64_t n_kv = static_cast<int64_t>(n_past) + n_tokens;
    if (n_kv > cache.n_ctx) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "moonshine decoder_kv: n_kv=%lld exceeds n_ctx=%d", static_cast<long long>(n_kv),
                cache.n_ctx);
        return r;
    }
    if (T_enc > cache.n_cross) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "moonshine decoder_kv: T_enc=%d exceeds the cache's cross length %d", T_enc,
                cache.n_cross);
        return r;
    }
    const HeadGeom g = head_geom(hp, hp.dec_d_model, hp.dec_n_heads);
    const int64_t d = g.d, n = n_tokens;
    // Taps are taken just for the graph that starts a sequence; later ones carry no dump tensors.
    const bool dbg = n_past == 0;

    ggml_tensor *pos = nullptr, *mask = nullptr, *x = nullptr;
    ggml_cgraph* gf = begin_decoder_graph(ctx, w.token_embd, n, n_kv, dbg, "moonshine decoder_kv", r, pos, mask, x);
    // Returns a fresh record, because r already refers to inputs of a graph that was not built.
    if (gf == nullptr) return MoonshineDecoderGraph{};
    char name[64];
    for (size_t l = 0; l < w.dec_blocks.size(); ++l) {
        const MoonshineDecBlock& b = w.dec_blocks[l];
        // Each of the three sublayers norms its own input and receives the un-normed x as
        // residual, so x is always the running sum. Self-attention also writes this layer's K and
        // V into the cache while its nodes are added.
        x = prefix_self_attn(ctx, gf, b, hp.rope_theta, cache, g, ln(ctx, x, b.norm_self_w), pos, mask,
                             static_cast<int32_t>(l), n_past, n_kv, n, flash, x);
        x = mha_cross_cached(ctx, ln(ctx, x, b.norm_cross_w), cache, b.cross_q_w, b.cross_o_w, hp, hp.dec_n_heads,
                             static_cast<int32_t>(d), static_cast<int32_t>(l), T_enc, flash, x);
        x = ffn_decoder_swiglu(ctx, ln(ctx, x, b.norm_ffn_w), b.fc1_w, b.fc1_b, b.fc2_w, b.fc2_b, hp.dec_ffn_dim, x);
        std::snprintf(name, sizeof name, "dec.block.%zu.out", l);
        named(x, name);
        if (dbg) {
            debug::mark_tensor_for_dump(x);
            r.dbg_block_out.push_back(x);
        }
    }
    finish_decoder_graph(ctx, gf, x, w.dec_final_norm_w, w.token_embd, use_argmax, dbg, r);
    return r;
}

// Builds a one-token graph whose shape does not depend on the position: token, position, cache row
// and mask are all inputs, so it can be computed repeatedly until the sequence outgrows max_n_kv.
// The self cache may already hold rows from build_decoder_graph_kv, since with a batch of 1 both
// lay out layers alike.
MoonshineStepGraph build_step_graph(ggml_context* ctx, const MoonshineWeights& w, const MoonshineHParams& hp,
                                    MoonshineKvCache& cache, int32_t max_n_kv, int32_t T_enc, bool flash) {
    MoonshineStepGraph r;
    if (ctx == nullptr || max_n_kv <= 0 || T_enc <= 0 || !cache.ready()) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "moonshine step: invalid arg (max_n_kv=%d, T_enc=%d)", max_n_kv, T_enc);
        return r;
    }
    // The views span max_n_kv rows from the first step on, so the whole length must fit the cache
    // even while few rows are in use.
    if (max_n_kv > cache.n_ctx) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "moonshine step: max_n_kv=%d exceeds kv_cache.n_ctx=%d", max_n_kv, cache.n_ctx);
        return r;
    }
    if (T_enc > cache.n_cross) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "moonshine step: T_enc=%d exceeds the cache's cross length %d", T_enc,
                cache.n_cross);
        return r;
    }
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, kStepGraphNodes, false);
    if (gf == nullptr) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "moonshine step: ggml_new_graph_custom failed");
        return r;
    }
    const HeadGeom g = head_geom(hp, hp.dec_d_model, hp.dec_n_heads);
    r.tok_in = input(ctx, GGML_TYPE_I32, 1, 1, 1, 1, "step.token_id");
    r.pos_in = input(ctx, GGML_TYPE_I32, 1, 1, 1, 1, "step.pos_id");
    r.kv_idx_in = input(ctx, GGML_TYPE_I64, 1, 1, 1, 1, "step.kv_idx");
    // Needed even for one token, because attention covers all max_n_kv rows. With max_n_kv 64 and
    // rows 0 to 9 written, entries 0 to 9 are 0 and the other 54 minus infinity. It is F16 from
    // the start, so no cast node runs per step.
    r.mask_in = input(ctx, GGML_TYPE_F16, max_n_kv, 1, 1, 1, "step.mask");
    ggml_tensor* tok = ggml_reshape_1d(ctx, r.tok_in, 1);
    ggml_tensor* pos = ggml_reshape_1d(ctx, r.pos_in, 1);
    ggml_tensor* idx = ggml_reshape_2d(ctx, r.kv_idx_in, 1, 1);

    ggml_tensor* x = ggml_get_rows(ctx, w.token_embd, tok);
    for (size_t l = 0; l < w.dec_blocks.size(); ++l) {
        const MoonshineDecBlock& b = w.dec_blocks[l];
        ggml_tensor* xn = ln(ctx, x, b.norm_self_w);
        // The cache row comes from idx and the rotary angle from pos; the two are separate inputs
        // and both have to advance with the token.
        x = step_self_attn(ctx, gf, b, hp.rope_theta, cache, g, xn, pos, idx, r.mask_in, static_cast<int32_t>(l),
                           max_n_kv, 1, flash, x);
        x = mha_cross_cached(ctx, ln(ctx, x, b.norm_cross_w), cache, b.cross_q_w, b.cross_o_w, hp, hp.dec_n_heads,
                             g.d, static_cast<int32_t>(l), T_enc, flash, x);
        x = ffn_decoder_swiglu(ctx, ln(ctx, x, b.norm_ffn_w), b.fc1_w, b.fc1_b, b.fc2_w, b.fc2_b, hp.dec_ffn_dim, x);
    }
    // The token choice is the graph's one marked output; logits are not kept for reading.
    r.argmax = named(ggml_argmax(ctx, head_logits(ctx, w, x)), "step.argmax");
    ggml_set_output(r.argmax);
    ggml_build_forward_expand(gf, r.argmax);
    r.max_n_kv = max_n_kv;
    r.graph = gf;
    return r;
}

// The batched form of the cross cache fill, for encoder outputs padded to a common T_max. Padding
// columns are projected and stored like real ones, so the step's cross mask has to hide them.
// Invalid sizes return the record without a log message.
MoonshineCrossKvGraph build_cross_kv_graph_batched(ggml_context* ctx, const MoonshineWeights& w,
                                                   const MoonshineHParams& hp, MoonshineKvCache& cache,
                                                   int32_t T_max, int32_t batch) {
    MoonshineCrossKvGraph r;
    if (ctx == nullptr || T_max <= 0 || batch <= 0 || !cache.ready() || T_max > cache.n_cross ||
        batch > cache.n_batch)
        return r;
    const int64_t d = hp.dec_d_model, B = batch;
    ggml_tensor* enc = input(ctx, GGML_TYPE_F32, d, T_max, B, 1, "dec.encoder_out");
    // The projection treats columns independently, so the batch is flattened into T_max * B
    // columns and done in one product.
    ggml_tensor* enc2 = ggml_reshape_2d(ctx, enc, d, T_max * B);
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, kBatchedGraphNodes / 2, false);
    if (gf == nullptr) return r;
    const size_t es = ggml_element_size(cache.cross_k);
    const int64_t n = d * T_max * B;
    for (size_t l = 0; l < w.dec_blocks.size(); ++l) {
        const MoonshineDecBlock& b = w.dec_blocks[l];
        // n is one layer's block over all utterances. With d 288, T_max 100 and B 4, n is 115200,
        // and utterance 2 of layer 1 starts at 115200 + 2 * 28800 = 172800.
        const size_t off = static_cast<size_t>(l) * static_cast<size_t>(n) * es;
        ggml_tensor* k = host_gemm::mul_mat(ctx, b.cross_k_w, enc2, w.host_kernels);
        ggml_tensor* v = host_gemm::mul_mat(ctx, b.cross_v_w, enc2, w.host_kernels);
        ggml_build_forward_expand(gf, ggml_cpy(ctx, k, ggml_view_1d(ctx, cache.cross_k, n, off)));
        ggml_build_forward_expand(gf, ggml_cpy(ctx, v, ggml_view_1d(ctx, cache.cross_v, n, off)));
    }
    r.enc_in = enc;
    r.graph = gf;
    return r;
}

// Adds one decoding step for B utterances to a graph the caller made. It fills the inputs and the
// argmax of r but leaves r.graph to the caller. The embedding and head are separate arguments, so
// they need not be the same tensor.
void batched_step_body(ggml_context* ctx, ggml_cgraph* gf, const std::vector<MoonshineDecBlock>& blocks,
                       ggml_tensor* token_embd, ggml_tensor* final_norm_w, ggml_tensor* head, float theta,
                       int32_t ffn_dim, MoonshineKvCache& cache, const HeadGeom& g, int32_t n_kv, int32_t T_max,
                       int32_t batch, MoonshineBatchedStepGraph& r) {
    const int64_t B = batch;
    r.tok_in = input(ctx, GGML_TYPE_I32, B, 1, 1, 1, "step.token_ids");
    r.pos_in = input(ctx, GGML_TYPE_I32, B, 1, 1, 1, "step.pos_ids");
    // One row index per utterance, so sequences of different lengths can write to different rows
    // in the same step.
    r.kv_idx_in = input(ctx, GGML_TYPE_I64, 1, B, 1, 1, "step.kv_idx");
    // Each utterance has its own mask in the fourth dimension; the size of 1 in the third spreads
    // it over all heads.
    r.self_mask_in = input(ctx, GGML_TYPE_F16, n_kv, 1, 1, B, "step.self_mask");
    r.cross_mask_in = input(ctx, GGML_TYPE_F16, T_max, 1, 1, B, "step.cross_mask");
    // Uploaded once per decode while the graph is computed for every token:
    // as an output its memory is never handed to another tensor.
    ggml_set_output(r.cross_mask_in);
    ggml_tensor* tok = ggml_reshape_1d(ctx, r.tok_in, B);
    ggml_tensor* pos = ggml_reshape_1d(ctx, r.pos_in, B);
    ggml_tensor* idx = ggml_reshape_2d(ctx, r.kv_idx_in, 1, B);

    ggml_tensor* x = ggml_get_rows(ctx, token_embd, tok); // [d, B]
    for (size_t l = 0; l < blocks.size(); ++l) {
        const MoonshineDecBlock& b = blocks[l];
        ggml_tensor* xn = ln(ctx, x, b.norm_self_w);
        x = step_self_attn(ctx, gf, b, theta, cache, g, xn, pos, idx, r.self_mask_in, static_cast<int32_t>(l), n_kv,
                           batch, true, x);
        // Cross-attention over each utterance's own block of T_max rows.
        xn = ln(ctx, x, b.norm_cross_w);
        // Utterances go in the fourth dimension rather than being treated as B query rows, so each
        // query meets just its own utterance's keys. The permute then gives [h, 1, H, B].
        ggml_tensor* q = ggml_reshape_4d(ctx, step_linear::linear(ctx, b.cross_q_w, xn), g.h, g.H, 1, B);
        q = ggml_permute(ctx, q, 0, 2, 1, 3);
        // Has to match the fill in build_cross_kv_graph_batched, so batch and T_max must be the
        // same in both graphs.
        const int64_t off = static_cast<int64_t>(l) * B * g.d * T_max;
        ggml_tensor* k = cache_heads(ctx, cache.cross_k, g, T_max, B, T_max, off);
        ggml_tensor* v = cache_heads(ctx, cache.cross_v, g, T_max, B, T_max, off);
        x = step_linear::linear_residual(ctx, b.cross_o_w, attend(ctx, q, k, v, r.cross_mask_in, g, true), nullptr, x);
        x = ffn_decoder_swiglu(ctx, ln(ctx, x, b.norm_ffn_w), b.fc1_w, b.fc1_b, b.fc2_w, b.fc2_b, ffn_dim, x);
    }
    // x has one column per utterance, so the argmax yields B token ids in batch order.
    r.argmax = named(ggml_argmax(ctx, step_linear::linear(ctx, head, ln(ctx, x, final_norm_w))), "step.argmax");
    ggml_set_output(r.argmax);
    ggml_build_forward_expand(gf, r.argmax);
}

MoonshineBatchedStepGraph build_step_graph_batched(ggml_context* ctx, const MoonshineWeights& w,
                                                   const MoonshineHParams& hp, MoonshineKvCache& cache, int32_t n_kv,
                                                   int32_t T_max, int32_t batch, bool flash) {
    MoonshineBatchedStepGraph r;
    // The bounds cover rows, encoder columns and utterances, since the views of the batched body
    // span all three in full.
    if (ctx == nullptr || n_kv <= 0 || T_max <= 0 || batch <= 0 || !cache.ready() || n_kv > cache.n_ctx ||
        T_max > cache.n_cross || batch > cache.n_batch)
        return r;
    // The batched body always asks attend for the flash path, so a caller that turned flash off is
    // refused instead of being given it silently.
    if (!flash) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "moonshine step(batched): requires flash path");
        return r;
    }
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, kBatchedGraphNodes, false);
    if (gf == nullptr) return r;
    const HeadGeom g = head_geom(hp, hp.dec_d_model, hp.dec_n_heads);
    // The token embedding is passed twice, as the input table and as the output head.
    batched_step_body(ctx, gf, w.dec_blocks, w.token_embd, w.dec_final_norm_w, w.token_embd, hp.rope_theta,
                      hp.dec_ffn_dim, cache, g, n_kv, T_max, batch, r);
    r.graph = gf;
    return r;
}

} // namespace orvel::moonshine
