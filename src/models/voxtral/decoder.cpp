#include "models/voxtral/decoder.h"

#include <algorithm>
#include <cstdio>

#include "core/debug.h"
#include "core/log.h"
#include "layers/graph.h"

namespace orvel::voxtral {

using graph::named;

namespace {

constexpr size_t kPrefillNodes = 16384;
constexpr size_t kStepNodes = 8192;
// A layer adds about fifty nodes; the margin covers the embedding and head.
constexpr size_t kNodesPerLayer = 64;
constexpr size_t kNodesFixed = 256;

ggml_tensor* input(ggml_tensor* t, const char* name) {
    if (name != nullptr) ggml_set_name(t, name);
    ggml_set_input(t);
    return t;
}

ggml_tensor* final_norm(ggml_context* ctx, const VoxtralWeights& w, const VoxtralHParams& hp, ggml_tensor* x) {
    return ggml_mul(ctx, ggml_rms_norm(ctx, x, hp.rms_norm_eps), w.output_norm);
}

ggml_tensor* head(ggml_context* ctx, const VoxtralWeights& w, ggml_tensor* rows) {
    return graph::mul_mat_acc32(ctx, w.output, rows);
}

bool cache_ready(const causal_lm::KvCache& c) { return c.k != nullptr && c.v != nullptr; }

} // namespace

size_t prefill_graph_nodes(const VoxtralHParams& hp) {
    return std::max(kPrefillNodes, kNodesPerLayer * static_cast<size_t>(std::max(hp.n_layers, 0)) + kNodesFixed);
}

size_t step_graph_nodes(const VoxtralHParams& hp) {
    return std::max(kStepNodes, kNodesPerLayer * static_cast<size_t>(std::max(hp.n_layers, 0)) + kNodesFixed);
}

causal_lm::BlockView block_view(const VoxtralDecBlock& b) {
    causal_lm::BlockView v;
    v.attn_norm = b.norm_attn;
    v.ffn_norm = b.norm_ffn;
    v.wq = b.q;
    v.wk = b.k;
    v.wv = b.v;
    v.wo = b.o;
    v.q_norm = nullptr;
    v.k_norm = nullptr;
    v.gate_up = b.gate_up;
    v.down = b.down;
    v.ffn_scale = nullptr;
    return v;
}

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

PrefillGraph build_prefill_graph(ggml_context* ctx, const VoxtralWeights& w, const VoxtralHParams& hp,
                                 const causal_lm::KvCache& cache, int32_t T, int32_t N, int32_t prefix,
                                 int32_t suffix, bool use_flash, bool last_row_only) {
    PrefillGraph g;
    g.T = T;
    g.N = N;
    g.prefix = prefix;
    g.suffix = suffix;
    if (ctx == nullptr || T < 1 || N < 1) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "voxtral decoder: invalid arg (T_prompt=%d, T_enc=%d)", T, N);
        return g;
    }
    if (prefix < 0 || suffix < 0 || static_cast<int64_t>(prefix) + N + static_cast<int64_t>(suffix) != T) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "voxtral decoder: prefix(%d)+T_enc(%d)+suffix(%d) != T_prompt(%d)", prefix, N,
                suffix, T);
        return g;
    }
    if (!cache_ready(cache)) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "voxtral decoder: kv_cache not initialized");
        return g;
    }
    if (T > cache.n_ctx) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "voxtral decoder: T_prompt=%d exceeds kv_cache.n_ctx=%d", T, cache.n_ctx);
        return g;
    }
    const int64_t H = hp.hidden_size;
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
    ggml_tensor* x = g.enc_out;
    if (prefix > 0) x = ggml_concat(ctx, ggml_cont(ctx, ggml_view_2d(ctx, emb, H, prefix, emb->nb[1], 0)), x, 1);
    if (suffix > 0) {
        const size_t off = static_cast<size_t>(prefix + N) * emb->nb[1];
        x = ggml_concat(ctx, x, ggml_cont(ctx, ggml_view_2d(ctx, emb, H, suffix, emb->nb[1], off)), 1);
    }
    if (x == g.enc_out) x = ggml_cont(ctx, x); // its own name, not the input's
    g.audio_injected = named(x, "dec.audio_injected");

    const causal_lm::BlockParams params = block_params(hp);
    const int32_t L = hp.n_layers, mid = L / 2;
    char name[64];
    for (int32_t il = 0; il < L; ++il) {
        causal_lm::BlockOpts opts;
        opts.flash = use_flash;
        opts.last_row_only = last_row_only && il == L - 1;
        opts.slot_base = 0;
        opts.slot_stride = 1;
        x = causal_lm::block_prefill(ctx, gf, x, block_view(w.dec_blocks[static_cast<size_t>(il)]), params, cache, il,
                                     T, g.attn_mask, g.positions, opts);
        if (x == nullptr) {
            log_msg(ORVEL_LOG_LEVEL_ERROR, "voxtral decoder: block %d failed", il);
            return g;
        }
        std::snprintf(name, sizeof name, "dec.block.%d.out", il);
        if (il == 0) {
            g.block0_out = named(x, name);
        } else if (il == mid) {
            g.mid_out = named(x, name);
        } else if (il == L - 1) {
            g.last_out = named(x, name);
        }
    }
    g.out_before_head = named(final_norm(ctx, w, hp, x), "dec.out_before_head");
    ggml_tensor* row = g.out_before_head;
    if (!last_row_only) row = ggml_cont(ctx, ggml_view_2d(ctx, row, H, 1, row->nb[1], (T - 1) * row->nb[1]));
    g.logits = g.logits_raw = named(ggml_reshape_1d(ctx, head(ctx, w, row), hp.vocab_size), "dec.logits_raw");
    ggml_set_output(g.logits);

    ggml_tensor* const taps[] = {g.token_emb, g.audio_injected, g.block0_out, g.mid_out, g.last_out, g.out_before_head,
                                 g.logits_raw};
    for (ggml_tensor* t : taps) debug::mark_tensor_for_dump(t);
    ggml_build_forward_expand(gf, g.logits);
    for (ggml_tensor* t : taps)
        if (t != nullptr && t != g.logits) ggml_build_forward_expand(gf, t);
    g.graph = gf;
    return g;
}

StepGraph build_step_graph(ggml_context* ctx, const VoxtralWeights& w, const VoxtralHParams& hp,
                           const causal_lm::KvCache& cache, int32_t n_kv, bool use_flash) {
    StepGraph g;
    g.n_kv = n_kv;
    if (ctx == nullptr || n_kv < 1) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "voxtral step: invalid arg (max_n_kv=%d)", n_kv);
        return g;
    }
    if (cache.k == nullptr) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "voxtral step: kv_cache not initialized");
        return g;
    }
    if (n_kv > cache.n_ctx) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "voxtral step: max_n_kv=%d exceeds kv_cache.n_ctx=%d", n_kv, cache.n_ctx);
        return g;
    }
    g.input_id = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1), "step.input_id");
    g.position = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1), "step.position");
    g.kv_idx = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I64, 1), "step.kv_idx");
    g.mask = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, n_kv, 1), "step.mask");
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, step_graph_nodes(hp), false);
    if (gf == nullptr) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "voxtral step: ggml_new_graph_custom failed");
        return g;
    }
    ggml_tensor* x = ggml_get_rows(ctx, w.token_embd, g.input_id);
    const causal_lm::BlockParams params = block_params(hp);
    for (int32_t il = 0; il < hp.n_layers; ++il) {
        x = causal_lm::block_step(ctx, gf, x, block_view(w.dec_blocks[static_cast<size_t>(il)]), params, cache, il,
                                  n_kv, g.mask, g.position, g.kv_idx, use_flash);
        if (x == nullptr) {
            log_msg(ORVEL_LOG_LEVEL_ERROR, "voxtral step: block %d build failed", il);
            return g;
        }
    }
    g.logits = named(ggml_reshape_1d(ctx, head(ctx, w, final_norm(ctx, w, hp, x)), hp.vocab_size), "step.logits");
    g.argmax = named(ggml_argmax(ctx, ggml_reshape_2d(ctx, g.logits, hp.vocab_size, 1)), "step.argmax");
    ggml_set_output(g.logits);
    ggml_set_output(g.argmax);
    ggml_build_forward_expand(gf, g.argmax);
    ggml_build_forward_expand(gf, g.logits);
    g.graph = gf;
    return g;
}

PrefillGraphBatched build_prefill_graph_batched(ggml_context* ctx, const VoxtralWeights& w, const VoxtralHParams& hp,
                                                const causal_lm::KvCache& cache, int32_t T_max, int32_t N_max,
                                                int32_t B, bool use_flash) {
    PrefillGraphBatched g;
    g.T_max = T_max;
    g.N_max = N_max;
    g.B = B;
    if (!use_flash || ctx == nullptr || T_max < 1 || N_max < 1 || B < 1 || cache.k == nullptr ||
        cache.n_batch != B || T_max > cache.n_ctx) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "voxtral prefill(batched): invalid arg");
        return g;
    }
    const int64_t H = hp.hidden_size, T = T_max;
    g.ids = input(ggml_new_tensor_2d(ctx, GGML_TYPE_I32, T, B), nullptr);
    g.audio_rows = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, H, T * B), nullptr);
    g.keep = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 1, T * B), nullptr);
    g.positions = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, T), nullptr);
    g.mask = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, T, T), nullptr);
    g.kv_idx = input(ggml_new_tensor_2d(ctx, GGML_TYPE_I64, T, B), nullptr);
    g.last_idx = input(ggml_new_tensor_2d(ctx, GGML_TYPE_I32, 1, B), nullptr);
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, prefill_graph_nodes(hp), false);
    if (gf == nullptr) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "voxtral prefill(batched): ggml_new_graph_custom failed");
        return g;
    }
    // ggml_get_rows pairs a 2-D id tensor's rows with the table's third
    // dimension, so the ids go in as one row of T_max * B.
    ggml_tensor* emb = ggml_get_rows(ctx, w.token_embd, ggml_reshape_1d(ctx, g.ids, T * B));
    ggml_tensor* x = ggml_reshape_3d(ctx, ggml_add(ctx, ggml_mul(ctx, emb, g.keep), g.audio_rows), H, T, B);
    const causal_lm::BlockParams params = block_params(hp);
    for (int32_t il = 0; il < hp.n_layers; ++il) {
        x = causal_lm::block_prefill_batched(ctx, gf, x, block_view(w.dec_blocks[static_cast<size_t>(il)]), params,
                                             cache, il, T_max, B, g.mask, g.positions, g.kv_idx, true);
        if (x == nullptr) return g;
    }
    ggml_tensor* last = ggml_reshape_2d(ctx, ggml_get_rows(ctx, x, g.last_idx), H, B);
    g.logits = head(ctx, w, final_norm(ctx, w, hp, last));
    g.argmax = ggml_argmax(ctx, g.logits);
    ggml_set_output(g.argmax);
    ggml_build_forward_expand(gf, g.argmax);
    ggml_build_forward_expand(gf, g.logits);
    g.graph = gf;
    return g;
}

StepGraphBatched build_step_graph_batched(ggml_context* ctx, const VoxtralWeights& w, const VoxtralHParams& hp,
                                          const causal_lm::KvCache& cache, int32_t n_kv, int32_t B, bool use_flash) {
    StepGraphBatched g;
    g.n_kv = n_kv;
    g.B = B;
    if (!use_flash || ctx == nullptr || n_kv < 1 || B < 1 || cache.k == nullptr || cache.n_batch != B ||
        n_kv > cache.n_ctx) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "voxtral step(batched): invalid arg");
        return g;
    }
    g.ids = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, B), nullptr);
    g.positions = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, B), nullptr);
    g.kv_idx = input(ggml_new_tensor_2d(ctx, GGML_TYPE_I64, 1, B), nullptr);
    g.mask = input(ggml_new_tensor_4d(ctx, GGML_TYPE_F16, n_kv, 1, 1, B), nullptr);
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, step_graph_nodes(hp), false);
    if (gf == nullptr) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "voxtral step(batched): ggml_new_graph_custom failed");
        return g;
    }
    ggml_tensor* x = ggml_get_rows(ctx, w.token_embd, g.ids); // [H, B]
    const causal_lm::BlockParams params = block_params(hp);
    for (int32_t il = 0; il < hp.n_layers; ++il) {
        x = causal_lm::block_step_batched(ctx, gf, x, block_view(w.dec_blocks[static_cast<size_t>(il)]), params, cache,
                                          il, n_kv, B, g.mask, g.positions, g.kv_idx, true);
        if (x == nullptr) return g;
    }
    g.logits = head(ctx, w, final_norm(ctx, w, hp, x));
    g.argmax = ggml_argmax(ctx, g.logits);
    ggml_set_output(g.argmax);
    ggml_build_forward_expand(gf, g.argmax);
    ggml_build_forward_expand(gf, g.logits);
    g.graph = gf;
    return g;
}

} // namespace orvel::voxtral
