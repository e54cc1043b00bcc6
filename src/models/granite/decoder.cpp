/*
 * Builds the ggml graphs that run the language model over a prompt and then token by token;
 * nothing is computed here, the caller fills the inputs and runs the graph. lm_of packs weights
 * and scalars into one description that every builder passes to the shared lm_graph code, so the
 * prompt and step passes agree on scaling and head. Only the single-prompt pass is put together
 * here, because it splices audio rows between token embeddings and keeps intermediate outputs for
 * inspection. Each pass works against a KV cache the caller has set up beforehand. A failed build
 * returns a record whose graph is null.
 */
#include "models/granite/decoder.h"

#include <algorithm>
#include <cstdio>

#include "core/debug.h"
#include "core/log.h"
#include "layers/graph.h"

namespace orvel::granite {

using graph::named;

using lm_graph::input;

// Copies tensor pointers only, so the view is good for as long as the weights are. The
// feed-forward gate and up projections share the one gate_up tensor.
causal_lm::BlockView block_view(const GraniteDecBlock& b) {
    causal_lm::BlockView v;
    v.attn_norm = b.norm_attn;
    v.ffn_norm = b.norm_ffn;
    v.wq = b.q;
    v.wk = b.k;
    v.wv = b.v;
    v.wo = b.o;
    v.gate_up = b.gate_up;
    v.down = b.down;
    return v;
}

// Covers what comes from the hyper-parameters alone; the choice of host operators depends on the
// weights record and is added by lm_of.
causal_lm::BlockParams block_params(const GraniteHParams& hp) {
    causal_lm::BlockParams p;
    p.n_head = hp.dec_n_heads;
    p.n_head_kv = hp.dec_n_kv_heads;
    p.head_dim = hp.dec_head_dim;
    p.n_ctx_orig = hp.dec_max_position_embeddings;
    p.rms_eps = hp.dec_rms_norm_eps;
    p.rope_theta = hp.dec_rope_theta;
    p.attn_scale = hp.attention_multiplier;
    p.residual_scale = hp.residual_multiplier;
    return p;
}

lm_graph::Lm lm_of(const GraniteWeights& w, const GraniteHParams& hp) {
    lm_graph::Lm lm;
    lm.token_embd = w.token_embd;
    lm.output_norm = w.output_norm;
    // Without an output tensor of its own the model reuses the embedding table as its head. The
    // tensor's presence decides, not the tie_word_embeddings flag.
    lm.head = w.output != nullptr ? w.output : w.token_embd;
    lm.rms_eps = hp.dec_rms_norm_eps;
    lm.hidden = hp.dec_hidden;
    lm.vocab = hp.dec_vocab_size;
    lm.params = block_params(hp);
    lm.params.host_products = w.host_kernels;
    lm_graph::add_blocks(lm, w.dec_blocks, hp.dec_n_layers, block_view);
    lm.embed_scale = hp.embedding_multiplier;
    // The shared code multiplies, so the divisor is inverted: logits_scaling = 8 gives 0.125. A
    // zero, negative or NaN divisor fails the comparison and leaves the logits unscaled.
    lm.logits_scale = hp.logits_scaling > 0.0f ? 1.0f / hp.logits_scaling : 1.0f;
    lm.tag = "granite";
    return lm;
}

PrefillGraph build_prefill_graph(ggml_context* ctx, const GraniteWeights& w, const GraniteHParams& hp,
                                 const causal_lm::KvCache& cache, int32_t T, int32_t n_audio, int32_t n_prefix,
                                 int32_t n_suffix, bool flash) {
    // The sizes are recorded before any check, so they are filled in even when the build fails;
    // only the graph pointer tells success.
    PrefillGraph g;
    g.T = T;
    g.n_audio = n_audio;
    g.n_prefix = n_prefix;
    g.n_suffix = n_suffix;
    if (ctx == nullptr || T <= 0 || n_audio <= 0) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "granite decoder: invalid arg (T_prompt=%d, n_audio=%d)", T, n_audio);
        return g;
    }
    // The three parts must cover the prompt exactly, for example 5 + 30 + 10 = 45. The sum is
    // taken in 64 bits so that large counts cannot wrap round to a matching T.
    if (n_prefix < 0 || n_suffix < 0 || static_cast<int64_t>(n_prefix) + n_audio + static_cast<int64_t>(n_suffix) != T) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "granite decoder: prefix(%d)+n_audio(%d)+suffix(%d) != T_prompt(%d)", n_prefix,
                n_audio, n_suffix, T);
        return g;
    }
    if (!lm_graph::cache_ready(cache)) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "granite decoder: kv_cache not initialized");
        return g;
    }
    // Each prompt row takes one cache position, so a prompt longer than the cache cannot be
    // stored.
    if (T > cache.n_ctx) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "granite decoder: T_prompt=%d exceeds kv_cache.n_ctx=%d", T, cache.n_ctx);
        return g;
    }
    const int64_t E = hp.dec_hidden;
    g.input_ids = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, T), "dec.input_ids");
    g.audio_features = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, E, n_audio), "dec.audio_features");
    g.positions = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, T), "dec.positions");
    g.attn_mask = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, T, T), "dec.attn_mask");

    ggml_cgraph* gf = ggml_new_graph_custom(ctx, lm_graph::kPrefillNodes, false);
    if (gf == nullptr) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "granite decoder: ggml_new_graph_custom failed");
        return g;
    }

    ggml_tensor* emb = named(ggml_get_rows(ctx, w.token_embd, g.input_ids), "dec.token_emb"); // [E, T]
    g.tok_emb = emb;
    // The placeholder rows are looked up and dropped; the projector's take their place.
    ggml_tensor* x = g.audio_features;
    // Concatenation runs along dimension 1, the rows. An empty prefix or suffix is skipped, so no
    // zero-row view is made. With 5 prefix and 30 audio rows the suffix view starts at row 35 of
    // the embeddings, past the placeholders.
    if (n_prefix > 0) x = ggml_concat(ctx, ggml_view_2d(ctx, emb, E, n_prefix, emb->nb[1], 0), x, 1);
    if (n_suffix > 0) {
        const size_t off = static_cast<size_t>(n_prefix + n_audio) * emb->nb[1];
        x = ggml_concat(ctx, x, ggml_view_2d(ctx, emb, E, n_suffix, emb->nb[1], off), 1);
    }
    if (x == g.audio_features) x = ggml_cont(ctx, x); // its own name, not the input's
    g.injected = named(x, "dec.audio_injected");
    // Scaling after the splice applies embedding_multiplier to audio rows and token rows alike.
    // The injected tap is taken before it and shows unscaled values.
    x = lm_graph::scaled(ctx, x, hp.embedding_multiplier);

    const lm_graph::Lm lm = lm_of(w, hp);
    causal_lm::BlockOpts opts;
    opts.flash = flash;
    std::vector<ggml_tensor*> outs;
    x = lm_graph::prompt_blocks(ctx, gf, lm, cache, x, T, g.attn_mask, g.positions, opts, &outs);
    if (x == nullptr) return g;
    // The middle tap is the block at index L / 2: 40 blocks give index 20, and a single block
    // serves as all three taps.
    const size_t L = outs.size();
    if (L > 0) {
        g.block0_out = outs[0];
        g.block_mid_out = outs[L / 2];
        g.block_last_out = outs[L - 1];
    }
    // Only the last prompt row goes through the head, since the next token depends on that row
    // alone; this avoids T rows of vocabulary-sized logits.
    g.logits = lm_graph::last_row_logits(ctx, lm, x, "dec.logits_raw", &g.out_before_head);
    lm_graph::expand_with_taps(gf, g.logits, {g.tok_emb, g.injected, g.block0_out, g.block_mid_out, g.block_last_out,
                                              g.out_before_head});
    // Set last, so a non-null graph means every step above went through.
    g.graph = gf;
    return g;
}

StepGraph build_step_graph(ggml_context* ctx, const GraniteWeights& w, const GraniteHParams& hp,
                           const causal_lm::KvCache& cache, int32_t max_n_kv, bool flash) {
    return lm_graph::build_step(ctx, lm_of(w, hp), cache, max_n_kv, flash);
}

PrefillGraphBatched build_prefill_graph_batched(ggml_context* ctx, const GraniteWeights& w, const GraniteHParams& hp,
                                                const causal_lm::KvCache& cache, int32_t T, int32_t n_audio_max,
                                                int32_t B, bool flash) {
    PrefillGraphBatched g;
    // The batched pass exists only with flash attention, and the cache must have been made for
    // exactly B prompts with room for T positions each. All refusals share one log line.
    if (!flash || ctx == nullptr || T < 1 || n_audio_max < 1 || B < 1 || !lm_graph::cache_ready(cache) ||
        cache.n_batch != B || cache.n_ctx < T) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "granite prefill(batched): invalid arg");
        return g;
    }
    return lm_graph::build_prefill_batched(ctx, lm_of(w, hp), cache, T, n_audio_max, B);
}

StepGraphBatched build_step_graph_batched(ggml_context* ctx, const GraniteWeights& w, const GraniteHParams& hp,
                                          const causal_lm::KvCache& cache, int32_t max_n_kv, int32_t B, bool flash) {
    StepGraphBatched g;
    // Same conditions as the batched prompt pass, with max_n_kv in place of T: a step cannot
    // attend to more positions than the cache holds.
    if (!flash || ctx == nullptr || max_n_kv < 1 || B < 1 || !lm_graph::cache_ready(cache) || cache.n_batch != B ||
        cache.n_ctx < max_n_kv) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "granite step(batched): invalid arg");
        return g;
    }
    return lm_graph::build_step_batched(ctx, lm_of(w, hp), cache, max_n_kv, B);
}

} // namespace orvel::granite
