#include "models/granite/decoder.h"

#include <algorithm>
#include <cstdio>

#include "core/debug.h"
#include "core/log.h"
#include "layers/graph.h"

namespace orvel::granite {

using graph::named;

namespace {

constexpr size_t kPrefillNodes = 16384;
constexpr size_t kStepNodes = 8192;

ggml_tensor* input(ggml_tensor* t, const char* name) {
    if (name != nullptr) ggml_set_name(t, name);
    ggml_set_input(t);
    return t;
}

// Final norm, head (its own or the token embedding), 1 / logits_scaling.
ggml_tensor* logits_of(ggml_context* ctx, const GraniteWeights& w, const GraniteHParams& hp, ggml_tensor* normed) {
    ggml_tensor* head = w.output != nullptr ? w.output : w.token_embd;
    ggml_tensor* l = graph::mul_mat_acc32(ctx, head, normed);
    const float s = hp.logits_scaling > 0.0f ? 1.0f / hp.logits_scaling : 1.0f;
    return s == 1.0f ? l : ggml_scale(ctx, l, s);
}

ggml_tensor* final_norm(ggml_context* ctx, const GraniteWeights& w, const GraniteHParams& hp, ggml_tensor* x) {
    return ggml_mul(ctx, ggml_rms_norm(ctx, x, hp.dec_rms_norm_eps), w.output_norm);
}

ggml_tensor* scaled(ggml_context* ctx, ggml_tensor* x, float s) { return s == 1.0f ? x : ggml_scale(ctx, x, s); }

bool cache_ready(const causal_lm::KvCache& c) { return c.k != nullptr && c.v != nullptr; }

} // namespace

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

PrefillGraph build_prefill_graph(ggml_context* ctx, const GraniteWeights& w, const GraniteHParams& hp,
                                 const causal_lm::KvCache& cache, int32_t T, int32_t n_audio, int32_t n_prefix,
                                 int32_t n_suffix, bool flash) {
    PrefillGraph g;
    g.T = T;
    g.n_audio = n_audio;
    g.n_prefix = n_prefix;
    g.n_suffix = n_suffix;
    if (ctx == nullptr || T <= 0 || n_audio <= 0) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "granite decoder: invalid arg (T_prompt=%d, n_audio=%d)", T, n_audio);
        return g;
    }
    if (n_prefix < 0 || n_suffix < 0 || static_cast<int64_t>(n_prefix) + n_audio + static_cast<int64_t>(n_suffix) != T) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "granite decoder: prefix(%d)+n_audio(%d)+suffix(%d) != T_prompt(%d)", n_prefix,
                n_audio, n_suffix, T);
        return g;
    }
    if (!cache_ready(cache)) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "granite decoder: kv_cache not initialized");
        return g;
    }
    if (T > cache.n_ctx) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "granite decoder: T_prompt=%d exceeds kv_cache.n_ctx=%d", T, cache.n_ctx);
        return g;
    }
    const int64_t E = hp.dec_hidden;
    g.input_ids = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, T), "dec.input_ids");
    g.audio_features = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, E, n_audio), "dec.audio_features");
    g.positions = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, T), "dec.positions");
    g.attn_mask = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, T, T), "dec.attn_mask");

    ggml_cgraph* gf = ggml_new_graph_custom(ctx, kPrefillNodes, false);
    if (gf == nullptr) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "granite decoder: ggml_new_graph_custom failed");
        return g;
    }

    ggml_tensor* emb = named(ggml_get_rows(ctx, w.token_embd, g.input_ids), "dec.token_emb"); // [E, T]
    g.tok_emb = emb;
    // The placeholder rows are looked up and dropped; the projector's take their place.
    ggml_tensor* x = g.audio_features;
    if (n_prefix > 0) x = ggml_concat(ctx, ggml_view_2d(ctx, emb, E, n_prefix, emb->nb[1], 0), x, 1);
    if (n_suffix > 0) {
        const size_t off = static_cast<size_t>(n_prefix + n_audio) * emb->nb[1];
        x = ggml_concat(ctx, x, ggml_view_2d(ctx, emb, E, n_suffix, emb->nb[1], off), 1);
    }
    if (x == g.audio_features) x = ggml_cont(ctx, x); // its own name, not the input's
    g.injected = named(x, "dec.audio_injected");
    x = scaled(ctx, x, hp.embedding_multiplier);

    const causal_lm::BlockParams params = block_params(hp);
    const int32_t L = hp.dec_n_layers;
    char name[64];
    for (int32_t il = 0; il < L; ++il) {
        causal_lm::BlockOpts opts;
        opts.flash = flash;
        x = causal_lm::block_prefill(ctx, gf, x, block_view(w.dec_blocks[static_cast<size_t>(il)]), params, cache, il,
                                     T, g.attn_mask, g.positions, opts);
        if (x == nullptr) {
            log_msg(ORVEL_LOG_LEVEL_ERROR, "granite decoder: block %d failed", il);
            return g;
        }
        if (il == 0) g.block0_out = named(x, "dec.block.0.out");
        if (il == L / 2 || il == L - 1) {
            std::snprintf(name, sizeof name, "dec.block.%d.out", il);
            if (il != 0) named(x, name);
            if (il == L / 2) g.block_mid_out = x;
            if (il == L - 1) g.block_last_out = x;
        }
    }
    ggml_tensor* normed = named(final_norm(ctx, w, hp, x), "dec.out_before_head");
    g.out_before_head = normed;
    ggml_tensor* row = ggml_view_2d(ctx, normed, E, 1, normed->nb[1], static_cast<size_t>(T - 1) * normed->nb[1]);
    g.logits = named(ggml_reshape_1d(ctx, logits_of(ctx, w, hp, ggml_cont(ctx, row)), hp.dec_vocab_size),
                     "dec.logits_raw");
    ggml_set_output(g.logits);

    ggml_tensor* taps[] = {g.tok_emb, g.injected, g.block0_out, g.block_mid_out, g.block_last_out, g.out_before_head};
    ggml_build_forward_expand(gf, g.logits);
    for (ggml_tensor* t : taps) {
        if (t == nullptr) continue;
        debug::mark_tensor_for_dump(t);
        ggml_build_forward_expand(gf, t);
    }
    g.graph = gf;
    return g;
}

StepGraph build_step_graph(ggml_context* ctx, const GraniteWeights& w, const GraniteHParams& hp,
                           const causal_lm::KvCache& cache, int32_t max_n_kv, bool flash) {
    StepGraph g;
    g.max_n_kv = max_n_kv;
    if (ctx == nullptr || max_n_kv <= 0) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "granite step: invalid arg (max_n_kv=%d)", max_n_kv);
        return g;
    }
    if (!cache_ready(cache)) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "granite step: kv_cache not initialized");
        return g;
    }
    if (max_n_kv > cache.n_ctx) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "granite step: max_n_kv=%d exceeds kv_cache.n_ctx=%d", max_n_kv, cache.n_ctx);
        return g;
    }
    g.input_id = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1), "step.input_id");
    g.position = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1), "step.position");
    g.kv_idx = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I64, 1), "step.kv_idx");
    g.mask = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, max_n_kv, 1), "step.mask");
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, kStepNodes, false);
    if (gf == nullptr) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "granite step: ggml_new_graph_custom failed");
        return g;
    }
    ggml_tensor* x = scaled(ctx, ggml_get_rows(ctx, w.token_embd, g.input_id), hp.embedding_multiplier);
    const causal_lm::BlockParams params = block_params(hp);
    for (int32_t il = 0; il < hp.dec_n_layers; ++il) {
        x = causal_lm::block_step(ctx, gf, x, block_view(w.dec_blocks[static_cast<size_t>(il)]), params, cache, il,
                                  max_n_kv, g.mask, g.position, g.kv_idx, flash);
        if (x == nullptr) {
            log_msg(ORVEL_LOG_LEVEL_ERROR, "granite step: block %d build failed", il);
            return g;
        }
    }
    g.logits = named(ggml_reshape_1d(ctx, logits_of(ctx, w, hp, final_norm(ctx, w, hp, x)), hp.dec_vocab_size),
                     "step.logits");
    g.argmax = named(ggml_argmax(ctx, ggml_reshape_2d(ctx, g.logits, hp.dec_vocab_size, 1)), "step.argmax");
    ggml_set_output(g.argmax);
    ggml_build_forward_expand(gf, g.argmax);
    ggml_build_forward_expand(gf, g.logits);
    g.graph = gf;
    return g;
}

PrefillGraphBatched build_prefill_graph_batched(ggml_context* ctx, const GraniteWeights& w, const GraniteHParams& hp,
                                                const causal_lm::KvCache& cache, int32_t T, int32_t n_audio_max,
                                                int32_t B, bool flash) {
    PrefillGraphBatched g;
    g.T = T;
    g.n_audio_max = n_audio_max;
    g.n_batch = B;
    if (!flash || ctx == nullptr || T < 1 || n_audio_max < 1 || B < 1 || !cache_ready(cache) || cache.n_batch != B ||
        cache.n_ctx < T) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "granite prefill(batched): invalid arg");
        return g;
    }
    const int64_t E = hp.dec_hidden;
    g.input_ids = input(ggml_new_tensor_2d(ctx, GGML_TYPE_I32, T, B), nullptr);
    g.audio_dense = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, E, static_cast<int64_t>(T) * B), nullptr);
    g.keep_mask = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 1, static_cast<int64_t>(T) * B), nullptr);
    g.positions = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, T), nullptr);
    g.mask = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, T, T), nullptr);
    g.kv_idx = input(ggml_new_tensor_2d(ctx, GGML_TYPE_I64, T, B), nullptr);
    g.last_idx = input(ggml_new_tensor_2d(ctx, GGML_TYPE_I32, 1, B), nullptr);
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, kPrefillNodes, false);
    if (gf == nullptr) return g;
    // ggml_get_rows pairs a 2-D id tensor's rows with the table's third
    // dimension, so the ids go in as one run of T * B.
    ggml_tensor* emb = ggml_get_rows(ctx, w.token_embd, ggml_reshape_1d(ctx, g.input_ids, static_cast<int64_t>(T) * B));
    ggml_tensor* x = ggml_add(ctx, ggml_mul(ctx, emb, g.keep_mask), g.audio_dense);
    x = scaled(ctx, ggml_reshape_3d(ctx, x, E, T, B), hp.embedding_multiplier);
    const causal_lm::BlockParams params = block_params(hp);
    for (int32_t il = 0; il < hp.dec_n_layers; ++il) {
        x = causal_lm::block_prefill_batched(ctx, gf, x, block_view(w.dec_blocks[static_cast<size_t>(il)]), params,
                                             cache, il, T, B, g.mask, g.positions, g.kv_idx, true);
        if (x == nullptr) return g;
    }
    ggml_tensor* last = ggml_reshape_2d(ctx, ggml_get_rows(ctx, x, g.last_idx), E, B);
    g.logits = logits_of(ctx, w, hp, final_norm(ctx, w, hp, last));
    g.argmax = ggml_argmax(ctx, g.logits);
    ggml_set_output(g.argmax);
    ggml_build_forward_expand(gf, g.argmax);
    ggml_build_forward_expand(gf, g.logits);
    g.graph = gf;
    return g;
}

StepGraphBatched build_step_graph_batched(ggml_context* ctx, const GraniteWeights& w, const GraniteHParams& hp,
                                          const causal_lm::KvCache& cache, int32_t max_n_kv, int32_t B, bool flash) {
    StepGraphBatched g;
    g.max_n_kv = max_n_kv;
    g.n_batch = B;
    if (!flash || ctx == nullptr || max_n_kv < 1 || B < 1 || !cache_ready(cache) || cache.n_batch != B ||
        cache.n_ctx < max_n_kv) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "granite step(batched): invalid arg");
        return g;
    }
    g.input_ids = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, B), nullptr);
    g.positions = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, B), nullptr);
    g.kv_idx = input(ggml_new_tensor_2d(ctx, GGML_TYPE_I64, 1, B), nullptr);
    g.mask = input(ggml_new_tensor_4d(ctx, GGML_TYPE_F16, max_n_kv, 1, 1, B), nullptr);
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, kStepNodes, false);
    if (gf == nullptr) return g;
    ggml_tensor* x = scaled(ctx, ggml_get_rows(ctx, w.token_embd, g.input_ids), hp.embedding_multiplier); // [E, B]
    const causal_lm::BlockParams params = block_params(hp);
    for (int32_t il = 0; il < hp.dec_n_layers; ++il) {
        x = causal_lm::block_step_batched(ctx, gf, x, block_view(w.dec_blocks[static_cast<size_t>(il)]), params, cache,
                                          il, max_n_kv, B, g.mask, g.positions, g.kv_idx, true);
        if (x == nullptr) return g;
    }
    g.logits = logits_of(ctx, w, hp, final_norm(ctx, w, hp, x));
    g.argmax = ggml_argmax(ctx, g.logits);
    ggml_set_output(g.argmax);
    ggml_build_forward_expand(gf, g.argmax);
    ggml_build_forward_expand(gf, g.logits);
    g.graph = gf;
    return g;
}

} // namespace orvel::granite
