/*
 * Builds the decoder's ggml graphs without running them: a prompt pass and a one-token step, each
 * for one prompt or for a batch. The weights and hyperparameters are first packed into one
 * description of the language model, from which the shared builders make the blocks, so all four
 * graphs use the same settings. The prompt pass fills the KV cache that the steps then continue
 * from, so it has to be computed first. Bad arguments are logged and give back a result whose
 * graph is null, which is what a caller has to test.
 */
#include "models/funasr_nano/decoder.h"

#include <algorithm>
#include <cstdio>

#include "core/debug.h"
#include "core/log.h"
#include "layers/graph.h"
#include "models/funasr_nano/model.h"

namespace orvel::funasr_nano {

using graph::named;

using lm_graph::input;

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

// The result holds tensor handles and copied numbers and owns no tensors, so it is cheap to
// rebuild for each graph, but the weights must outlive its use.
lm_graph::Lm lm_of(const FunAsrNanoWeights& w, const FunAsrNanoHParams& hp) {
    lm_graph::Lm lm;
    lm.token_embd = w.token_embd;
    lm.output_norm = w.output_norm;
    lm.head = w.token_embd; // tied: one logit per embedding row
    lm.rms_eps = hp.rms_norm_eps;
    lm.hidden = hp.hidden_size;
    lm.vocab = hp.vocab_size;
    lm.params = block_params(hp);
    // Has to follow the assignment of block_params, which replaces the whole parameter record and
    // would wipe this flag.
    lm.params.host_products = w.host;
    lm_graph::add_blocks(lm, w.dec_blocks, hp.n_layers, [](const auto& b) { return b.view(); });
    lm.prefill_nodes = kPrefillNodes;
    lm.step_nodes = kStepNodes;
    lm.tag = "funasr_nano";
    return lm;
}

// The lengths are stored before any check, so they are filled in even when the build fails; the
// graph pointer alone tells success.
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
    // The three parts must cover the prompt exactly: 10 prefix tokens, 50 audio rows and 5 suffix
    // tokens need T_prompt = 65. The sum is taken in 64 bits so that large lengths cannot overflow
    // and match by accident.
    if (prefix_len < 0 || suffix_len < 0 ||
        static_cast<int64_t>(prefix_len) + T_audio + static_cast<int64_t>(suffix_len) != T_prompt) {
        log_msg(ORVEL_LOG_LEVEL_ERROR,
                "funasr_nano decoder: prefix_len(%d) + T_audio(%d) + suffix_len(%d) != T_prompt(%d)", prefix_len,
                T_audio, suffix_len, T_prompt);
        return g;
    }
    if (!lm_graph::cache_ready(cache)) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "funasr_nano decoder: kv_cache not initialized");
        return g;
    }
    // Each prompt token takes a cache position, so the prompt may fill the cache to the last one
    // but not pass it.
    if (T_prompt > cache.n_ctx) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "funasr_nano decoder: T_prompt=%d exceeds kv_cache.n_ctx=%d", T_prompt,
                cache.n_ctx);
        return g;
    }
    const int64_t H = hp.hidden_size, T = T_prompt;
    g.input_ids = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, T), "dec.input_ids");
    // Without audio no tensor is made and audio_in stays null, so the caller must not try to fill
    // it.
    if (T_audio > 0) g.audio_in = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, H, T_audio), "dec.audio_in");
    g.positions = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, T), "dec.positions");
    g.attn_mask = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, T, T), "dec.attn_mask");

    // The node limit is the same constant that prefill_ctx_bytes sizes the context with; the two
    // have to change together.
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
        x = lm_graph::splice_audio(ctx, emb, g.audio_in, prefix_len, T_audio, suffix_len);
    }
    // Without audio x is still the token embedding tensor, and naming it again would overwrite
    // "dec.token_emb". The copy keeps both taps apart.
    if (x == emb) x = ggml_cont(ctx, x); // its own name
    g.with_audio = named(x, "dec.inputs_embeds.with_audio");

    const lm_graph::Lm lm = lm_of(w, hp);
    causal_lm::BlockOpts opts;
    opts.flash = flash;
    opts.last_row_only = keep_last_only;
    std::vector<ggml_tensor*> outs;
    x = lm_graph::prompt_blocks(ctx, gf, lm, cache, x, T_prompt, g.attn_mask, g.positions, opts, &outs);
    // The ggml graph exists by now but is not yet stored in g, so this return still reads as a
    // failure.
    if (x == nullptr) return g;
    const size_t L = outs.size();
    // With one layer the first and last block are the same, so only the first tap is set.
    if (L > 0) g.block0_out = outs[0];
    if (L > 1) g.block_last_out = outs[L - 1];
    g.logits = lm_graph::last_row_logits(ctx, lm, x, "dec.logits_raw.prefill", &g.out_before_head);
    // The intermediate tensors are passed along with the logits so that the graph covers the taps
    // as well as the result.
    lm_graph::expand_with_taps(gf, g.logits,
                               {g.tok_emb, g.with_audio, g.block0_out, g.block_last_out, g.out_before_head});
    g.graph = gf;
    return g;
}

StepGraph build_step_graph(ggml_context* ctx, const FunAsrNanoWeights& w, const FunAsrNanoHParams& hp,
                           const causal_lm::KvCache& cache, int n_kv, bool flash) {
    return lm_graph::build_step(ctx, lm_of(w, hp), cache, n_kv, flash);
}

PrefillGraphBatched build_prefill_graph_batched(ggml_context* ctx, const FunAsrNanoWeights& w,
                                                const FunAsrNanoHParams& hp, const causal_lm::KvCache& cache,
                                                int T_max, int T_audio_max, int B, bool flash) {
    PrefillGraphBatched g;
    // The batched build exists for flash attention only, and the cache must have been made for
    // exactly B prompts. At least one audio row is required, unlike in the single prompt pass,
    // which accepts a prompt without audio.
    if (!flash || ctx == nullptr || T_max < 1 || T_audio_max < 1 || B < 1 || cache.k == nullptr ||
        cache.n_batch != B || cache.n_ctx < T_max) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "funasr_nano prefill(batched): invalid arg");
        return g;
    }
    return lm_graph::build_prefill_batched(ctx, lm_of(w, hp), cache, T_max, T_audio_max, B);
}

StepGraphBatched build_step_graph_batched(ggml_context* ctx, const FunAsrNanoWeights& w, const FunAsrNanoHParams& hp,
                                          const causal_lm::KvCache& cache, int n_kv, int B, bool flash) {
    StepGraphBatched g;
    // n_kv may reach the cache's length but not exceed it: a cache of 512 positions accepts 512
    // and refuses 513. The batch size must again equal the one the cache was made with.
    if (!flash || ctx == nullptr || n_kv < 1 || B < 1 || cache.k == nullptr || cache.n_batch != B ||
        cache.n_ctx < n_kv) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "funasr_nano step(batched): invalid arg");
        return g;
    }
    return lm_graph::build_step_batched(ctx, lm_of(w, hp), cache, n_kv, B);
}

} // namespace orvel::funasr_nano
