/*
 * Builds the ggml graphs of a language-model decoder whose prompt carries a run of audio
 * embeddings between token embeddings. lm_of packs weights and hyperparameters into the
 * lm_graph::Lm that all four builders rely on. The single prefill is assembled here, while the
 * step and the batched graphs are checked here and built by lm_graph. The caller supplies the KV
 * cache, and a rejected call is logged and returns a record without a graph.
 */
#include "models/canary_qwen/decoder.h"

#include <algorithm>
#include <cstdio>

#include "core/debug.h"
#include "core/log.h"
#include "layers/graph.h"

namespace orvel::canary_qwen {

using graph::named;

using lm_graph::input;

namespace {

// Guards lm_of, which hands add_blocks both the block vector and the layer count: the two must
// agree, and a model with no layers is refused.
bool layers_match(const CanaryQwenWeights& w, const CanaryQwenHParams& hp) {
    return hp.dec_n_layers >= 1 && w.dec_blocks.size() == static_cast<size_t>(hp.dec_n_layers);
}

} // namespace

// A ggml graph has a fixed node capacity and aborts when it overflows. The single prefill and
// lm_of both take the size from here, so they cannot drift apart.
size_t prefill_graph_nodes(const CanaryQwenHParams& hp) {
    return lm_graph::node_budget(lm_graph::kPrefillNodes, hp.dec_n_layers);
}

size_t step_graph_nodes(const CanaryQwenHParams& hp) {
    return lm_graph::node_budget(lm_graph::kStepNodes, hp.dec_n_layers);
}

causal_lm::BlockView block_view(const DecBlockSlots& b) {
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

// head_dim is a hyperparameter of its own, not hidden size divided by heads, so the two may
// differ. host_products is not set here because it comes from the weights; lm_of adds it.
causal_lm::BlockParams block_params(const CanaryQwenHParams& hp) {
    causal_lm::BlockParams p;
    p.n_head = hp.dec_n_heads;
    p.n_head_kv = hp.dec_n_kv_heads;
    p.head_dim = hp.dec_head_dim;
    p.n_ctx_orig = hp.max_position_embeddings;
    p.rms_eps = hp.rms_norm_eps;
    p.rope_theta = hp.rope_theta;
    return p;
}

lm_graph::Lm lm_of(const CanaryQwenWeights& w, const CanaryQwenHParams& hp) {
    lm_graph::Lm lm;
    lm.token_embd = w.token_embd;
    lm.output_norm = w.output_norm;
    lm.head = w.token_embd; // tied: one logit per vocabulary row
    lm.rms_eps = hp.rms_norm_eps;
    lm.hidden = hp.dec_hidden;
    lm.vocab = hp.vocab_size;
    lm.params = block_params(hp);
    // Must follow the assignment above, which overwrites the whole params record.
    lm.params.host_products = w.host_products;
    lm_graph::add_blocks(lm, w.dec_blocks, hp.dec_n_layers, block_view);
    lm.prefill_nodes = prefill_graph_nodes(hp);
    lm.step_nodes = step_graph_nodes(hp);
    lm.tag = "canary_qwen";
    lm.dump_step_logits = true;
    lm.keep_batched_logits = true;
    return lm;
}

// The prompt is laid out as prefix, audio, suffix: 6 + 10 + 4 gives T_prompt = 20. Success shows
// in g.graph, which is set last; the early rejections still return the four lengths.
PrefillGraph build_prefill_graph(ggml_context* ctx, const CanaryQwenWeights& w, const CanaryQwenHParams& hp,
                                 const causal_lm::KvCache& cache, int32_t T_prompt, int32_t T_audio, int32_t prefix_len,
                                 int32_t suffix_len, const PrefillOptions& options) {
    PrefillGraph g;
    g.T_prompt = T_prompt;
    g.T_audio = T_audio;
    g.prefix_len = prefix_len;
    g.suffix_len = suffix_len;
    if (ctx == nullptr || T_prompt <= 0 || T_audio < 0) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "canary_qwen decoder: invalid arg (T_prompt=%d, T_audio=%d)", T_prompt, T_audio);
        return g;
    }
    // Summed in 64 bits so that large lengths cannot wrap around and match T_prompt by accident.
    if (prefix_len < 0 || suffix_len < 0 ||
        static_cast<int64_t>(prefix_len) + T_audio + static_cast<int64_t>(suffix_len) != T_prompt) {
        log_msg(ORVEL_LOG_LEVEL_ERROR,
                "canary_qwen decoder: prefix_len(%d) + T_audio(%d) + suffix_len(%d) != T_prompt(%d)", prefix_len,
                T_audio, suffix_len, T_prompt);
        return g;
    }
    if (cache.k == nullptr || cache.v == nullptr || !layers_match(w, hp)) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "canary_qwen decoder: kv_cache not initialized");
        return g;
    }
    // Each prompt position takes a cache slot, so the whole prompt has to fit.
    if (T_prompt > cache.n_ctx) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "canary_qwen decoder: T_prompt=%d exceeds kv_cache.n_ctx=%d", T_prompt,
                cache.n_ctx);
        return g;
    }
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, prefill_graph_nodes(hp), false);
    if (gf == nullptr) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "canary_qwen decoder: ggml_new_graph_custom failed");
        return g;
    }
    const int64_t E = hp.dec_hidden, T = T_prompt;
    // Ids cover the full prompt, audio placeholders included, so every placeholder must still be a
    // valid row of the embedding table.
    g.input_ids = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, T), "dec.input_ids");
    if (T_audio > 0) g.audio_in = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, E, T_audio), "dec.audio_in");
    g.positions = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, T), "dec.positions");
    // Grows with the square of the prompt: 1000 positions need 1,000,000 half-float entries, which
    // the caller fills.
    g.attn_mask = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, T, T), "dec.attn_mask");

    ggml_tensor* emb = ggml_get_rows(ctx, w.token_embd, g.input_ids); // [E, T]
    ggml_tensor* x = emb;
    if (T_audio > 0) {
        // The placeholders' rows are looked up and dropped; the audio's take their place.
        x = g.audio_in;
        // Dimension 1 is the position axis, so concatenation appends rows. ggml_cont turns the
        // view into a tensor of its own first.
        if (prefix_len > 0)
            x = ggml_concat(ctx, ggml_cont(ctx, ggml_view_2d(ctx, emb, E, prefix_len, emb->nb[1], 0)), x, 1);
        if (suffix_len > 0) {
            // Byte offset of the first row after the audio: with prefix 6 and audio 10 it is row
            // 16, and a suffix of 4 covers rows 16 to 19.
            const size_t off = static_cast<size_t>(prefix_len + T_audio) * emb->nb[1];
            x = ggml_concat(ctx, x, ggml_cont(ctx, ggml_view_2d(ctx, emb, E, suffix_len, emb->nb[1], off)), 1);
        }
        if (x == g.audio_in) x = ggml_cont(ctx, x); // its own name, not the input's
    }
    if (emb->type != GGML_TYPE_F32) x = graph::to_f32(ctx, x);
    g.injected = named(x, "dec.audio_injected");

    const lm_graph::Lm lm = lm_of(w, hp);
    causal_lm::BlockOpts opts;
    opts.flash = options.flash;
    opts.last_row_only = options.last_row_only;
    std::vector<ggml_tensor*> outs;
    x = lm_graph::prompt_blocks(ctx, gf, lm, cache, x, T_prompt, g.attn_mask, g.positions, opts, &outs);
    // A blank record, so the caller never sees inputs of a half-built graph.
    if (x == nullptr) return PrefillGraph{};
    // Debug taps on the layer outputs: 28 of them give indices 0, 14 and 27. With two, middle and
    // last are the same tensor; with one, only block0_out is set.
    const size_t L = outs.size();
    if (L > 0) g.block0_out = outs[0];
    if (L / 2 > 0) g.mid_out = outs[L / 2];
    if (L > 1) g.last_out = outs[L - 1];
    // Only the last position is turned into logits, as it alone predicts the first generated
    // token. Both fields name the same tensor.
    g.logits = g.logits_raw = lm_graph::last_row_logits(ctx, lm, x, "dec.logits_raw.gen0", &g.out_before_head);
    lm_graph::expand_with_taps(gf, g.logits,
                               {g.injected, g.block0_out, g.mid_out, g.last_out, g.out_before_head, g.logits_raw});
    g.graph = gf;
    return g;
}

// Checks just the layer count; the cache is passed on to lm_graph::build_step as it came.
StepGraph build_step_graph(ggml_context* ctx, const CanaryQwenWeights& w, const CanaryQwenHParams& hp,
                           const causal_lm::KvCache& cache, int32_t max_n_kv, bool flash) {
    if (ctx != nullptr && max_n_kv > 0 && !layers_match(w, hp)) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "canary_qwen step: kv_cache not initialized");
        return StepGraph{};
    }
    return lm_graph::build_step(ctx, lm_of(w, hp), cache, max_n_kv, flash);
}

PrefillGraphBatched build_prefill_graph_batched(ggml_context* ctx, const CanaryQwenWeights& w,
                                                const CanaryQwenHParams& hp, const causal_lm::KvCache& cache,
                                                int32_t T, int32_t A, int32_t B, bool flash) {
    PrefillGraphBatched g;
    // The cache must be made for exactly B sequences, so one for 4 rejects B = 3, whereas n_ctx
    // may exceed T. There is no batched path without flash attention or without audio (A < 1).
    if (!flash || ctx == nullptr || T < 1 || A < 1 || B < 1 || cache.k == nullptr || cache.v == nullptr ||
        cache.n_batch != B || cache.n_ctx < T || !layers_match(w, hp)) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "canary_qwen prefill(batched): invalid arg");
        return g;
    }
    return lm_graph::build_prefill_batched(ctx, lm_of(w, hp), cache, T, A, B);
}

StepGraphBatched build_step_graph_batched(ggml_context* ctx, const CanaryQwenWeights& w, const CanaryQwenHParams& hp,
                                          const causal_lm::KvCache& cache, int32_t n_kv, int32_t B, bool flash) {
    StepGraphBatched g;
    // The same rules as the batched prefill, with n_kv in place of the prompt length: it may reach
    // cache.n_ctx but not pass it.
    if (!flash || ctx == nullptr || n_kv < 1 || B < 1 || cache.k == nullptr || cache.v == nullptr ||
        cache.n_batch != B || cache.n_ctx < n_kv || !layers_match(w, hp)) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "canary_qwen step(batched): invalid arg");
        return g;
    }
    return lm_graph::build_step_batched(ctx, lm_of(w, hp), cache, n_kv, B);
}

} // namespace orvel::canary_qwen
