/*
 * Fits the Qwen3-ASR decoder to the shared language-model graph builders. Weights and
 * hyperparameters are gathered by lm_of into one description, which the prompt and step graphs are
 * then built from. The single-prompt pass is assembled here, because it places the encoder rows
 * itself; the step and the batched graphs are delegated to lm_graph. Where a check here fails, the
 * error is logged and a record without a graph is returned, so callers must test the graph before
 * using its tensors. A prompt pass has to run before the steps that continue from the same cache.
 */
#include "models/qwen3_asr/decoder.h"

#include <algorithm>
#include <cstdio>

#include "core/debug.h"
#include "core/log.h"
#include "layers/graph.h"

namespace orvel::qwen3_asr {

using graph::named;

using lm_graph::input;

// The same figure sizes the graph in build_prefill_graph and goes into the description made by
// lm_of, so both must keep using this function.
size_t prefill_graph_nodes(const QwenAsrHParams& hp) {
    return lm_graph::node_budget(lm_graph::kPrefillNodes, hp.dec_n_layers);
}

size_t step_graph_nodes(const QwenAsrHParams& hp) {
    return lm_graph::node_budget(lm_graph::kStepNodes, hp.dec_n_layers);
}

// Copies handles, not tensor data: the view is valid as long as the context that owns the weights.
// Gate and up projections share one handle, and no feed-forward scale is given.
causal_lm::BlockView block_view(const QwenAsrDecBlock& b) {
    causal_lm::BlockView v;
    v.attn_norm = b.norm_attn;
    v.ffn_norm = b.norm_ffn;
    v.wq = b.q;
    v.wk = b.k;
    v.wv = b.v;
    v.wo = b.o;
    v.q_norm = b.q_norm;
    v.k_norm = b.k_norm;
    v.gate_up = b.gate_up;
    v.down = b.down;
    v.ffn_scale = nullptr;
    return v;
}

// host_products is not set here because it depends on the weights and not on hp; lm_of adds it. A
// caller that uses these parameters directly gets the default.
causal_lm::BlockParams block_params(const QwenAsrHParams& hp) {
    causal_lm::BlockParams p;
    p.n_head = hp.dec_n_heads;
    p.n_head_kv = hp.dec_n_kv_heads;
    p.head_dim = hp.dec_head_dim;
    p.n_ctx_orig = hp.dec_max_position_embeddings;
    p.rms_eps = hp.dec_rms_norm_eps;
    p.rope_theta = hp.dec_rope_theta;
    return p;
}

lm_graph::Lm lm_of(const QwenAsrWeights& w, const QwenAsrHParams& hp) {
    lm_graph::Lm lm;
    lm.token_embd = w.token_embd;
    lm.output_norm = w.output_norm;
    lm.head = w.token_embd; // tied: one logit per vocabulary row
    lm.rms_eps = hp.dec_rms_norm_eps;
    lm.hidden = hp.dec_hidden;
    lm.vocab = hp.dec_vocab_size;
    lm.params = block_params(hp);
    // Has to follow the assignment of params above, which would otherwise overwrite it.
    lm.params.host_products = w.host_kernels;
    // block_view is passed as the converter, so the shared builder never needs to know the layout
    // of QwenAsrDecBlock.
    lm_graph::add_blocks(lm, w.dec_blocks, hp.dec_n_layers, block_view);
    lm.prefill_nodes = prefill_graph_nodes(hp);
    lm.step_nodes = step_graph_nodes(hp);
    lm.tag = "qwen3_asr";
    return lm;
}

// Builds the pass over a prompt of prefix text, audio rows and suffix text, for instance 9 + 125 +
// 6 = 140 rows. On failure the lengths, and perhaps some tensors, are already set, so a null graph
// is the sign to go by.
PrefillGraph build_prefill_graph(ggml_context* ctx, const QwenAsrWeights& w, const QwenAsrHParams& hp,
                                 const causal_lm::KvCache& cache, int32_t T_prompt, int32_t T_enc, int32_t prefix_len,
                                 int32_t suffix_len, bool use_flash, bool last_row_only, int32_t kv_row_base,
                                 int32_t kv_row_stride) {
    PrefillGraph g;
    g.T_prompt = T_prompt;
    g.T_enc = T_enc;
    g.prefix_len = prefix_len;
    g.suffix_len = suffix_len;
    if (ctx == nullptr || T_prompt < 1 || T_enc < 1) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "qwen3_asr decoder: invalid arg (T_prompt=%d, T_enc=%d)", T_prompt, T_enc);
        return g;
    }
    // The sum is taken in 64 bits so that large lengths cannot wrap into a match. Equality matters
    // because the spliced rows must fill the T_prompt positions that the ids, positions and mask
    // are sized for.
    if (prefix_len < 0 || suffix_len < 0 ||
        static_cast<int64_t>(prefix_len) + T_enc + static_cast<int64_t>(suffix_len) != T_prompt) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "qwen3_asr decoder: prefix_len(%d) + T_enc(%d) + suffix_len(%d) != T_prompt(%d)",
                prefix_len, T_enc, suffix_len, T_prompt);
        return g;
    }
    if (!lm_graph::cache_ready(cache)) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "qwen3_asr decoder: kv_cache not initialized");
        return g;
    }
    // A prompt that exactly fills the cache is accepted, but it leaves no position for a generated
    // token.
    if (T_prompt > cache.n_ctx) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "qwen3_asr decoder: T_prompt=%d exceeds kv_cache.n_ctx=%d", T_prompt,
                cache.n_ctx);
        return g;
    }
    // Encoder rows take places among token embeddings, so O has to equal the decoder's hidden
    // width.
    const int64_t O = hp.enc_output_dim, T = T_prompt;
    g.input_ids = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, T), "dec.input_ids");
    g.enc_out = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, O, T_enc), "dec.enc_out");
    g.positions = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, T), "dec.positions");
    // The mask is half precision with or without flash attention, so the caller must upload F16
    // values and not floats.
    g.attn_mask = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, T, T), "dec.attn_mask");

    // Created before the blocks because prompt_blocks receives the graph along with the cache.
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, prefill_graph_nodes(hp), false);
    if (gf == nullptr) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "qwen3_asr decoder: ggml_new_graph_custom failed");
        return g;
    }

    // The ids at the audio positions must still be valid vocabulary rows, since ggml looks them up
    // before their embeddings are dropped.
    ggml_tensor* emb = named(ggml_get_rows(ctx, w.token_embd, g.input_ids), "dec.token_emb"); // [H, T]
    g.tok_emb = emb;
    // The placeholder rows are looked up and dropped; the encoder's take their place.
    ggml_tensor* x = lm_graph::splice_audio(ctx, emb, g.enc_out, prefix_len, T_enc, suffix_len);
    g.injected = named(x, "dec.audio_injected");

    const lm_graph::Lm lm = lm_of(w, hp);
    causal_lm::BlockOpts opts;
    opts.flash = use_flash;
    opts.last_row_only = last_row_only;
    opts.slot_base = kv_row_base;
    opts.slot_stride = kv_row_stride;
    std::vector<ggml_tensor*> outs;
    x = lm_graph::prompt_blocks(ctx, gf, lm, cache, x, T_prompt, g.attn_mask, g.positions, opts, &outs);
    if (x == nullptr) return g;
    const size_t L = outs.size();
    if (L > 0) g.block0_out = outs[0];
    if (L > 1) g.block_last_out = outs[L - 1];
    // Only the last prompt row is turned into logits, which is what choosing the first new token
    // needs. Both names refer to the same tensor.
    g.logits = g.logits_raw = lm_graph::last_row_logits(ctx, lm, x, "dec.logits_raw", &g.out_before_head);
    lm_graph::expand_with_taps(gf, g.logits,
                               {g.tok_emb, g.injected, g.block0_out, g.block_last_out, g.out_before_head});
    // Set last, after the steps that can fail, so that a non-null graph means a complete one.
    g.graph = gf;
    return g;
}

// The description is rebuilt for each call; that is cheap, because it holds handles and numbers
// and no tensor data.
StepGraph build_step_graph(ggml_context* ctx, const QwenAsrWeights& w, const QwenAsrHParams& hp,
                           const causal_lm::KvCache& cache, int32_t max_n_kv, bool use_flash) {
    return lm_graph::build_step(ctx, lm_of(w, hp), cache, max_n_kv, use_flash);
}

// The lengths are the largest in the batch: prompts of 120 and 140 rows need T_prompt_max = 140.
// The split into prefix and suffix differs per prompt and is therefore no argument here.
PrefillGraphBatched build_prefill_graph_batched(ggml_context* ctx, const QwenAsrWeights& w, const QwenAsrHParams& hp,
                                                const causal_lm::KvCache& cache, int32_t T_prompt_max,
                                                int32_t T_enc_max, int32_t n_batch, bool use_flash) {
    PrefillGraphBatched g;
    if (ctx == nullptr || T_prompt_max < 1 || T_enc_max < 1 || n_batch < 1) {
        log_msg(ORVEL_LOG_LEVEL_ERROR,
                "qwen3_asr prefill(batched): invalid arg (T_prompt_max=%d, T_enc_max=%d, n_batch=%d)", T_prompt_max,
                T_enc_max, n_batch);
        return g;
    }
    // The cache must have been made for exactly this batch size; a larger one is refused too.
    if (!lm_graph::cache_ready(cache) || cache.n_batch != n_batch) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "qwen3_asr prefill(batched): kv_cache mismatch");
        return g;
    }
    // The shared batched builder takes no flash argument, so a request for the plain form is
    // refused and not silently ignored.
    if (!use_flash) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "qwen3_asr prefill(batched): requires use_flash");
        return g;
    }
    if (T_prompt_max > cache.n_ctx) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "qwen3_asr prefill(batched): T_prompt_max=%d > n_ctx=%d", T_prompt_max,
                cache.n_ctx);
        return g;
    }
    return lm_graph::build_prefill_batched(ctx, lm_of(w, hp), cache, T_prompt_max, T_enc_max, n_batch);
}

// One step advances n_batch sequences together. max_n_kv fixes the cache length the graph is built
// for, so it may equal cache.n_ctx but not exceed it.
StepGraphBatched build_step_graph_batched(ggml_context* ctx, const QwenAsrWeights& w, const QwenAsrHParams& hp,
                                          const causal_lm::KvCache& cache, int32_t max_n_kv, int32_t n_batch,
                                          bool use_flash) {
    StepGraphBatched g;
    if (ctx == nullptr || max_n_kv < 1 || n_batch < 1) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "qwen3_asr step(batched): invalid arg (max_n_kv=%d, n_batch=%d)", max_n_kv,
                n_batch);
        return g;
    }
    if (!lm_graph::cache_ready(cache)) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "qwen3_asr step(batched): kv_cache not initialized");
        return g;
    }
    if (cache.n_batch != n_batch) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "qwen3_asr step(batched): kv_cache.n_batch=%d != %d", cache.n_batch, n_batch);
        return g;
    }
    if (max_n_kv > cache.n_ctx) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "qwen3_asr step(batched): max_n_kv=%d exceeds n_ctx=%d", max_n_kv,
                cache.n_ctx);
        return g;
    }
    if (!use_flash) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "qwen3_asr step(batched): requires use_flash");
        return g;
    }
    return lm_graph::build_step_batched(ctx, lm_of(w, hp), cache, max_n_kv, n_batch);
}

} // namespace orvel::qwen3_asr
