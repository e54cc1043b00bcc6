#include "models/qwen3_asr/decoder.h"

#include <algorithm>
#include <cstdio>

#include "core/debug.h"
#include "core/log.h"
#include "layers/graph.h"

namespace orvel::qwen3_asr {

using graph::named;

namespace {

constexpr size_t kPrefillNodes = 16384;
constexpr size_t kStepNodes = 8192;
// A layer adds about fifty nodes; the margin covers the embedding and head.
constexpr size_t kNodesPerLayer = 64;
constexpr size_t kNodesFixed = 256;

ggml_tensor* input(ggml_context* ctx, ggml_tensor* t, const char* name) {
    ggml_set_name(t, name);
    ggml_set_input(t);
    return t;
}

ggml_tensor* final_norm(ggml_context* ctx, const QwenAsrWeights& w, const QwenAsrHParams& hp, ggml_tensor* x) {
    return ggml_mul(ctx, ggml_rms_norm(ctx, x, hp.dec_rms_norm_eps), w.output_norm);
}

// The tied head: one logit per vocabulary row.
ggml_tensor* head(ggml_context* ctx, const QwenAsrWeights& w, ggml_tensor* rows) {
    return graph::mul_mat_acc32(ctx, w.token_embd, rows);
}

bool cache_ready(const causal_lm::KvCache& c) { return c.k != nullptr && c.v != nullptr; }

} // namespace

size_t prefill_graph_nodes(const QwenAsrHParams& hp) {
    return std::max(kPrefillNodes, kNodesPerLayer * static_cast<size_t>(std::max(hp.dec_n_layers, 0)) + kNodesFixed);
}

size_t step_graph_nodes(const QwenAsrHParams& hp) {
    return std::max(kStepNodes, kNodesPerLayer * static_cast<size_t>(std::max(hp.dec_n_layers, 0)) + kNodesFixed);
}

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
    if (prefix_len < 0 || suffix_len < 0 ||
        static_cast<int64_t>(prefix_len) + T_enc + static_cast<int64_t>(suffix_len) != T_prompt) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "qwen3_asr decoder: prefix_len(%d) + T_enc(%d) + suffix_len(%d) != T_prompt(%d)",
                prefix_len, T_enc, suffix_len, T_prompt);
        return g;
    }
    if (!cache_ready(cache)) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "qwen3_asr decoder: kv_cache not initialized");
        return g;
    }
    if (T_prompt > cache.n_ctx) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "qwen3_asr decoder: T_prompt=%d exceeds kv_cache.n_ctx=%d", T_prompt,
                cache.n_ctx);
        return g;
    }
    const int64_t H = hp.dec_hidden, O = hp.enc_output_dim, T = T_prompt;
    g.input_ids = input(ctx, ggml_new_tensor_1d(ctx, GGML_TYPE_I32, T), "dec.input_ids");
    g.enc_out = input(ctx, ggml_new_tensor_2d(ctx, GGML_TYPE_F32, O, T_enc), "dec.enc_out");
    g.positions = input(ctx, ggml_new_tensor_1d(ctx, GGML_TYPE_I32, T), "dec.positions");
    g.attn_mask = input(ctx, ggml_new_tensor_2d(ctx, GGML_TYPE_F16, T, T), "dec.attn_mask");

    ggml_cgraph* gf = ggml_new_graph_custom(ctx, prefill_graph_nodes(hp), false);
    if (gf == nullptr) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "qwen3_asr decoder: ggml_new_graph_custom failed");
        return g;
    }

    ggml_tensor* emb = named(ggml_get_rows(ctx, w.token_embd, g.input_ids), "dec.token_emb"); // [H, T]
    g.tok_emb = emb;
    // The placeholder rows are looked up and dropped; the encoder's take their place.
    ggml_tensor* x = g.enc_out;
    if (prefix_len > 0) {
        ggml_tensor* pre = ggml_cont(ctx, ggml_view_2d(ctx, emb, H, prefix_len, emb->nb[1], 0));
        x = ggml_concat(ctx, pre, x, 1);
    }
    if (suffix_len > 0) {
        const size_t off = static_cast<size_t>(prefix_len + T_enc) * emb->nb[1];
        ggml_tensor* suf = ggml_cont(ctx, ggml_view_2d(ctx, emb, H, suffix_len, emb->nb[1], off));
        x = ggml_concat(ctx, x, suf, 1);
    }
    if (x == g.enc_out) x = ggml_cont(ctx, x); // its own name, not the input's
    g.injected = named(x, "dec.audio_injected");

    const causal_lm::BlockParams params = block_params(hp);
    const int32_t L = hp.dec_n_layers;
    char name[64];
    for (int32_t il = 0; il < L; ++il) {
        causal_lm::BlockOpts opts;
        opts.flash = use_flash;
        opts.last_row_only = last_row_only && il == L - 1;
        opts.slot_base = kv_row_base;
        opts.slot_stride = kv_row_stride;
        x = causal_lm::block_prefill(ctx, gf, x, block_view(w.dec_blocks[static_cast<size_t>(il)]), params, cache, il,
                                     T_prompt, g.attn_mask, g.positions, opts);
        if (x == nullptr) {
            log_msg(ORVEL_LOG_LEVEL_ERROR, "qwen3_asr decoder: block %d failed", il);
            return g;
        }
        if (il == 0) {
            g.block0_out = named(x, "dec.block.0.out");
        } else if (il == L - 1) {
            std::snprintf(name, sizeof name, "dec.block.%d.out", il);
            g.block_last_out = named(x, name);
        }
    }
    ggml_tensor* normed = named(final_norm(ctx, w, hp, x), "dec.out_before_head");
    g.out_before_head = normed;
    ggml_tensor* row = normed;
    if (!last_row_only) row = ggml_cont(ctx, ggml_view_2d(ctx, normed, H, 1, normed->nb[1], (T - 1) * normed->nb[1]));
    ggml_tensor* logits = ggml_reshape_1d(ctx, head(ctx, w, row), hp.dec_vocab_size);
    g.logits = g.logits_raw = named(logits, "dec.logits_raw");
    ggml_set_output(g.logits);

    for (ggml_tensor* t : {g.tok_emb, g.injected, g.block0_out, g.block_last_out, g.out_before_head})
        debug::mark_tensor_for_dump(t);
    ggml_build_forward_expand(gf, g.logits);
    for (ggml_tensor* t : {g.tok_emb, g.injected, g.block0_out, g.block_last_out, g.out_before_head})
        if (t != nullptr) ggml_build_forward_expand(gf, t);
    g.graph = gf;
    return g;
}

StepGraph build_step_graph(ggml_context* ctx, const QwenAsrWeights& w, const QwenAsrHParams& hp,
                           const causal_lm::KvCache& cache, int32_t max_n_kv, bool use_flash) {
    StepGraph g;
    g.max_n_kv = max_n_kv;
    if (ctx == nullptr || max_n_kv < 1) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "qwen3_asr step: invalid arg (max_n_kv=%d)", max_n_kv);
        return g;
    }
    if (!cache_ready(cache)) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "qwen3_asr step: kv_cache not initialized");
        return g;
    }
    if (max_n_kv > cache.n_ctx) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "qwen3_asr step: max_n_kv=%d exceeds kv_cache.n_ctx=%d", max_n_kv, cache.n_ctx);
        return g;
    }
    g.input_id = input(ctx, ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1), "step.input_id");
    g.position = input(ctx, ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1), "step.position");
    g.kv_idx = input(ctx, ggml_new_tensor_1d(ctx, GGML_TYPE_I64, 1), "step.kv_idx");
    g.mask = input(ctx, ggml_new_tensor_2d(ctx, GGML_TYPE_F16, max_n_kv, 1), "step.mask");
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, step_graph_nodes(hp), false);
    if (gf == nullptr) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "qwen3_asr step: ggml_new_graph_custom failed");
        return g;
    }
    ggml_tensor* x = ggml_get_rows(ctx, w.token_embd, g.input_id);
    const causal_lm::BlockParams params = block_params(hp);
    for (int32_t il = 0; il < hp.dec_n_layers; ++il) {
        x = causal_lm::block_step(ctx, gf, x, block_view(w.dec_blocks[static_cast<size_t>(il)]), params, cache, il,
                                  max_n_kv, g.mask, g.position, g.kv_idx, use_flash);
        if (x == nullptr) {
            log_msg(ORVEL_LOG_LEVEL_ERROR, "qwen3_asr step: block %d build failed", il);
            return g;
        }
    }
    ggml_tensor* logits = ggml_reshape_1d(ctx, head(ctx, w, final_norm(ctx, w, hp, x)), hp.dec_vocab_size);
    g.logits = named(logits, "step.logits");
    g.argmax = named(ggml_argmax(ctx, ggml_reshape_2d(ctx, g.logits, hp.dec_vocab_size, 1)), "step.argmax");
    ggml_set_output(g.argmax);
    ggml_build_forward_expand(gf, g.argmax);
    ggml_build_forward_expand(gf, g.logits);
    g.graph = gf;
    return g;
}

PrefillGraphBatched build_prefill_graph_batched(ggml_context* ctx, const QwenAsrWeights& w, const QwenAsrHParams& hp,
                                                const causal_lm::KvCache& cache, int32_t T_prompt_max,
                                                int32_t T_enc_max, int32_t n_batch, bool use_flash) {
    PrefillGraphBatched g;
    g.T_prompt_max = T_prompt_max;
    g.T_enc_max = T_enc_max;
    g.n_batch = n_batch;
    if (ctx == nullptr || T_prompt_max < 1 || T_enc_max < 1 || n_batch < 1) {
        log_msg(ORVEL_LOG_LEVEL_ERROR,
                "qwen3_asr prefill(batched): invalid arg (T_prompt_max=%d, T_enc_max=%d, n_batch=%d)", T_prompt_max,
                T_enc_max, n_batch);
        return g;
    }
    if (!cache_ready(cache) || cache.n_batch != n_batch) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "qwen3_asr prefill(batched): kv_cache mismatch");
        return g;
    }
    if (!use_flash) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "qwen3_asr prefill(batched): requires use_flash");
        return g;
    }
    if (T_prompt_max > cache.n_ctx) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "qwen3_asr prefill(batched): T_prompt_max=%d > n_ctx=%d", T_prompt_max,
                cache.n_ctx);
        return g;
    }
    const int64_t H = hp.dec_hidden, T = T_prompt_max, B = n_batch;
    g.input_ids = input(ctx, ggml_new_tensor_2d(ctx, GGML_TYPE_I32, T, B), "prefill.input_ids");
    g.audio_dense = input(ctx, ggml_new_tensor_2d(ctx, GGML_TYPE_F32, H, T * B), "prefill.audio_dense");
    g.keep_mask = input(ctx, ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 1, T * B), "prefill.keep_mask");
    g.positions = input(ctx, ggml_new_tensor_1d(ctx, GGML_TYPE_I32, T), "prefill.positions");
    g.mask = input(ctx, ggml_new_tensor_2d(ctx, GGML_TYPE_F16, T, T), "prefill.mask");
    g.kv_idx = input(ctx, ggml_new_tensor_2d(ctx, GGML_TYPE_I64, T, B), "prefill.kv_idx");
    g.last_idx = input(ctx, ggml_new_tensor_2d(ctx, GGML_TYPE_I32, 1, B), "prefill.last_idx");
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, prefill_graph_nodes(hp), false);
    if (gf == nullptr) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "qwen3_asr prefill(batched): ggml_new_graph_custom failed");
        return g;
    }
    // ggml_get_rows pairs a 2-D id tensor's rows with the table's third
    // dimension, so the ids go in as one run of T * B.
    ggml_tensor* emb = ggml_get_rows(ctx, w.token_embd, ggml_reshape_1d(ctx, g.input_ids, T * B));
    ggml_tensor* x = ggml_add(ctx, ggml_mul(ctx, emb, g.keep_mask), g.audio_dense);
    x = ggml_reshape_3d(ctx, x, H, T, B);
    const causal_lm::BlockParams params = block_params(hp);
    for (int32_t il = 0; il < hp.dec_n_layers; ++il) {
        x = causal_lm::block_prefill_batched(ctx, gf, x, block_view(w.dec_blocks[static_cast<size_t>(il)]), params,
                                             cache, il, T_prompt_max, n_batch, g.mask, g.positions, g.kv_idx, true);
        if (x == nullptr) {
            log_msg(ORVEL_LOG_LEVEL_ERROR, "qwen3_asr prefill(batched): block %d failed", il);
            return g;
        }
    }
    ggml_tensor* last = ggml_reshape_2d(ctx, ggml_get_rows(ctx, x, g.last_idx), H, B);
    g.logits = named(head(ctx, w, final_norm(ctx, w, hp, last)), "prefill.logits");
    g.argmax = named(ggml_argmax(ctx, g.logits), "prefill.argmax");
    ggml_set_output(g.argmax);
    ggml_build_forward_expand(gf, g.argmax);
    ggml_build_forward_expand(gf, g.logits);
    g.graph = gf;
    return g;
}

StepGraphBatched build_step_graph_batched(ggml_context* ctx, const QwenAsrWeights& w, const QwenAsrHParams& hp,
                                          const causal_lm::KvCache& cache, int32_t max_n_kv, int32_t n_batch,
                                          bool use_flash) {
    StepGraphBatched g;
    g.max_n_kv = max_n_kv;
    g.n_batch = n_batch;
    if (ctx == nullptr || max_n_kv < 1 || n_batch < 1) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "qwen3_asr step(batched): invalid arg (max_n_kv=%d, n_batch=%d)", max_n_kv,
                n_batch);
        return g;
    }
    if (!cache_ready(cache)) {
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
    const int64_t B = n_batch;
    g.input_ids = input(ctx, ggml_new_tensor_1d(ctx, GGML_TYPE_I32, B), "step.input_ids");
    g.positions = input(ctx, ggml_new_tensor_1d(ctx, GGML_TYPE_I32, B), "step.position");
    g.kv_idx = input(ctx, ggml_new_tensor_2d(ctx, GGML_TYPE_I64, 1, B), "step.kv_idx");
    g.mask = input(ctx, ggml_new_tensor_4d(ctx, GGML_TYPE_F16, max_n_kv, 1, 1, B), "step.mask");
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, step_graph_nodes(hp), false);
    if (gf == nullptr) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "qwen3_asr step(batched): ggml_new_graph_custom failed");
        return g;
    }
    ggml_tensor* x = ggml_get_rows(ctx, w.token_embd, g.input_ids); // [H, B]
    const causal_lm::BlockParams params = block_params(hp);
    for (int32_t il = 0; il < hp.dec_n_layers; ++il) {
        x = causal_lm::block_step_batched(ctx, gf, x, block_view(w.dec_blocks[static_cast<size_t>(il)]), params, cache,
                                          il, max_n_kv, n_batch, g.mask, g.positions, g.kv_idx, true);
        if (x == nullptr) {
            log_msg(ORVEL_LOG_LEVEL_ERROR, "qwen3_asr step(batched): block %d build failed", il);
            return g;
        }
    }
    g.logits = named(head(ctx, w, final_norm(ctx, w, hp, x)), "step.logits");
    g.argmax = named(ggml_argmax(ctx, g.logits), "step.argmax");
    ggml_set_output(g.argmax);
    ggml_build_forward_expand(gf, g.argmax);
    ggml_build_forward_expand(gf, g.logits);
    g.graph = gf;
    return g;
}

} // namespace orvel::qwen3_asr
