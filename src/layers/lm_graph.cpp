/*
 * Builds ggml graphs that run a decoder described by an Lm against a key/value cache: embed
 * tokens, pass the rows through the blocks in order, then apply the final norm and the head. The
 * single-prompt helpers are pieces a caller assembles itself, while the step and batched builders
 * make a whole graph and return its input and output tensors. Nothing is computed here; the caller
 * fills the inputs and runs the graph. The builders set the graph handle last, so a null graph
 * marks a failed build even when other handles are filled.
 */
#include "layers/lm_graph.h"

#include <algorithm>
#include <cstdio>

#include "core/debug.h"
#include "core/log.h"
#include "layers/graph.h"
#include "layers/host_matvec.h"

namespace orvel::lm_graph {

using graph::named;

namespace {

// Also the per-layer estimate step_group uses to decide whether several groups fit, so a block
// that grows past it affects both.
constexpr size_t kNodesPerLayer = 64;
constexpr size_t kNodesFixed = 256;

} // namespace

// With fixed at 8192, 124 layers give 64 * 124 + 256 = 8192 and change nothing, while 125 layers
// raise the budget to 8256. A negative layer count is taken as 0.
size_t node_budget(size_t fixed, int32_t n_layers) {
    return std::max(fixed, kNodesPerLayer * static_cast<size_t>(std::max(n_layers, 0)) + kNodesFixed);
}

ggml_tensor* input(ggml_tensor* t, const char* name) {
    if (name != nullptr) ggml_set_name(t, name);
    ggml_set_input(t);
    return t;
}

bool cache_ready(const causal_lm::KvCache& c) { return c.k != nullptr && c.v != nullptr; }

// At s = 1 no node is added, so naming the result would rename x itself.
ggml_tensor* scaled(ggml_context* ctx, ggml_tensor* x, float s) { return s == 1.0f ? x : ggml_scale(ctx, x, s); }

ggml_tensor* final_norm(ggml_context* ctx, const Lm& lm, ggml_tensor* rows) {
    return ggml_mul(ctx, ggml_rms_norm(ctx, rows, lm.rms_eps), lm.output_norm);
}

ggml_tensor* head(ggml_context* ctx, const Lm& lm, ggml_tensor* normed) {
    return scaled(ctx, causal_lm::project(ctx, lm.head, normed, lm.params.host_products), lm.logits_scale);
}

ggml_tensor* logits(ggml_context* ctx, const Lm& lm, ggml_tensor* rows) {
    return head(ctx, lm, final_norm(ctx, lm, rows));
}

ggml_tensor* splice_audio(ggml_context* ctx, ggml_tensor* emb, ggml_tensor* audio, int32_t prefix, int32_t n_audio,
                          int32_t suffix) {
    // With prefix 3, n_audio 5 and suffix 2, the result is rows 0 to 2 of emb, the audio, then
    // rows 8 and 9 of emb. n_audio only sets where the suffix starts, so it has to match audio's
    // own row count. Empty sides are skipped, adding no zero-row views.
    const int64_t H = emb->ne[0];
    ggml_tensor* x = audio;
    if (prefix > 0) x = ggml_concat(ctx, ggml_cont(ctx, ggml_view_2d(ctx, emb, H, prefix, emb->nb[1], 0)), x, 1);
    if (suffix > 0) {
        const size_t off = static_cast<size_t>(prefix + n_audio) * emb->nb[1];
        x = ggml_concat(ctx, x, ggml_cont(ctx, ggml_view_2d(ctx, emb, H, suffix, emb->nb[1], off)), 1);
    }
    if (x == audio) x = ggml_cont(ctx, x);
    return x;
}

ggml_tensor* prompt_blocks(ggml_context* ctx, ggml_cgraph* gf, const Lm& lm, const causal_lm::KvCache& cache,
                           ggml_tensor* x, int32_t T, ggml_tensor* mask, ggml_tensor* positions,
                           const causal_lm::BlockOpts& opts, std::vector<ggml_tensor*>* block_out) {
    const int32_t L = static_cast<int32_t>(lm.blocks.size());
    for (int32_t il = 0; il < L; ++il) {
        causal_lm::BlockOpts o = opts;
        // Earlier blocks must hand on all T rows, since the next block attends over them; only the
        // last block may drop the rest.
        o.last_row_only = opts.last_row_only && il == L - 1;
        x = causal_lm::block_prefill(ctx, gf, x, lm.blocks[static_cast<size_t>(il)], lm.params, cache, il, T, mask,
                                     positions, o);
        // Blocks built before the failure stay in *block_out.
        if (x == nullptr) {
            log_msg(ORVEL_LOG_LEVEL_ERROR, "%s decoder: block %d failed", lm.tag, il);
            return nullptr;
        }
        char name[GGML_MAX_NAME];
        std::snprintf(name, sizeof name, "dec.block.%d.out", il);
        ggml_set_name(x, name);
        if (block_out != nullptr) block_out->push_back(x);
    }
    return x;
}

ggml_tensor* last_row_logits(ggml_context* ctx, const Lm& lm, ggml_tensor* rows, const char* logits_name,
                             ggml_tensor** normed) {
    // The norm covers every row because *normed exposes them all, but the head runs on the last
    // row only, sparing a vocabulary-wide product for each of the others.
    ggml_tensor* n = graph::named(final_norm(ctx, lm, rows), "dec.out_before_head");
    if (normed != nullptr) *normed = n;
    ggml_tensor* row = n;
    // The rows may already be down to one, as after last_row_only, and then no view is needed.
    if (n->ne[1] > 1) row = ggml_cont(ctx, ggml_view_2d(ctx, n, n->ne[0], 1, n->nb[1], (n->ne[1] - 1) * n->nb[1]));
    ggml_tensor* logits = graph::named(ggml_reshape_1d(ctx, head(ctx, lm, row), lm.vocab), logits_name);
    ggml_set_output(logits);
    return logits;
}

void expand_with_taps(ggml_cgraph* gf, ggml_tensor* out, std::initializer_list<ggml_tensor*> taps) {
    for (ggml_tensor* t : taps) debug::mark_tensor_for_dump(t);
    ggml_build_forward_expand(gf, out);
    // Taps that `out` depends on are in the graph by now, and expanding them again adds nothing;
    // this picks up the side branches.
    for (ggml_tensor* t : taps)
        if (t != nullptr && t != out) ggml_build_forward_expand(gf, t);
}

// The token, its position, the cache row and the mask are all inputs, so one built graph can serve
// successive steps as long as their rows fit in max_n_kv.
StepGraph build_step(ggml_context* ctx, const Lm& lm, const causal_lm::KvCache& cache, int32_t max_n_kv, bool flash) {
    StepGraph g;
    g.max_n_kv = max_n_kv;
    if (ctx == nullptr || max_n_kv < 1) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "%s step: invalid arg (max_n_kv=%d)", lm.tag, max_n_kv);
        return g;
    }
    if (!cache_ready(cache)) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "%s step: kv_cache not initialized", lm.tag);
        return g;
    }
    // The step works over the cache's first max_n_kv rows, which have to exist.
    if (max_n_kv > cache.n_ctx) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "%s step: max_n_kv=%d exceeds kv_cache.n_ctx=%d", lm.tag, max_n_kv,
                cache.n_ctx);
        return g;
    }
    g.input_id = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1), "step.input_id");
    g.position = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1), "step.position");
    g.kv_idx = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I64, 1), "step.kv_idx");
    g.mask = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, max_n_kv, 1), "step.mask");
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, lm.step_nodes, false);
    if (gf == nullptr) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "%s step: ggml_new_graph_custom failed", lm.tag);
        return g;
    }
    ggml_tensor* x = scaled(ctx, graph::to_f32(ctx, ggml_get_rows(ctx, lm.token_embd, g.input_id)), lm.embed_scale);
    const int32_t L = static_cast<int32_t>(lm.blocks.size());
    for (int32_t il = 0; il < L; ++il) {
        x = causal_lm::block_step(ctx, gf, x, lm.blocks[static_cast<size_t>(il)], lm.params, cache, il, max_n_kv,
                                  g.mask, g.position, g.kv_idx, flash);
        if (x == nullptr) {
            log_msg(ORVEL_LOG_LEVEL_ERROR, "%s step: block %d build failed", lm.tag, il);
            return g;
        }
    }
    g.logits = named(ggml_reshape_1d(ctx, logits(ctx, lm, x), lm.vocab), "step.logits");
    g.argmax = named(ggml_argmax(ctx, ggml_reshape_2d(ctx, g.logits, lm.vocab, 1)), "step.argmax");
    // Marking a tensor as output keeps ggml's allocator from reusing its memory, so both results
    // can be read after the run.
    ggml_set_output(g.argmax);
    ggml_set_output(g.logits);
    if (lm.dump_step_logits) debug::mark_tensor_for_dump(g.logits);
    ggml_build_forward_expand(gf, g.argmax);
    ggml_build_forward_expand(gf, g.logits);
    g.graph = gf;
    return g;
}

PrefillGraphBatched build_prefill_batched(ggml_context* ctx, const Lm& lm, const causal_lm::KvCache& cache,
                                          int32_t T_prompt_max, int32_t T_enc_max, int32_t n_batch) {
    PrefillGraphBatched g;
    g.T_prompt_max = T_prompt_max;
    g.T_enc_max = T_enc_max;
    g.n_batch = n_batch;
    const int64_t H = lm.hidden, T = T_prompt_max, B = n_batch;
    g.input_ids = input(ggml_new_tensor_2d(ctx, GGML_TYPE_I32, T, B), "prefill.input_ids");
    g.audio_dense = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, H, T * B), "prefill.audio_dense");
    g.keep_mask = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 1, T * B), "prefill.keep_mask");
    g.positions = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, T), "prefill.positions");
    // The mask and positions have no batch dimension; prompts of different lengths are told apart
    // through kv_idx and last_idx.
    g.mask = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, T, T), "prefill.mask");
    g.kv_idx = input(ggml_new_tensor_2d(ctx, GGML_TYPE_I64, T, B), "prefill.kv_idx");
    g.last_idx = input(ggml_new_tensor_2d(ctx, GGML_TYPE_I32, 1, B), "prefill.last_idx");
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, lm.prefill_nodes, false);
    if (gf == nullptr) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "%s prefill(batched): ggml_new_graph_custom failed", lm.tag);
        return g;
    }
    // ggml_get_rows pairs a 2-D id tensor's rows with the table's third
    // dimension, so the ids go in as one run of T * B.
    ggml_tensor* emb = graph::to_f32(ctx, ggml_get_rows(ctx, lm.token_embd, ggml_reshape_1d(ctx, g.input_ids, T * B)));
    // Merges text and audio without per-prompt splicing: a row with keep_mask 1 and zeros in
    // audio_dense stays the token's embedding, and a row with keep_mask 0 becomes its audio row.
    // The caller must therefore zero audio_dense wherever text is kept, or the two add up.
    ggml_tensor* x = ggml_add(ctx, ggml_mul(ctx, emb, g.keep_mask), g.audio_dense);
    // The scale comes after the merge, so it applies to audio rows as well.
    x = scaled(ctx, ggml_reshape_3d(ctx, x, H, T, B), lm.embed_scale);
    const int32_t L = static_cast<int32_t>(lm.blocks.size());
    for (int32_t il = 0; il < L; ++il) {
        x = causal_lm::block_prefill_batched(ctx, gf, x, lm.blocks[static_cast<size_t>(il)], lm.params, cache, il,
                                             T_prompt_max, n_batch, g.mask, g.positions, g.kv_idx, true);
        if (x == nullptr) {
            log_msg(ORVEL_LOG_LEVEL_ERROR, "%s prefill(batched): block %d failed", lm.tag, il);
            return g;
        }
    }
    // The lookup pairs each column of last_idx with one prompt of x, so an index counts within its
    // own prompt: lengths 5 and 8 need 4 and 7, not an offset into the T * B run.
    ggml_tensor* last = ggml_reshape_2d(ctx, ggml_get_rows(ctx, x, g.last_idx), H, B);
    g.logits = named(logits(ctx, lm, last), "prefill.logits");
    g.argmax = named(ggml_argmax(ctx, g.logits), "prefill.argmax");
    ggml_set_output(g.argmax);
    // Unless kept, the logits' memory may be reused once the argmax is taken, so only the argmax
    // can be relied on after the run.
    if (lm.keep_batched_logits) ggml_set_output(g.logits);
    ggml_build_forward_expand(gf, g.argmax);
    ggml_build_forward_expand(gf, g.logits);
    g.graph = gf;
    return g;
}

namespace {

// The sequences a batched step runs through the blocks together. The step
// product takes up to host_matvec::kStepCols columns, reading each weight row
// once for all of them and giving every column the bits it has alone; past
// that, ggml's product takes the columns one by one (rereading the weights
// for each) and rounds F16 products' activations, so a sequence's tokens
// would depend on its batch. Groups of kStepCols need a block's nodes per
// group: while the family's node budget holds them, else one group as before.
int64_t step_group(const Lm& lm, int64_t B) {
    const int64_t G = host_matvec::kStepCols;
    if (B <= G) return B;
    // Rounded up, so a last partial group counts whole. With 32 layers a group is put at 64 * 32 +
    // 64 = 2112 nodes: in a budget of 8192, three groups need 6592 and fit, while four need 8704
    // and fall back to a single group of B.
    const int64_t groups = (B + G - 1) / G;
    const int64_t per_group = static_cast<int64_t>(kNodesPerLayer) * static_cast<int64_t>(lm.blocks.size()) + 64;
    return groups * per_group + static_cast<int64_t>(kNodesFixed) <= static_cast<int64_t>(lm.step_nodes) ? G : B;
}

// The cache as a group of b sequences from sequence s0 on sees it: layer il
// of the whole cache keeps its B sequences at row (il * B + s0) * n_ctx on,
// and the view starts il * b * n_ctx rows before that, where a cache of b
// sequences would keep that layer, so the block's own slot arithmetic lands
// on the group's rows.
causal_lm::KvCache group_cache(ggml_context* ctx, const causal_lm::KvCache& c, int32_t il, int64_t B, int64_t s0,
                               int64_t b, int64_t row_elems) {
    if (b == B) return c;
    causal_lm::KvCache g = c;
    const int64_t n_ctx = c.n_ctx;
    // This is (il * B + s0) - il * b in sequences. With B = 6, b = 2, s0 = 4 and il = 3 the view
    // starts at sequence 16; the block adds il * b = 6 and lands on 22, which is 3 * 6 + 4. The
    // length of (il + 1) * b = 8 sequences ends at 24, exactly where layer 3 ends.
    const int64_t first = (static_cast<int64_t>(il) * (B - b) + s0) * n_ctx;
    const int64_t rows = (static_cast<int64_t>(il) + 1) * b * n_ctx;
    // One byte offset serves both views, so k and v must have the same element type.
    const size_t off = static_cast<size_t>(first * row_elems) * ggml_element_size(c.k);
    g.k = ggml_view_1d(ctx, c.k, rows * row_elems, off);
    g.v = ggml_view_1d(ctx, c.v, rows * row_elems, off);
    g.n_batch = static_cast<int32_t>(b);
    return g;
}

} // namespace

StepGraphBatched build_step_batched(ggml_context* ctx, const Lm& lm, const causal_lm::KvCache& cache, int32_t max_n_kv,
                                    int32_t n_batch) {
    StepGraphBatched g;
    g.max_n_kv = max_n_kv;
    g.n_batch = n_batch;
    const int64_t B = n_batch, H = lm.hidden;
    g.input_ids = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, B), "step.input_ids");
    g.positions = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, B), "step.position");
    g.kv_idx = input(ggml_new_tensor_2d(ctx, GGML_TYPE_I64, 1, B), "step.kv_idx");
    g.mask = input(ggml_new_tensor_4d(ctx, GGML_TYPE_F16, max_n_kv, 1, 1, B), "step.mask");
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, lm.step_nodes, false);
    if (gf == nullptr) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "%s step(batched): ggml_new_graph_custom failed", lm.tag);
        return g;
    }
    ggml_tensor* emb = scaled(ctx, graph::to_f32(ctx, ggml_get_rows(ctx, lm.token_embd, g.input_ids)), lm.embed_scale);
    const int64_t G = step_group(lm, B);
    const int64_t row_elems = static_cast<int64_t>(lm.params.n_head_kv) * lm.params.head_dim;
    const int32_t L = static_cast<int32_t>(lm.blocks.size());
    ggml_tensor* all = nullptr; // [V, B]
    // Groups are consecutive runs of sequences, the last one possibly shorter: B = 10 with G = 4
    // gives 4, 4 and 2. When one group holds everything, the inputs are used directly and no views
    // are added.
    for (int64_t s0 = 0; s0 < B; s0 += G) {
        const int64_t b = std::min(G, B - s0);
        const bool whole = b == B;
        ggml_tensor* x = whole ? emb : ggml_view_2d(ctx, emb, H, b, emb->nb[1], static_cast<size_t>(s0) * emb->nb[1]);
        ggml_tensor* pos = whole ? g.positions : ggml_view_1d(ctx, g.positions, b, static_cast<size_t>(s0) * sizeof(int32_t));
        ggml_tensor* rows =
            whole ? g.kv_idx : ggml_view_2d(ctx, g.kv_idx, 1, b, g.kv_idx->nb[1], static_cast<size_t>(s0) * g.kv_idx->nb[1]);
        ggml_tensor* mask = whole ? g.mask
                                  : ggml_view_4d(ctx, g.mask, max_n_kv, 1, 1, b, g.mask->nb[1], g.mask->nb[2],
                                                 g.mask->nb[3], static_cast<size_t>(s0) * g.mask->nb[3]);
        for (int32_t il = 0; il < L; ++il) {
            // The shifted view is right for this layer only, so each layer needs its own.
            const causal_lm::KvCache part = group_cache(ctx, cache, il, B, s0, b, row_elems);
            x = causal_lm::block_step_batched(ctx, gf, x, lm.blocks[static_cast<size_t>(il)], lm.params, part, il,
                                              max_n_kv, static_cast<int32_t>(b), mask, pos, rows, true);
            if (x == nullptr) {
                log_msg(ORVEL_LOG_LEVEL_ERROR, "%s step(batched): block %d build failed", lm.tag, il);
                return g;
            }
        }
        // Each group gets its own norm and head, and joining along the second dimension in loop
        // order keeps column i for sequence i.
        ggml_tensor* part_logits = logits(ctx, lm, x);
        all = all == nullptr ? part_logits : ggml_concat(ctx, all, part_logits, 1);
    }
    g.logits = named(all, "step.logits");
    g.argmax = named(ggml_argmax(ctx, g.logits), "step.argmax");
    // Unlike in build_step, the logits are not marked as an output, so their memory may be reused
    // during the run.
    ggml_set_output(g.argmax);
    ggml_build_forward_expand(gf, g.argmax);
    ggml_build_forward_expand(gf, g.logits);
    g.graph = gf;
    return g;
}

} // namespace orvel::lm_graph
