#include "models/funasr_nano/decoder.h"

#include <cstdio>

#include "core/debug.h"
#include "core/log.h"
#include "layers/graph.h"
#include "models/funasr_nano/model.h"

namespace orvel::funasr_nano {

using graph::named;

namespace {

ggml_tensor* input(ggml_context* ctx, ggml_tensor* t, const char* name) {
    if (name != nullptr) ggml_set_name(t, name);
    ggml_set_input(t);
    return t;
}

ggml_tensor* final_norm(ggml_context* ctx, const FunAsrNanoWeights& w, const FunAsrNanoHParams& hp, ggml_tensor* x) {
    return ggml_mul(ctx, ggml_rms_norm(ctx, x, hp.rms_norm_eps), w.output_norm);
}

// The tied head: one logit per embedding row.
ggml_tensor* head(ggml_context* ctx, const FunAsrNanoWeights& w, ggml_tensor* rows) {
    return graph::mul_mat_acc32(ctx, w.token_embd, rows);
}

bool cache_ready(const causal_lm::KvCache& c) { return c.k != nullptr && c.v != nullptr; }

} // namespace

size_t prefill_ctx_bytes() { return graph_ctx_bytes(kPrefillNodes); }
size_t step_ctx_bytes() { return graph_ctx_bytes(kStepNodes); }

causal_lm::BlockParams block_params(const FunAsrNanoHParams& hp) {
    causal_lm::BlockParams p;
    p.n_head = hp.dec_n_heads;
    p.n_head_kv = hp.n_kv_heads;
    p.head_dim = hp.head_dim;
    p.n_ctx_orig = hp.max_position_embeddings;
    p.rms_eps = hp.rms_norm_eps;
    p.rope_theta = hp.rope_theta;
    return p;
}

PrefillGraph build_prefill_graph(ggml_context* ctx, const FunAsrNanoWeights& w, const FunAsrNanoHParams& hp,
                                 const causal_lm::KvCache& cache, int T_prompt, int T_audio, int prefix_len,
                                 int suffix_len, bool flash, bool keep_last_only) {
    PrefillGraph g;
    g.T_prompt = T_prompt;
    g.T_audio = T_audio;
    g.prefix_len = prefix_len;
    g.suffix_len = suffix_len;
    if (ctx == nullptr || T_prompt <= 0 || T_audio < 0) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "funasr_nano decoder: invalid arg (T_prompt=%d, T_audio=%d)", T_prompt, T_audio);
        return g;
    }
    if (prefix_len < 0 || suffix_len < 0 ||
        static_cast<int64_t>(prefix_len) + T_audio + static_cast<int64_t>(suffix_len) != T_prompt) {
        log_msg(ORVEL_LOG_LEVEL_ERROR,
                "funasr_nano decoder: prefix_len(%d) + T_audio(%d) + suffix_len(%d) != T_prompt(%d)", prefix_len,
                T_audio, suffix_len, T_prompt);
        return g;
    }
    if (!cache_ready(cache)) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "funasr_nano decoder: kv_cache not initialized");
        return g;
    }
    if (T_prompt > cache.n_ctx) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "funasr_nano decoder: T_prompt=%d exceeds kv_cache.n_ctx=%d", T_prompt,
                cache.n_ctx);
        return g;
    }
    const int64_t H = hp.hidden_size, T = T_prompt;
    g.input_ids = input(ctx, ggml_new_tensor_1d(ctx, GGML_TYPE_I32, T), "dec.input_ids");
    if (T_audio > 0) g.audio_in = input(ctx, ggml_new_tensor_2d(ctx, GGML_TYPE_F32, H, T_audio), "dec.audio_in");
    g.positions = input(ctx, ggml_new_tensor_1d(ctx, GGML_TYPE_I32, T), "dec.positions");
    g.attn_mask = input(ctx, ggml_new_tensor_2d(ctx, GGML_TYPE_F16, T, T), "dec.attn_mask");

    ggml_cgraph* gf = ggml_new_graph_custom(ctx, kPrefillNodes, false);
    if (gf == nullptr) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "funasr_nano decoder: ggml_new_graph_custom failed");
        return g;
    }

    ggml_tensor* emb = named(ggml_get_rows(ctx, w.token_embd, g.input_ids), "dec.token_emb"); // [H, T]
    g.tok_emb = emb;
    ggml_tensor* x = emb;
    if (T_audio > 0) {
        // The placeholders' embeddings are looked up and dropped.
        x = g.audio_in;
        if (prefix_len > 0) {
            ggml_tensor* pre = ggml_cont(ctx, ggml_view_2d(ctx, emb, H, prefix_len, emb->nb[1], 0));
            x = ggml_concat(ctx, pre, x, 1);
        }
        if (suffix_len > 0) {
            const size_t off = static_cast<size_t>(prefix_len + T_audio) * emb->nb[1];
            x = ggml_concat(ctx, x, ggml_cont(ctx, ggml_view_2d(ctx, emb, H, suffix_len, emb->nb[1], off)), 1);
        }
    }
    if (x == emb || x == g.audio_in) x = ggml_cont(ctx, x); // its own name
    g.with_audio = named(x, "dec.inputs_embeds.with_audio");

    const causal_lm::BlockParams params = block_params(hp);
    const int32_t L = hp.n_layers;
    char name[64];
    for (int32_t il = 0; il < L; ++il) {
        causal_lm::BlockOpts opts;
        opts.flash = flash;
        opts.last_row_only = keep_last_only && il == L - 1;
        opts.slot_base = 0;
        opts.slot_stride = 1;
        x = causal_lm::block_prefill(ctx, gf, x, w.dec_blocks[static_cast<size_t>(il)].view(), params, cache, il,
                                     T_prompt, g.attn_mask, g.positions, opts);
        if (x == nullptr) {
            log_msg(ORVEL_LOG_LEVEL_ERROR, "funasr_nano decoder: block %d failed", il);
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
    if (!keep_last_only) {
        const size_t off = static_cast<size_t>(T - 1) * normed->nb[1];
        row = ggml_cont(ctx, ggml_view_2d(ctx, normed, H, 1, normed->nb[1], off));
    }
    g.logits = named(ggml_reshape_1d(ctx, head(ctx, w, row), hp.vocab_size), "dec.logits_raw.prefill");
    ggml_set_output(g.logits);

    ggml_tensor* const taps[] = {g.tok_emb, g.with_audio, g.block0_out, g.block_last_out, g.out_before_head};
    for (ggml_tensor* t : taps) debug::mark_tensor_for_dump(t);
    ggml_build_forward_expand(gf, g.logits);
    for (ggml_tensor* t : taps)
        if (t != nullptr) ggml_build_forward_expand(gf, t);
    g.graph = gf;
    return g;
}

StepGraph build_step_graph(ggml_context* ctx, const FunAsrNanoWeights& w, const FunAsrNanoHParams& hp,
                           const causal_lm::KvCache& cache, int n_kv, bool flash) {
    StepGraph g;
    g.n_kv = n_kv;
    if (ctx == nullptr || n_kv <= 0) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "funasr_nano step: invalid arg (max_n_kv=%d)", n_kv);
        return g;
    }
    if (cache.k == nullptr) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "funasr_nano step: kv_cache not initialized");
        return g;
    }
    if (n_kv > cache.n_ctx) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "funasr_nano step: max_n_kv=%d exceeds kv_cache.n_ctx=%d", n_kv, cache.n_ctx);
        return g;
    }
    g.input_id = input(ctx, ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1), "step.input_id");
    g.position = input(ctx, ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1), "step.position");
    g.kv_idx = input(ctx, ggml_new_tensor_1d(ctx, GGML_TYPE_I64, 1), "step.kv_idx");
    g.mask = input(ctx, ggml_new_tensor_2d(ctx, GGML_TYPE_F16, n_kv, 1), "step.mask");
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, kStepNodes, false);
    if (gf == nullptr) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "funasr_nano step: ggml_new_graph_custom failed");
        return g;
    }
    ggml_tensor* x = ggml_get_rows(ctx, w.token_embd, g.input_id);
    const causal_lm::BlockParams params = block_params(hp);
    for (int32_t il = 0; il < hp.n_layers; ++il) {
        x = causal_lm::block_step(ctx, gf, x, w.dec_blocks[static_cast<size_t>(il)].view(), params, cache, il, n_kv,
                                  g.mask, g.position, g.kv_idx, flash);
        if (x == nullptr) {
            log_msg(ORVEL_LOG_LEVEL_ERROR, "funasr_nano step: block %d build failed", il);
            return g;
        }
    }
    g.logits = named(ggml_reshape_1d(ctx, head(ctx, w, final_norm(ctx, w, hp, x)), hp.vocab_size), "step.logits");
    g.argmax = named(ggml_argmax(ctx, ggml_reshape_2d(ctx, g.logits, hp.vocab_size, 1)), "step.argmax");
    ggml_set_output(g.argmax);
    ggml_set_output(g.logits);
    ggml_build_forward_expand(gf, g.argmax);
    ggml_build_forward_expand(gf, g.logits);
    g.graph = gf;
    return g;
}

PrefillGraphBatched build_prefill_graph_batched(ggml_context* ctx, const FunAsrNanoWeights& w,
                                                const FunAsrNanoHParams& hp, const causal_lm::KvCache& cache,
                                                int T_max, int T_audio_max, int B, bool flash) {
    PrefillGraphBatched g;
    g.T_max = T_max;
    g.T_audio_max = T_audio_max;
    g.B = B;
    if (!flash || ctx == nullptr || T_max < 1 || T_audio_max < 1 || B < 1 || cache.k == nullptr ||
        cache.n_batch != B || cache.n_ctx < T_max) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "funasr_nano prefill(batched): invalid arg");
        return g;
    }
    const int64_t H = hp.hidden_size, T = T_max;
    g.input_ids = input(ctx, ggml_new_tensor_2d(ctx, GGML_TYPE_I32, T, B), nullptr);
    g.audio = input(ctx, ggml_new_tensor_2d(ctx, GGML_TYPE_F32, H, T * B), nullptr);
    g.text_mask = input(ctx, ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 1, T * B), nullptr);
    g.positions = input(ctx, ggml_new_tensor_1d(ctx, GGML_TYPE_I32, T), nullptr);
    g.mask = input(ctx, ggml_new_tensor_2d(ctx, GGML_TYPE_F16, T, T), nullptr);
    g.kv_idx = input(ctx, ggml_new_tensor_2d(ctx, GGML_TYPE_I64, T, B), nullptr);
    g.last_idx = input(ctx, ggml_new_tensor_2d(ctx, GGML_TYPE_I32, 1, B), nullptr);
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, kPrefillNodes, false);
    if (gf == nullptr) return g;
    // get_rows pairs a 2-D id tensor's rows with the table's third
    // dimension, so the ids go in as one run of T * B.
    ggml_tensor* emb = ggml_get_rows(ctx, w.token_embd, ggml_reshape_1d(ctx, g.input_ids, T * B));
    ggml_tensor* x = ggml_add(ctx, ggml_mul(ctx, emb, g.text_mask), g.audio);
    x = ggml_reshape_3d(ctx, x, H, T, B);
    const causal_lm::BlockParams params = block_params(hp);
    for (int32_t il = 0; il < hp.n_layers; ++il) {
        x = causal_lm::block_prefill_batched(ctx, gf, x, w.dec_blocks[static_cast<size_t>(il)].view(), params, cache,
                                             il, T_max, B, g.mask, g.positions, g.kv_idx, true);
        if (x == nullptr) {
            log_msg(ORVEL_LOG_LEVEL_ERROR, "funasr_nano prefill(batched): block %d failed", il);
            return g;
        }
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

StepGraphBatched build_step_graph_batched(ggml_context* ctx, const FunAsrNanoWeights& w, const FunAsrNanoHParams& hp,
                                          const causal_lm::KvCache& cache, int n_kv, int B, bool flash) {
    StepGraphBatched g;
    g.n_kv = n_kv;
    g.B = B;
    if (!flash || ctx == nullptr || n_kv < 1 || B < 1 || cache.k == nullptr || cache.n_batch != B ||
        cache.n_ctx < n_kv) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "funasr_nano step(batched): invalid arg");
        return g;
    }
    g.input_ids = input(ctx, ggml_new_tensor_1d(ctx, GGML_TYPE_I32, B), nullptr);
    g.positions = input(ctx, ggml_new_tensor_1d(ctx, GGML_TYPE_I32, B), nullptr);
    g.kv_idx = input(ctx, ggml_new_tensor_2d(ctx, GGML_TYPE_I64, 1, B), nullptr);
    g.mask = input(ctx, ggml_new_tensor_4d(ctx, GGML_TYPE_F16, n_kv, 1, 1, B), nullptr);
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, kStepNodes, false);
    if (gf == nullptr) return g;
    ggml_tensor* x = ggml_get_rows(ctx, w.token_embd, g.input_ids); // [H, B]
    const causal_lm::BlockParams params = block_params(hp);
    for (int32_t il = 0; il < hp.n_layers; ++il) {
        x = causal_lm::block_step_batched(ctx, gf, x, w.dec_blocks[static_cast<size_t>(il)].view(), params, cache, il,
                                          n_kv, B, g.mask, g.positions, g.kv_idx, true);
        if (x == nullptr) {
            log_msg(ORVEL_LOG_LEVEL_ERROR, "funasr_nano step(batched): block %d build failed", il);
            return g;
        }
    }
    g.logits = head(ctx, w, final_norm(ctx, w, hp, x));
    g.argmax = ggml_argmax(ctx, g.logits);
    ggml_set_output(g.argmax);
    ggml_build_forward_expand(gf, g.argmax);
    ggml_build_forward_expand(gf, g.logits);
    g.graph = gf;
    return g;
}

} // namespace orvel::funasr_nano
