/*
 * Builds the ggml graphs of the decoder and computes the delay-dependent FFN norm weights they
 * read. compute_ada_scales runs a small graph once per delay and keeps one row per layer in the
 * session; the builders take that tensor as `ada` and view a row of it in each layer. Every
 * builder declares named inputs, adds token embeddings to audio rows, runs the layers against the
 * shared key/value cache and ends in the tied head. It sets `graph` last, so a null `graph` in the
 * returned struct means the build failed, even if other fields are filled.
 */
#include "models/voxtral_realtime/decoder.h"

#include <cmath>
#include <cstdio>
#include <vector>

#include "core/debug.h"
#include "core/family_setup.h"
#include "core/log.h"
#include "layers/graph.h"
#include "layers/threads.h"
#include "models/voxtral_realtime/model.h"

namespace orvel::voxtral_realtime {

using graph::named;

namespace {

// Marking the tensor as an input makes the allocator give it memory of its own from the start of
// the graph; the caller writes the data after allocation.
ggml_tensor* input(ggml_tensor* t, const char* name) {
    ggml_set_name(t, name);
    ggml_set_input(t);
    return t;
}

// True when the cache tensors exist and have room for that many positions. Builders test this
// before creating a tensor, so a graph cannot be built for more cache rows than n_ctx.
bool cache_holds(const causal_lm::KvCache& c, int64_t positions) {
    return c.k != nullptr && c.v != nullptr && c.n_ctx >= positions;
}

// Layer il's view: its FFN norm is row il of the delay-scaled weights when
// they are given.
causal_lm::BlockView block_view(ggml_context* ctx, const DecBlock& b, ggml_tensor* ada, int32_t il) {
    causal_lm::BlockView v;
    v.attn_norm = b.norm_attn;
    v.ffn_norm = b.norm_ffn;
    // A view, not a copy: the scales must outlive any graph built on them. For a hidden size of
    // 1280 in F32 a row takes 5120 bytes, so layer 3 starts at byte 15360.
    if (ada != nullptr) v.ffn_norm = ggml_view_1d(ctx, ada, ada->ne[0], static_cast<size_t>(il) * ada->nb[1]);
    v.wq = b.q;
    v.wk = b.k;
    v.wv = b.v;
    v.wo = b.o;
    v.gate_up = b.gate_up;
    v.down = b.down;
    return v;
}

// y = RMSNorm(x) * output norm, then the tied head.
ggml_tensor* final_norm(ggml_context* ctx, const Weights& w, const HParams& hp, ggml_tensor* x) {
    // The weight here is the plain output norm; the delay scales reach only the FFN norms inside
    // the blocks.
    return ggml_mul(ctx, ggml_rms_norm(ctx, x, hp.dec_rms_norm_eps), w.output_norm);
}

// The embedding table doubles as the output matrix, so rows [hidden, n] become logits [V, n].
// Callers pass only the rows they need, as the cost grows with n times the vocabulary.
ggml_tensor* head(ggml_context* ctx, const Weights& w, ggml_tensor* rows) {
    return graph::mul_mat_acc32(ctx, w.token_embd, rows);
}

// The previous tokens' embeddings plus the audio rows: [hidden, n].
ggml_tensor* embed(ggml_context* ctx, const Weights& w, ggml_tensor* ids, ggml_tensor* audio) {
    // `ids` must be one-dimensional and as long as `audio` has rows, since row i of one is added
    // to row i of the other.
    return ggml_add(ctx, ggml_get_rows(ctx, w.token_embd, ids), audio);
}

// The step and verify bodies: n tokens against n_kv cache rows.
ggml_tensor* step_layers(ggml_context* ctx, ggml_cgraph* gf, const Weights& w, const HParams& hp,
                         const causal_lm::KvCache& cache, ggml_tensor* ada, ggml_tensor* x, int32_t n, int32_t n_kv,
                         ggml_tensor* mask, ggml_tensor* positions, ggml_tensor* rows, bool flash) {
    const causal_lm::BlockParams params = block_params(hp);
    // A block that returns null ends the loop, and the null is passed on; both callers test for it
    // before adding the head.
    for (int32_t il = 0; il < hp.dec_n_layers && x != nullptr; ++il) {
        const causal_lm::BlockView v = block_view(ctx, w.dec_blocks[static_cast<size_t>(il)], ada, il);
        // The choice depends on n alone, so a verify graph built for one token takes the same
        // block path as the step graph.
        x = n == 1 ? causal_lm::block_step(ctx, gf, x, v, params, cache, il, n_kv, mask, positions, rows, flash)
                   : causal_lm::block_step_n(ctx, gf, x, v, params, cache, il, n, n_kv, mask, positions, rows, flash);
    }
    return x;
}

} // namespace

size_t graph_ctx_bytes(size_t nodes) { return graph::ctx_bytes(nodes); }

// With inv_freq {1.0, 0.5}, delay 2 and hidden 6 the angles are 2 and 1, and the result is {cos 2,
// cos 1, sin 2, sin 1, 0, 0}. A hidden size of zero or less gives an empty vector.
std::vector<float> time_embedding(int32_t delay, const std::vector<float>& inv_freq, int32_t hidden) {
    std::vector<float> t(hidden > 0 ? static_cast<size_t>(hidden) : 0, 0.0f);
    const size_t half = inv_freq.size();
    // The second test keeps the sine half in bounds when hidden is less than twice the frequency
    // count: with two frequencies and hidden 3 only i = 0 is written, to t[0] and t[2], and t[1]
    // stays 0.
    for (size_t i = 0; i < half && half + i < t.size(); ++i) {
        const double a = static_cast<double>(delay) * static_cast<double>(inv_freq[i]);
        t[i] = static_cast<float>(std::cos(a));
        t[half + i] = static_cast<float>(std::sin(a));
    }
    return t;
}

// All the graph builders take their settings from here. They have to agree, because the step and
// verify graphs read keys and values that a prefill wrote to the cache with the same heads and
// rotary settings.
causal_lm::BlockParams block_params(const HParams& hp) {
    causal_lm::BlockParams p;
    p.n_head = hp.dec_n_heads;
    p.n_head_kv = hp.dec_n_kv_heads;
    p.head_dim = hp.dec_head_dim;
    p.n_ctx_orig = hp.dec_max_position_embeddings;
    p.rms_eps = hp.dec_rms_norm_eps;
    p.rope_theta = hp.dec_rope_theta;
    return p;
}

// Besides the scales this resets the session's compute context and its scheduler, so it has to run
// before a graph is built in them, not between building and computing one. Calling it again with
// the same delay returns at once and touches neither.
orvel_status compute_ada_scales(Session& s, const Model& m, int32_t delay) {
    if (s.ada_scales != nullptr && s.ada_delay == delay) return ORVEL_STATUS_OK;
    const HParams& hp = m.hparams;
    const Weights& w = m.weights;
    const int64_t h = hp.dec_hidden, L = hp.dec_n_layers;
    // Whatever follows fails or succeeds, the old scales are gone.
    s.free_ada();
    const std::vector<float> t = time_embedding(delay, load_common::read_backend_f32(w.time_inv_freq), hp.dec_hidden);

    // The context holds tensor metadata only (no_alloc is true); the data lives in ada_buf on the
    // primary backend. It is separate from the compute context so that the scales survive later
    // resets of that one.
    ggml_init_params ip{4 * ggml_tensor_overhead(), nullptr, true};
    s.ada_ctx = ggml_init(ip);
    if (s.ada_ctx == nullptr) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "voxtral_realtime: ada-scale context allocation failed — out of memory.");
        return ORVEL_STATUS_OUT_OF_MEMORY;
    }
    // One row of `h` values per layer, the layout block_view relies on when it picks row il.
    ggml_tensor* scales = ggml_new_tensor_2d(s.ada_ctx, GGML_TYPE_F32, h, L);
    ggml_set_name(scales, "ada.scale_all");
    s.ada_buf = ggml_backend_alloc_ctx_tensors(s.ada_ctx, m.backends.primary);
    if (s.ada_buf == nullptr) {
        s.free_ada();
        return ORVEL_STATUS_GGUF_LOAD_ERROR;
    }

    if (reset_compute_ctx(s, 16) != ORVEL_STATUS_OK) {
        s.free_ada();
        log_msg(ORVEL_LOG_LEVEL_ERROR, "voxtral_realtime: ada-scale compute context allocation failed — out of memory.");
        return ORVEL_STATUS_OUT_OF_MEMORY;
    }
    ggml_context* ctx = s.compute_ctx;
    ggml_tensor* t_in = input(ggml_new_tensor_1d(ctx, GGML_TYPE_F32, h), "ada.t");
    ggml_tensor* all = nullptr;
    for (int64_t il = 0; il < L; ++il) {
        const DecBlock& b = w.dec_blocks[static_cast<size_t>(il)];
        // Each layer has its own two matrices: the embedding goes through ada1, the exact (erf)
        // GELU and ada2, and comes out with `h` values.
        ggml_tensor* y = graph::mul_mat_acc32(ctx, b.ada1, t_in);
        y = graph::mul_mat_acc32(ctx, b.ada2, ggml_gelu_erf(ctx, y));
        // The second dimension of 1 lets ggml_concat stack the layers along dimension 1: after
        // three layers `all` is [h, 3], with layer il in row il.
        y = ggml_reshape_2d(ctx, y, h, 1);
        all = all == nullptr ? y : ggml_concat(ctx, all, y, 1);
    }
    // Flagged as an output so that the allocator does not reuse its memory before the values are
    // read back below.
    ggml_set_output(all);
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, kStepNodes, false);
    if (gf == nullptr) {
        s.free_ada();
        log_msg(ORVEL_LOG_LEVEL_ERROR, "voxtral_realtime: ada-scale compute context allocation failed — out of memory.");
        return ORVEL_STATUS_OUT_OF_MEMORY;
    }
    ggml_build_forward_expand(gf, all);

    // `sched` stays null if the backends cannot be set up, so the one test below covers that
    // failure and a missing scheduler alike.
    ggml_backend_sched_t sched = nullptr;
    if (s.sched_backends.ensure(m.backends, "voxtral_realtime") == ORVEL_STATUS_OK)
        sched = s.sched_backends.sched(kPrefillNodes);
    if (sched == nullptr) {
        s.free_ada();
        return ORVEL_STATUS_GGUF_LOAD_ERROR;
    }
    // Clears the allocation of whatever graph the scheduler served before; a new one can then be
    // allocated.
    ggml_backend_sched_reset(sched);
    if (!ggml_backend_sched_alloc_graph(sched, gf)) {
        s.free_ada();
        log_msg(ORVEL_LOG_LEVEL_ERROR, "voxtral_realtime: ada-scale graph allocation failed — out of memory.");
        return ORVEL_STATUS_OUT_OF_MEMORY;
    }
    // This must follow the allocation, as t_in has no memory before it. `t` was made with
    // dec_hidden values, which matches the byte count copied here.
    ggml_backend_tensor_set(t_in, t.data(), 0, ggml_nbytes(t_in));
    configure_sched_n_threads(sched, s.n_threads);
    if (ggml_backend_sched_graph_compute(sched, gf) != GGML_STATUS_SUCCESS) {
        s.free_ada();
        return ORVEL_STATUS_GGUF_LOAD_ERROR;
    }
    std::vector<float> out(static_cast<size_t>(h * L));
    ggml_backend_tensor_get(all, out.data(), 0, out.size() * sizeof(float));
    for (int64_t il = 0; il < L; ++il) {
        const std::vector<float> norm = load_common::read_backend_f32(w.dec_blocks[static_cast<size_t>(il)].norm_ffn);
        float* row = out.data() + il * h;
        // The block multiplies its normalized input by this weight, so folding the factor (1 + y)
        // into it saves a separate multiplication in every graph. With y = 0.25 and a norm weight
        // of 2.0 the stored value is 2.5; y = 0 leaves the weight as it was.
        for (int64_t i = 0; i < h; ++i) row[i] = (row[i] + 1.0f) * norm[static_cast<size_t>(i)];
    }
    ggml_backend_tensor_set(scales, out.data(), 0, out.size() * sizeof(float));
    // Pointer and delay are set only once the data is in place, so the early return at the top can
    // match nothing but finished scales.
    s.ada_scales = scales;
    s.ada_delay = delay;
    return ORVEL_STATUS_OK;
}

// Runs T prompt positions in one pass and writes cache rows for them. With logits_all the head
// covers every position and logits is [V, T]; otherwise it covers just the last one and logits is
// [V].
PrefillGraph build_prefill_graph(ggml_context* ctx, const Weights& w, const HParams& hp,
                                 const causal_lm::KvCache& cache, ggml_tensor* ada, int32_t T, bool flash,
                                 bool logits_all) {
    PrefillGraph g;
    g.T = T;
    if (ctx == nullptr || T < 1 || !cache_holds(cache, T)) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "voxtral_realtime prefill: invalid arg (T=%d)", T);
        return g;
    }
    const int64_t H = hp.dec_hidden;
    g.input_ids = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, T), "dec.input_ids");
    g.audio_in = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, H, T), "dec.audio_in");
    g.positions = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, T), "dec.positions");
    g.attn_mask = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, T, T), "dec.attn_mask");
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, kPrefillNodes, false);
    if (gf == nullptr) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "voxtral_realtime prefill: graph alloc failed");
        return g;
    }
    g.tok_emb = named(ggml_get_rows(ctx, w.token_embd, g.input_ids), "dec.token_emb");
    ggml_tensor* x = g.audio_injected = named(ggml_add(ctx, g.tok_emb, g.audio_in), "dec.audio_injected");

    const causal_lm::BlockParams params = block_params(hp);
    // Picks the layers exposed for dumps: 26 layers give 0, 13 and 25. With two layers the middle
    // one is also the last, and with one layer block_first and block_mid are the same tensor;
    // block_last stays null in both cases.
    const int32_t L = hp.dec_n_layers, mid = L / 2;
    char name[64];
    for (int32_t il = 0; il < L; ++il) {
        causal_lm::BlockOpts opts;
        opts.flash = flash;
        x = causal_lm::block_prefill(ctx, gf, x, block_view(ctx, w.dec_blocks[static_cast<size_t>(il)], ada, il),
                                     params, cache, il, T, g.attn_mask, g.positions, opts);
        // The struct goes back with its inputs set but `graph` null, which is what callers must
        // test.
        if (x == nullptr) return g;
        if (il == 0 || il == mid || il == L - 1) {
            std::snprintf(name, sizeof name, "dec.block.%d.out", il);
            named(x, name);
        }
        if (il == 0) g.block_first = x;
        if (il == mid) g.block_mid = x;
        if (il == L - 1 && il != mid) g.block_last = x;
    }
    g.out_before_head = named(final_norm(ctx, w, hp, x), "dec.out_before_head");
    if (logits_all) {
        g.logits = g.logits_all = named(head(ctx, w, g.out_before_head), "dec.logits_all");
    } else {
        // Cuts out row T - 1 before the head, so the multiplication by the vocabulary matrix runs
        // for one row and not for T. For T = 5 the view starts four rows in.
        ggml_tensor* last = ggml_view_2d(ctx, g.out_before_head, H, 1, g.out_before_head->nb[1],
                                         static_cast<size_t>(T - 1) * g.out_before_head->nb[1]);
        g.logits = named(ggml_reshape_1d(ctx, head(ctx, w, ggml_cont(ctx, last)), hp.vocab_size), "dec.logits_raw");
    }
    ggml_set_output(g.logits);
    // block_last can be null here, so the loop that adds these tensors to the graph skips null
    // entries.
    ggml_tensor* taps[] = {g.tok_emb, g.audio_injected, g.block_first, g.block_mid, g.block_last, g.out_before_head};
    for (ggml_tensor* t : taps) debug::mark_tensor_for_dump(t);
    ggml_build_forward_expand(gf, g.logits);
    for (ggml_tensor* t : taps)
        if (t != nullptr) ggml_build_forward_expand(gf, t);
    g.graph = gf;
    return g;
}

// Position, cache row and mask are inputs, so the graph's shape depends on n_kv and not on how far
// decoding has come. One built graph can therefore serve successive tokens while their cache rows
// lie below n_kv.
StepGraph build_step_graph(ggml_context* ctx, const Weights& w, const HParams& hp, const causal_lm::KvCache& cache,
                           ggml_tensor* ada, int32_t n_kv, bool flash) {
    StepGraph g;
    g.n_kv = n_kv;
    if (ctx == nullptr || n_kv < 1 || !cache_holds(cache, n_kv)) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "voxtral_realtime step: invalid arg (max_n_kv=%d)", n_kv);
        return g;
    }
    g.input_id = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1), "step.input_id");
    g.audio_in = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.dec_hidden, 1), "step.audio_in");
    g.position = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1), "step.position");
    // The cache row is given apart from `position`; the first says where the new key and value are
    // stored, the second feeds the rotary embedding.
    g.kv_idx = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I64, 1), "step.kv_idx");
    g.mask = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, n_kv, 1), "step.mask");
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, kStepNodes, false);
    if (gf == nullptr) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "voxtral_realtime step: graph alloc failed");
        return g;
    }
    ggml_tensor* x = step_layers(ctx, gf, w, hp, cache, ada, embed(ctx, w, g.input_id, g.audio_in), 1, n_kv, g.mask,
                                 g.position, g.kv_idx, flash);
    if (x == nullptr) return g;
    g.logits = named(ggml_reshape_1d(ctx, head(ctx, w, final_norm(ctx, w, hp, x)), hp.vocab_size), "step.logits");
    // Taking the maximum inside the graph lets a greedy caller read back one I32 rather than V
    // floats: logits {0.1, 2.0, 0.7} give 1. The logits remain an output for callers that need the
    // scores.
    g.argmax = named(ggml_argmax(ctx, ggml_reshape_2d(ctx, g.logits, hp.vocab_size, 1)), "step.argmax");
    ggml_set_output(g.logits);
    ggml_set_output(g.argmax);
    ggml_build_forward_expand(gf, g.argmax);
    ggml_build_forward_expand(gf, g.logits);
    g.graph = gf;
    return g;
}

// Like the step graph, but for T_verify tokens at once. Column i of the logits and entry i of
// argmax predict the token after input i, so a caller can compare them with the drafted token i +
// 1.
VerifyGraph build_verify_graph(ggml_context* ctx, const Weights& w, const HParams& hp,
                               const causal_lm::KvCache& cache, ggml_tensor* ada, int32_t T_verify, int32_t n_kv,
                               bool flash) {
    VerifyGraph g;
    g.T_verify = T_verify;
    g.n_kv = n_kv;
    if (ctx == nullptr || T_verify < 1 || n_kv < 1 || !cache_holds(cache, n_kv)) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "voxtral_realtime verify: invalid arg (T_verify=%d max_n_kv=%d)", T_verify,
                n_kv);
        return g;
    }
    const int64_t T = T_verify;
    g.input_ids = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, T), "verify.input_ids");
    g.audio_in = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.dec_hidden, T), "verify.audio");
    g.positions = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, T), "verify.positions");
    g.kv_idx = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I64, T), "verify.kv_idx");
    // One mask row per token. All T_verify tokens enter the cache in the same pass, so the
    // caller's mask is what keeps a token from attending to the drafted ones after it.
    g.mask = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, n_kv, T), "verify.mask");
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, kStepNodes, false);
    if (gf == nullptr) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "voxtral_realtime verify: graph alloc failed");
        return g;
    }
    ggml_tensor* x = step_layers(ctx, gf, w, hp, cache, ada, embed(ctx, w, g.input_ids, g.audio_in), T_verify, n_kv,
                                 g.mask, g.positions, g.kv_idx, flash);
    if (x == nullptr) return g;
    g.logits = named(head(ctx, w, final_norm(ctx, w, hp, x)), "verify.logits");
    g.argmax = named(ggml_argmax(ctx, g.logits), "verify.argmax");
    ggml_set_output(g.logits);
    ggml_set_output(g.argmax);
    ggml_build_forward_expand(gf, g.argmax);
    ggml_build_forward_expand(gf, g.logits);
    g.graph = gf;
    return g;
}

// Prefills n_batch prompts padded to a common T_prompt. Only flash attention is supported: a false
// `flash` is refused, and the blocks are then called with a literal true. The cache must have been
// made for exactly this batch size.
PrefillGraphBatched build_prefill_graph_batched(ggml_context* ctx, const Weights& w, const HParams& hp,
                                                const causal_lm::KvCache& cache, ggml_tensor* ada, int32_t T_prompt,
                                                int32_t n_batch, bool flash) {
    PrefillGraphBatched g;
    g.T_prompt = T_prompt;
    g.n_batch = n_batch;
    if (ctx == nullptr || !flash || T_prompt < 1 || n_batch < 1 || !cache_holds(cache, T_prompt) ||
        cache.n_batch != n_batch) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "voxtral_realtime prefill(batched): invalid arg (T_prompt=%d, n_batch=%d)",
                T_prompt, n_batch);
        return g;
    }
    const int64_t H = hp.dec_hidden, T = T_prompt, B = n_batch;
    g.input_ids = input(ggml_new_tensor_2d(ctx, GGML_TYPE_I32, T, B), "dec.batched.input_ids");
    g.audio_dense = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, H, T * B), "dec.batched.audio_dense");
    g.positions = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, T), "dec.batched.positions");
    g.mask = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, T, T), "dec.batched.mask");
    g.kv_idx = input(ggml_new_tensor_2d(ctx, GGML_TYPE_I64, T, B), "dec.batched.kv_idx");
    // The row holding each prompt's final token, filled in by the caller: prompts of 4 and 3
    // tokens padded at the end to T = 4 need {3, 2}.
    g.last_idx = input(ggml_new_tensor_2d(ctx, GGML_TYPE_I32, 1, B), "dec.batched.last_idx");
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, kPrefillNodes, false);
    if (gf == nullptr) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "voxtral_realtime prefill(batched): graph alloc failed");
        return g;
    }
    // ggml_get_rows pairs a 2-D id tensor's rows with the table's third
    // dimension, so the ids go in as one run of T * B.
    ggml_tensor* x = embed(ctx, w, ggml_reshape_1d(ctx, g.input_ids, T * B), g.audio_dense);
    // Splits the flat run back into sequences: position t of sequence b was row b * T + t, so with
    // T = 4 row 6 is position 2 of sequence 1. The caller must lay out audio_dense in the same
    // order.
    x = ggml_reshape_3d(ctx, x, H, T, B);
    const causal_lm::BlockParams params = block_params(hp);
    for (int32_t il = 0; il < hp.dec_n_layers; ++il) {
        x = causal_lm::block_prefill_batched(ctx, gf, x,
                                             block_view(ctx, w.dec_blocks[static_cast<size_t>(il)], ada, il), params,
                                             cache, il, T_prompt, n_batch, g.mask, g.positions, g.kv_idx, true);
        if (x == nullptr) return g;
    }
    // Here the pairing of ids with the third dimension is wanted: each sequence's index picks from
    // its own slice, giving [H, 1, B], which is flattened to one row per sequence. The norm and
    // the head then run on B rows, not T * B.
    ggml_tensor* last = ggml_reshape_2d(ctx, ggml_get_rows(ctx, x, g.last_idx), H, B);
    g.logits = named(head(ctx, w, final_norm(ctx, w, hp, last)), "dec.batched.logits");
    g.argmax = named(ggml_argmax(ctx, g.logits), "dec.batched.argmax");
    ggml_set_output(g.logits);
    ggml_set_output(g.argmax);
    ggml_build_forward_expand(gf, g.argmax);
    ggml_build_forward_expand(gf, g.logits);
    g.graph = gf;
    return g;
}

// Advances n_batch sequences by one token each, under the same flash and batch-size conditions as
// the batched prefill. Position and cache row are given per sequence, so sequences of different
// lengths can step together.
StepGraphBatched build_step_graph_batched(ggml_context* ctx, const Weights& w, const HParams& hp,
                                          const causal_lm::KvCache& cache, ggml_tensor* ada, int32_t n_kv,
                                          int32_t n_batch, bool flash) {
    StepGraphBatched g;
    g.n_kv = n_kv;
    g.n_batch = n_batch;
    if (ctx == nullptr || !flash || n_kv < 1 || n_batch < 1 || !cache_holds(cache, n_kv) ||
        cache.n_batch != n_batch) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "voxtral_realtime step(batched): invalid arg (max_n_kv=%d, n_batch=%d)", n_kv,
                n_batch);
        return g;
    }
    const int64_t B = n_batch;
    g.input_ids = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, B), "step.batched.input_ids");
    g.audio_in = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.dec_hidden, B), "step.batched.audio_in");
    g.position = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, B), "step.batched.position");
    g.kv_idx = input(ggml_new_tensor_2d(ctx, GGML_TYPE_I64, 1, B), "step.batched.kv_idx");
    // Each sequence has its own mask over the n_kv cache rows, in the fourth dimension; the two
    // dimensions of size 1 between stand for the single query token and the heads, which share it.
    g.mask = input(ggml_new_tensor_4d(ctx, GGML_TYPE_F16, n_kv, 1, 1, B), "step.batched.mask");
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, kStepNodes, false);
    if (gf == nullptr) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "voxtral_realtime step(batched): graph alloc failed");
        return g;
    }
    ggml_tensor* x = embed(ctx, w, g.input_ids, g.audio_in);
    const causal_lm::BlockParams params = block_params(hp);
    for (int32_t il = 0; il < hp.dec_n_layers; ++il) {
        x = causal_lm::block_step_batched(ctx, gf, x, block_view(ctx, w.dec_blocks[static_cast<size_t>(il)], ada, il),
                                          params, cache, il, n_kv, n_batch, g.mask, g.position, g.kv_idx, true);
        if (x == nullptr) return g;
    }
    // Column b of the logits and entry b of argmax belong to sequence b, in the order of
    // input_ids.
    g.logits = named(head(ctx, w, final_norm(ctx, w, hp, x)), "step.batched.logits");
    g.argmax = named(ggml_argmax(ctx, g.logits), "step.batched.argmax");
    ggml_set_output(g.logits);
    ggml_set_output(g.argmax);
    ggml_build_forward_expand(gf, g.argmax);
    ggml_build_forward_expand(gf, g.logits);
    g.graph = gf;
    return g;
}

} // namespace orvel::voxtral_realtime
