#include "models/canary_qwen/decoder.h"

#include <algorithm>
#include <cstdio>

#include "core/debug.h"
#include "core/log.h"
#include "layers/graph.h"

namespace orvel::canary_qwen {

using graph::named;

namespace {

constexpr size_t kPrefillNodes = 16384;
constexpr size_t kStepNodes = 8192;
// A layer adds about fifty nodes; the margin covers the embedding and head.
constexpr size_t kNodesPerLayer = 64;
constexpr size_t kNodesFixed = 256;

ggml_tensor* input(ggml_tensor* t, const char* name) {
    ggml_set_name(t, name);
    ggml_set_input(t);
    return t;
}

ggml_tensor* final_norm(ggml_context* ctx, const CanaryQwenWeights& w, const CanaryQwenHParams& hp, ggml_tensor* x) {
    return ggml_mul(ctx, ggml_rms_norm(ctx, x, hp.rms_norm_eps), w.output_norm);
}

// The tied head: one logit per vocabulary row.
ggml_tensor* head(ggml_context* ctx, const CanaryQwenWeights& w, ggml_tensor* rows) {
    return graph::mul_mat_acc32(ctx, w.token_embd, rows);
}

bool layers_match(const CanaryQwenWeights& w, const CanaryQwenHParams& hp) {
    return hp.dec_n_layers >= 1 && w.dec_blocks.size() == static_cast<size_t>(hp.dec_n_layers);
}

} // namespace

size_t prefill_graph_nodes(const CanaryQwenHParams& hp) {
    return std::max(kPrefillNodes, kNodesPerLayer * static_cast<size_t>(std::max(hp.dec_n_layers, 0)) + kNodesFixed);
}

size_t step_graph_nodes(const CanaryQwenHParams& hp) {
    return std::max(kStepNodes, kNodesPerLayer * static_cast<size_t>(std::max(hp.dec_n_layers, 0)) + kNodesFixed);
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
    g.input_ids = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, T), "dec.input_ids");
    if (T_audio > 0) g.audio_in = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, E, T_audio), "dec.audio_in");
    g.positions = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, T), "dec.positions");
    g.attn_mask = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, T, T), "dec.attn_mask");

    ggml_tensor* emb = ggml_get_rows(ctx, w.token_embd, g.input_ids); // [E, T]
    ggml_tensor* x = emb;
    if (T_audio > 0) {
        // The placeholders' rows are looked up and dropped; the audio's take their place.
        x = g.audio_in;
        if (prefix_len > 0)
            x = ggml_concat(ctx, ggml_cont(ctx, ggml_view_2d(ctx, emb, E, prefix_len, emb->nb[1], 0)), x, 1);
        if (suffix_len > 0) {
            const size_t off = static_cast<size_t>(prefix_len + T_audio) * emb->nb[1];
            x = ggml_concat(ctx, x, ggml_cont(ctx, ggml_view_2d(ctx, emb, E, suffix_len, emb->nb[1], off)), 1);
        }
        if (x == g.audio_in) x = ggml_cont(ctx, x); // its own name, not the input's
    }
    if (emb->type != GGML_TYPE_F32) x = graph::to_f32(ctx, x);
    g.injected = named(x, "dec.audio_injected");

    const causal_lm::BlockParams params = block_params(hp);
    const int32_t L = hp.dec_n_layers;
    char name[64];
    for (int32_t il = 0; il < L; ++il) {
        causal_lm::BlockOpts opts;
        opts.flash = options.flash;
        opts.last_row_only = options.last_row_only && il == L - 1;
        x = causal_lm::block_prefill(ctx, gf, x, block_view(w.dec_blocks[static_cast<size_t>(il)]), params, cache, il,
                                     T_prompt, g.attn_mask, g.positions, opts);
        if (x == nullptr) {
            log_msg(ORVEL_LOG_LEVEL_ERROR, "canary_qwen decoder: layer %d failed", il);
            return PrefillGraph{};
        }
        if (il == 0) {
            g.block0_out = named(x, "dec.block.0.out");
        } else if (il == L / 2 || il == L - 1) {
            std::snprintf(name, sizeof name, "dec.block.%d.out", il);
            named(x, name);
            if (il == L / 2) g.mid_out = x;
            if (il == L - 1) g.last_out = x;
        }
    }
    ggml_tensor* normed = named(final_norm(ctx, w, hp, x), "dec.out_before_head");
    g.out_before_head = normed;
    ggml_tensor* row = normed;
    if (!options.last_row_only)
        row = ggml_cont(ctx, ggml_view_2d(ctx, normed, E, 1, normed->nb[1], (T - 1) * normed->nb[1]));
    ggml_tensor* logits = ggml_reshape_1d(ctx, head(ctx, w, row), hp.vocab_size);
    g.logits = g.logits_raw = named(logits, "dec.logits_raw.gen0");
    ggml_set_output(g.logits);

    ggml_tensor* taps[] = {g.injected, g.block0_out, g.mid_out, g.last_out, g.out_before_head, g.logits_raw};
    for (ggml_tensor* t : taps) debug::mark_tensor_for_dump(t);
    ggml_build_forward_expand(gf, g.logits);
    for (ggml_tensor* t : taps)
        if (t != nullptr) ggml_build_forward_expand(gf, t);
    g.graph = gf;
    return g;
}

StepGraph build_step_graph(ggml_context* ctx, const CanaryQwenWeights& w, const CanaryQwenHParams& hp,
                           const causal_lm::KvCache& cache, int32_t max_n_kv, bool flash) {
    StepGraph g;
    g.max_n_kv = max_n_kv;
    if (ctx == nullptr || max_n_kv <= 0) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "canary_qwen step: invalid arg (max_n_kv=%d)", max_n_kv);
        return g;
    }
    if (cache.k == nullptr || cache.v == nullptr || !layers_match(w, hp)) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "canary_qwen step: kv_cache not initialized");
        return g;
    }
    if (max_n_kv > cache.n_ctx) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "canary_qwen step: max_n_kv=%d exceeds kv_cache.n_ctx=%d", max_n_kv,
                cache.n_ctx);
        return g;
    }
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, step_graph_nodes(hp), false);
    if (gf == nullptr) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "canary_qwen step: ggml_new_graph_custom failed");
        return g;
    }
    g.input_id = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1), "step.input_id");
    g.position = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1), "step.position");
    g.kv_idx = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I64, 1), "step.kv_idx");
    g.mask = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, max_n_kv, 1), "step.mask");
    ggml_tensor* x = graph::to_f32(ctx, ggml_get_rows(ctx, w.token_embd, g.input_id));
    const causal_lm::BlockParams params = block_params(hp);
    for (int32_t il = 0; il < hp.dec_n_layers; ++il) {
        x = causal_lm::block_step(ctx, gf, x, block_view(w.dec_blocks[static_cast<size_t>(il)]), params, cache, il,
                                  max_n_kv, g.mask, g.position, g.kv_idx, flash);
        if (x == nullptr) {
            log_msg(ORVEL_LOG_LEVEL_ERROR, "canary_qwen step: layer %d build failed", il);
            return StepGraph{};
        }
    }
    g.logits = named(ggml_reshape_1d(ctx, head(ctx, w, final_norm(ctx, w, hp, x)), hp.vocab_size), "step.logits");
    g.argmax = named(ggml_argmax(ctx, ggml_reshape_2d(ctx, g.logits, hp.vocab_size, 1)), "step.argmax");
    ggml_set_output(g.argmax);
    ggml_set_output(g.logits);
    debug::mark_tensor_for_dump(g.logits);
    ggml_build_forward_expand(gf, g.argmax);
    ggml_build_forward_expand(gf, g.logits);
    g.graph = gf;
    return g;
}

PrefillGraphBatched build_prefill_graph_batched(ggml_context* ctx, const CanaryQwenWeights& w,
                                                const CanaryQwenHParams& hp, const causal_lm::KvCache& cache,
                                                int32_t T, int32_t A, int32_t B, bool flash) {
    PrefillGraphBatched g;
    if (!flash || ctx == nullptr || T < 1 || A < 1 || B < 1 || cache.k == nullptr || cache.v == nullptr ||
        cache.n_batch != B || cache.n_ctx < T || !layers_match(w, hp)) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "canary_qwen prefill(batched): invalid arg");
        return g;
    }
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, prefill_graph_nodes(hp), false);
    if (gf == nullptr) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "canary_qwen prefill(batched): ggml_new_graph_custom failed");
        return g;
    }
    const int64_t E = hp.dec_hidden;
    g.input_ids = input(ggml_new_tensor_2d(ctx, GGML_TYPE_I32, T, B), "prefill.input_ids");
    const int64_t TB = static_cast<int64_t>(T) * B;
    g.audio_rows = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, E, TB), "prefill.audio_rows");
    g.token_scale = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 1, TB), "prefill.token_scale");
    g.positions = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, T), "prefill.positions");
    g.mask = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, T, T), "prefill.mask");
    g.kv_idx = input(ggml_new_tensor_2d(ctx, GGML_TYPE_I64, T, B), "prefill.kv_idx");
    g.last_idx = input(ggml_new_tensor_2d(ctx, GGML_TYPE_I32, 1, B), "prefill.last_idx");
    // ggml_get_rows pairs a 2-D id tensor's rows with the table's third
    // dimension, so the ids go in as one run of T * B.
    ggml_tensor* emb = ggml_get_rows(ctx, w.token_embd, ggml_reshape_1d(ctx, g.input_ids, TB));
    ggml_tensor* x = ggml_add(ctx, ggml_mul(ctx, graph::to_f32(ctx, emb), g.token_scale), g.audio_rows);
    x = ggml_reshape_3d(ctx, x, E, T, B);
    const causal_lm::BlockParams params = block_params(hp);
    for (int32_t il = 0; il < hp.dec_n_layers; ++il) {
        x = causal_lm::block_prefill_batched(ctx, gf, x, block_view(w.dec_blocks[static_cast<size_t>(il)]), params,
                                             cache, il, T, B, g.mask, g.positions, g.kv_idx, true);
        if (x == nullptr) return PrefillGraphBatched{};
    }
    ggml_tensor* last = ggml_reshape_2d(ctx, ggml_get_rows(ctx, x, g.last_idx), E, B);
    g.logits = named(head(ctx, w, final_norm(ctx, w, hp, last)), "prefill.logits");
    g.argmax = named(ggml_argmax(ctx, g.logits), "prefill.argmax");
    ggml_set_output(g.argmax);
    ggml_set_output(g.logits);
    ggml_build_forward_expand(gf, g.argmax);
    ggml_build_forward_expand(gf, g.logits);
    g.graph = gf;
    return g;
}

StepGraphBatched build_step_graph_batched(ggml_context* ctx, const CanaryQwenWeights& w, const CanaryQwenHParams& hp,
                                          const causal_lm::KvCache& cache, int32_t n_kv, int32_t B, bool flash) {
    StepGraphBatched g;
    if (!flash || ctx == nullptr || n_kv < 1 || B < 1 || cache.k == nullptr || cache.v == nullptr ||
        cache.n_batch != B || cache.n_ctx < n_kv || !layers_match(w, hp)) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "canary_qwen step(batched): invalid arg");
        return g;
    }
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, step_graph_nodes(hp), false);
    if (gf == nullptr) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "canary_qwen step(batched): ggml_new_graph_custom failed");
        return g;
    }
    g.input_ids = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, B), "step.input_ids");
    g.positions = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, B), "step.positions");
    g.kv_idx = input(ggml_new_tensor_2d(ctx, GGML_TYPE_I64, 1, B), "step.kv_idx");
    g.mask = input(ggml_new_tensor_4d(ctx, GGML_TYPE_F16, n_kv, 1, 1, B), "step.mask");
    ggml_tensor* x = graph::to_f32(ctx, ggml_get_rows(ctx, w.token_embd, g.input_ids)); // [E, B]
    const causal_lm::BlockParams params = block_params(hp);
    for (int32_t il = 0; il < hp.dec_n_layers; ++il) {
        x = causal_lm::block_step_batched(ctx, gf, x, block_view(w.dec_blocks[static_cast<size_t>(il)]), params, cache,
                                          il, n_kv, B, g.mask, g.positions, g.kv_idx, true);
        if (x == nullptr) return StepGraphBatched{};
    }
    g.logits = named(head(ctx, w, final_norm(ctx, w, hp, x)), "step.logits");
    g.argmax = named(ggml_argmax(ctx, g.logits), "step.argmax");
    ggml_set_output(g.argmax);
    ggml_build_forward_expand(gf, g.argmax);
    ggml_build_forward_expand(gf, g.logits);
    g.graph = gf;
    return g;
}

} // namespace orvel::canary_qwen
