/*
 * Adapts Voxtral's weights and hyperparameters to the shared language-model graph builders. lm_of
 * gathers tensors, sizes, block settings and node budgets into one description, and all four
 * builders pass through it. The single-prompt prefill is assembled here step by step, because it
 * splices in audio rows and keeps intermediate outputs; the other three hand over to lm_graph, the
 * batched ones after checking their arguments. The KV cache must be set up before a graph is
 * built, and for the batched builders its batch size must equal B.
 */
#include "models/voxtral/decoder.h"

#include <algorithm>
#include <cstdio>

#include "core/debug.h"
#include "core/log.h"
#include "layers/graph.h"

namespace orvel::voxtral {

using graph::named;

using lm_graph::input;

// build_prefill_graph and lm_of both take their budget from here, so the two cannot drift apart.
size_t prefill_graph_nodes(const VoxtralHParams& hp) {
    return lm_graph::node_budget(lm_graph::kPrefillNodes, hp.n_layers);
}

size_t step_graph_nodes(const VoxtralHParams& hp) { return lm_graph::node_budget(lm_graph::kStepNodes, hp.n_layers); }

causal_lm::BlockView block_view(const VoxtralDecBlock& b) {
    causal_lm::BlockView v;
    v.attn_norm = b.norm_attn;
    v.ffn_norm = b.norm_ffn;
    v.wq = b.q;
    v.wk = b.k;
    v.wv = b.v;
    v.wo = b.o;
    // Slots of the shared block view that get no tensor from this decoder's blocks: the query and
    // key norms here, and the feed-forward scale below.
    v.q_norm = nullptr;
    v.k_norm = nullptr;
    v.gate_up = b.gate_up;
    v.down = b.down;
    v.ffn_scale = nullptr;
    return v;
}

// Covers only what the hyperparameters know. The host_products switch comes from the weights, so
// lm_of sets it afterwards; a caller using this function alone has to do the same.
causal_lm::BlockParams block_params(const VoxtralHParams& hp) {
    causal_lm::BlockParams p;
    p.n_head = hp.n_heads;
    p.n_head_kv = hp.n_kv_heads;
    p.head_dim = hp.head_dim;
    p.n_ctx_orig = hp.max_position_embeddings;
    p.rms_eps = hp.rms_norm_eps;
    p.rope_theta = hp.rope_theta;
    return p;
}

lm_graph::Lm lm_of(const VoxtralWeights& w, const VoxtralHParams& hp) {
    lm_graph::Lm lm;
    lm.token_embd = w.token_embd;
    lm.output_norm = w.output_norm;
    lm.head = w.output; // its own matrix, never the embedding
    lm.rms_eps = hp.rms_norm_eps;
    lm.hidden = hp.hidden_size;
    lm.vocab = hp.vocab_size;
    lm.params = block_params(hp);
    lm.params.host_products = w.host_kernels;
    // block_view is passed as the converter from this model's block type to the shared one.
    lm_graph::add_blocks(lm, w.dec_blocks, hp.n_layers, block_view);
    lm.prefill_nodes = prefill_graph_nodes(hp);
    lm.step_nodes = step_graph_nodes(hp);
    lm.tag = "voxtral";
    return lm;
}

PrefillGraph build_prefill_graph(ggml_context* ctx, const VoxtralWeights& w, const VoxtralHParams& hp,
                                 const causal_lm::KvCache& cache, int32_t T, int32_t N, int32_t prefix,
                                 int32_t suffix, bool use_flash, bool last_row_only) {
    PrefillGraph g;
    // The sizes are stored before the checks, so a rejected call still carries them; a null graph
    // is the sign of failure.
    g.T = T;
    g.N = N;
    g.prefix = prefix;
    g.suffix = suffix;
    if (ctx == nullptr || T < 1 || N < 1) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "voxtral decoder: invalid arg (T_prompt=%d, T_enc=%d)", T, N);
        return g;
    }
    // The three parts must fill the prompt exactly: prefix 4, N 375 and suffix 10 need T = 389.
    // Summing in 64 bits keeps large values from wrapping round to a false match.
    if (prefix < 0 || suffix < 0 || static_cast<int64_t>(prefix) + N + static_cast<int64_t>(suffix) != T) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "voxtral decoder: prefix(%d)+T_enc(%d)+suffix(%d) != T_prompt(%d)", prefix, N,
                suffix, T);
        return g;
    }
    if (!lm_graph::cache_ready(cache)) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "voxtral decoder: kv_cache not initialized");
        return g;
    }
    // T equal to n_ctx is still accepted; the prompt then fills the cache completely.
    if (T > cache.n_ctx) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "voxtral decoder: T_prompt=%d exceeds kv_cache.n_ctx=%d", T, cache.n_ctx);
        return g;
    }
    const int64_t H = hp.hidden_size;
    // input_ids spans the whole prompt, including placeholder ids where audio goes; enc_out brings
    // the N rows that replace them, already at the decoder's hidden width.
    g.input_ids = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, T), "dec.input_ids");
    g.enc_out = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, H, N), "dec.enc_out");
    g.positions = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, T), "dec.positions");
    g.attn_mask = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, T, T), "dec.attn_mask");

    ggml_cgraph* gf = ggml_new_graph_custom(ctx, prefill_graph_nodes(hp), false);
    if (gf == nullptr) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "voxtral decoder: ggml_new_graph_custom failed");
        return g;
    }

    ggml_tensor* emb = named(ggml_get_rows(ctx, w.token_embd, g.input_ids), "dec.token_emb"); // [H, T]
    g.token_emb = emb;
    // The placeholders' embeddings are looked up and dropped; the audio rows
    // take their place.
    ggml_tensor* x = lm_graph::splice_audio(ctx, emb, g.enc_out, prefix, N, suffix);
    g.audio_injected = named(x, "dec.audio_injected");

    const lm_graph::Lm lm = lm_of(w, hp);
    causal_lm::BlockOpts opts;
    opts.flash = use_flash;
    opts.last_row_only = last_row_only;
    std::vector<ggml_tensor*> outs;
    x = lm_graph::prompt_blocks(ctx, gf, lm, cache, x, T, g.attn_mask, g.positions, opts, &outs);
    // The input tensors are already set at this point, so callers must test graph, not the inputs.
    if (x == nullptr) return g;
    // Picks up to three distinct layers to expose. For 30 layers they are 0, 15 and 29; for 2
    // layers, 0 and 1, with last_out null because the middle is already the last; for a single
    // layer, block0_out alone.
    const size_t L = outs.size(), mid = L / 2;
    if (L > 0) g.block0_out = outs[0];
    if (mid > 0) g.mid_out = outs[mid];
    if (L > 1 && L - 1 != mid) g.last_out = outs[L - 1];
    // logits and logits_raw are the same tensor under two fields.
    g.logits = g.logits_raw = lm_graph::last_row_logits(ctx, lm, x, "dec.logits_raw", &g.out_before_head);
    // Taps that were not chosen above go into this list as null.
    lm_graph::expand_with_taps(gf, g.logits, {g.token_emb, g.audio_injected, g.block0_out, g.mid_out, g.last_out,
                                              g.out_before_head, g.logits_raw});
    // Assigned last, so a non-null graph means that every earlier step succeeded.
    g.graph = gf;
    return g;
}

StepGraph build_step_graph(ggml_context* ctx, const VoxtralWeights& w, const VoxtralHParams& hp,
                           const causal_lm::KvCache& cache, int32_t n_kv, bool use_flash) {
    // Nothing is checked here, unlike in the batched twin; the arguments go straight to the shared
    // builder.
    return lm_graph::build_step(ctx, lm_of(w, hp), cache, n_kv, use_flash);
}

PrefillGraphBatched build_prefill_graph_batched(ggml_context* ctx, const VoxtralWeights& w, const VoxtralHParams& hp,
                                                const causal_lm::KvCache& cache, int32_t T_max, int32_t N_max,
                                                int32_t B, bool use_flash) {
    PrefillGraphBatched g;
    // The batched form exists only with flash attention, so use_flash = false is refused rather
    // than ignored, and the flag is not passed on. T_max is the longest prompt of the batch and
    // may be at most n_ctx.
    if (!use_flash || ctx == nullptr || T_max < 1 || N_max < 1 || B < 1 || cache.k == nullptr ||
        cache.n_batch != B || T_max > cache.n_ctx) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "voxtral prefill(batched): invalid arg");
        return g;
    }
    return lm_graph::build_prefill_batched(ctx, lm_of(w, hp), cache, T_max, N_max, B);
}

StepGraphBatched build_step_graph_batched(ggml_context* ctx, const VoxtralWeights& w, const VoxtralHParams& hp,
                                          const causal_lm::KvCache& cache, int32_t n_kv, int32_t B, bool use_flash) {
    StepGraphBatched g;
    // Same conditions as the batched prefill, with n_kv in the place of the prompt length: it must
    // lie between 1 and n_ctx. A cache made for another batch size is refused even if it is larger
    // than B.
    if (!use_flash || ctx == nullptr || n_kv < 1 || B < 1 || cache.k == nullptr || cache.n_batch != B ||
        n_kv > cache.n_ctx) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "voxtral step(batched): invalid arg");
        return g;
    }
    return lm_graph::build_step_batched(ctx, lm_of(w, hp), cache, n_kv, B);
}

} // namespace orvel::voxtral
