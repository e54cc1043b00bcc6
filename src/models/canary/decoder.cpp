/*
 * Builds ggml compute graphs for the decoder; nothing is computed here, since a builder returns
 * named input and output tensors plus a graph for the caller to fill and run. Each graph embeds
 * tokens and positions, then passes them through the layers: self-attention, cross-attention and a
 * feed-forward stage, ending in a norm and the vocabulary projection. New self-attention keys and
 * values are written into the shared CanaryKvCache inside the graph, so the prompt graph must run
 * before step graphs that read its rows. The cross keys and values are just read here and must
 * have been stored beforehand. A null graph field in the returned record means the request was
 * refused.
 */
#include "models/canary/decoder.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "core/debug.h"
#include "core/log.h"
#include "layers/graph.h"
#include "layers/step_attention.h"
#include "layers/step_linear.h"
#include "models/canary/encoder.h"

namespace orvel::canary {

namespace {

// Query rows up to which the step kernel takes the flash path's attention.
constexpr int64_t kStepAttentionRows = 16;

constexpr size_t kDecoderNodesFloor = 8192;
constexpr size_t kBatchedNodesFloor = 16384;
constexpr size_t kNodesPerLayer = 128;

// Naming and flagging happen at creation because the graph allocator has to know the inputs before
// it lays out memory: a flagged tensor gets its place at the start, where the caller can fill it
// before compute. Unused dimensions default to 1, so one helper serves the id vectors and the 4D
// masks.
ggml_tensor* new_input(ggml_context* ctx, ggml_type type, const char* name, int64_t ne0, int64_t ne1 = 1,
                       int64_t ne2 = 1, int64_t ne3 = 1) {
    ggml_tensor* t = ggml_new_tensor_4d(ctx, type, ne0, ne1, ne2, ne3);
    if (t == nullptr) return nullptr;
    ggml_set_name(t, name);
    ggml_set_input(t);
    return t;
}

// The output flag stops the allocator from reusing the tensor's memory for later nodes, so its
// value can still be read after compute. Marking a tensor again replaces its name but keeps the
// flag.
ggml_tensor* mark(ggml_tensor* t, const char* name) {
    ggml_set_name(t, name);
    ggml_set_output(t);
    return t;
}

ggml_tensor* ln(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b) {
    return graph::layer_norm(ctx, x, w, b);
}

// Every decoder projection: a step's few columns take the few-column product,
// which adds the bias and, when given, the residual as it stores its rows.
ggml_tensor* dec_linear(ggml_context* ctx, ggml_tensor* w, ggml_tensor* b, ggml_tensor* x,
                        ggml_tensor* residual = nullptr) {
    // The argument order changes here: this wrapper takes weight, bias, input, while step_linear
    // takes weight, input, bias. Swapping them would still compile, as they are all ggml_tensor
    // pointers.
    return residual != nullptr ? step_linear::linear_residual(ctx, w, x, b, residual) : step_linear::linear(ctx, w, x, b);
}

// Token plus position embedding, then the embedding norm.
struct Embedded {
    ggml_tensor* tok = nullptr;
    ggml_tensor* pos = nullptr;
    ggml_tensor* x = nullptr;
};
// Both lookups give [D, n], so they add element by element. The parts are returned beside the sum
// because the prompt graph exposes them as outputs, while the step graphs use x alone.
Embedded embed(ggml_context* ctx, const CanaryWeights& w, ggml_tensor* tok_ids, ggml_tensor* pos_ids) {
    Embedded e;
    e.tok = ggml_get_rows(ctx, w.tok_emb, tok_ids);
    e.pos = ggml_get_rows(ctx, w.pos_emb, pos_ids);
    e.x = ln(ctx, ggml_add(ctx, e.tok, e.pos), w.emb_norm_w, w.emb_norm_b);
    return e;
}

// Turns hidden states [D, n] into raw scores [V, n]. A non-null before receives the normed states
// ahead of the projection, which the prompt graph marks as an output; the step graphs pass null.
ggml_tensor* head(ggml_context* ctx, const CanaryWeights& w, ggml_tensor* x, ggml_tensor** before) {
    ggml_tensor* h = ln(ctx, x, w.final_norm_w, w.final_norm_b);
    if (before != nullptr) *before = h;
    return dec_linear(ctx, w.head_w, w.head_b, h);
}

// The norm applies to the branch alone, and the untouched x goes in as the residual of the down
// projection. The result therefore already includes the skip connection and callers must not add x
// again. An activation name other than "relu" selects SiLU.
ggml_tensor* ffn(ggml_context* ctx, const CanaryDecBlock& b, const EncDecHParams& hp, ggml_tensor* x) {
    ggml_tensor* u = dec_linear(ctx, b.ffn_up_w, b.ffn_up_b, ln(ctx, x, b.norm3_w, b.norm3_b));
    u = hp.activation == "relu" ? ggml_relu(ctx, u) : ggml_silu(ctx, u);
    return dec_linear(ctx, b.ffn_down_w, b.ffn_down_b, u, x);
}

// q [hd, n, H] against K and V [hd, n_kv, H] (views into a cache); the
// result is [D, n].
ggml_tensor* attend(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask_f16,
                    int32_t hd, int32_t D, int64_t n, bool flash) {
    // Scaling by one over the root of the head width keeps the scores in a range where softmax
    // does not saturate; a head width of 64 gives 0.125.
    const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
    // A step's (or a short prompt's) rows over caches in CPU memory: the
    // step kernel reads the cross keys and values at memory speed.
    if (flash && n <= kStepAttentionRows)
        if (ggml_tensor* o = step_attention::attend(ctx, q, k, v, mask_f16, scale))
            return ggml_reshape_2d(ctx, o, D, n);
    // Reached when there are more rows than the step kernel is given, or when that kernel returned
    // null. F32 precision is requested so that a backend does not accumulate the scores in half
    // precision.
    if (flash) {
        ggml_tensor* o = ggml_flash_attn_ext(ctx, q, k, v, mask_f16, scale, 0.0f, 0.0f);
        ggml_prec_set_acc(o, GGML_PREC_F32);
        return ggml_reshape_2d(ctx, o, D, n); // already [hd, H, n]
    }
    // The explicit path for backends without flash attention. The softmax multiplies the scores by
    // the scale first and adds the mask afterwards, so masked entries are not scaled; a null mask,
    // as in cross-attention, leaves every key visible.
    ggml_tensor* kq = ggml_mul_mat(ctx, k, q); // [n_kv, n, H]
    ggml_prec_set_acc(kq, GGML_PREC_F32);
    kq = ggml_soft_max_ext(ctx, kq, mask_f16, scale, 0.0f);
    // mul_mat takes no transposed first operand: V^T made contiguous.
    ggml_tensor* vt = ggml_cont(ctx, ggml_permute(ctx, v, 1, 0, 2, 3)); // [n_kv, hd, H]
    ggml_tensor* o = ggml_mul_mat(ctx, vt, kq);                         // [hd, n, H]
    ggml_prec_set_acc(o, GGML_PREC_F32);
    // The permute only changes strides, and a reshape needs contiguous data, so the copy has to
    // come between them. Putting hd and H side by side lets the reshape join the heads back into
    // D.
    o = ggml_cont(ctx, ggml_permute(ctx, o, 0, 2, 1, 3)); // [hd, H, n]
    return ggml_reshape_2d(ctx, o, D, n);
}

// Splits [D, n] into H heads and swaps the row and head axes without copying. The result is a view
// with non-contiguous strides; the batched builder makes its own contiguous variant.
ggml_tensor* heads_first(ggml_context* ctx, ggml_tensor* q, int32_t hd, int32_t H, int64_t n) {
    return ggml_permute(ctx, ggml_reshape_3d(ctx, q, hd, H, n), 0, 2, 1, 3); // [hd, n, H]
}

// The builders index dec_blocks by layer number up to dec_n_layers, so a count mismatch has to be
// refused before the loop or the index would run past the vector.
bool layers_loaded(const CanaryWeights& w, const EncDecHParams& hp) {
    return !w.dec_blocks.empty() && w.dec_blocks.size() == static_cast<size_t>(hp.dec_n_layers) &&
           w.tok_emb != nullptr && w.pos_emb != nullptr && w.head_w != nullptr;
}

// The cache holds exactly the layers and width of this decoder, for B
// utterances.
bool self_cache_fits(const CanaryKvCache& kv, const EncDecHParams& hp, int32_t B) {
    // Sizes are compared for equality because byte offsets are derived from n_ctx, B and the
    // width: a larger cache with another layout would be read at the wrong rows. For example, 8
    // layers of width 1024 with one utterance and 1024 rows need exactly 8388608 elements in
    // self_k and in self_v.
    if (!kv.allocated() || kv.self_k == nullptr || kv.self_v == nullptr || kv.n_batch != B) return false;
    const int64_t want = static_cast<int64_t>(hp.dec_n_layers) * hp.dec_d_model * B * kv.n_ctx;
    return ggml_nelements(kv.self_k) == want && ggml_nelements(kv.self_v) == want &&
           kv.cross_k != nullptr &&
           ggml_nelements(kv.cross_k) == static_cast<int64_t>(hp.dec_n_layers) * hp.dec_d_model * B * kv.T_enc;
}

} // namespace

// The floor decides for ordinary depths: at 62 layers, 62 * 128 + 256 is 8192, equal to the
// single-utterance floor, and 63 layers raise it to 8320. The batched floor holds up to 126
// layers. A negative layer count is taken as zero.
size_t decoder_graph_nodes(const EncDecHParams& hp, bool batched) {
    const size_t n = hp.dec_n_layers > 0 ? static_cast<size_t>(hp.dec_n_layers) : 0;
    return std::max(batched ? kBatchedNodesFloor : kDecoderNodesFloor, n * kNodesPerLayer + 256);
}

// The index moves whenever the running maximum equals the current value, which makes later ties
// win: for 1, 3, 3 it goes 0, 1, 2 and returns 2. Starting from -INFINITY, a row made up of
// -INFINITY also yields its last index.
int32_t argmax_last(const float* v, int64_t n) {
    if (v == nullptr || n < 1) return -1;
    float best = -INFINITY;
    int32_t idx = 0;
    for (int64_t i = 0; i < n; ++i) {
        best = best > v[i] ? best : v[i];
        if (best == v[i]) idx = static_cast<int32_t>(i);
    }
    return idx;
}

// Expects x already normed and returns the projected attention without the residual, which the
// callers add. No mask is passed because one utterance has no padding frames. The layer index must
// be below the number of cached layers, since nothing is checked here.
ggml_tensor* mha_cross_cached(ggml_context* ctx, ggml_tensor* x, const CanaryKvCache& kv, ggml_tensor* q_w,
                              ggml_tensor* q_b, ggml_tensor* o_w, ggml_tensor* o_b, int32_t n_heads, int32_t d_model,
                              int32_t layer, int32_t T_enc, bool flash) {
    const int32_t H = n_heads, D = d_model, hd = D / H;
    const int64_t n = x->ne[1];
    const size_t es = ggml_element_size(kv.cross_k);
    ggml_tensor* q = heads_first(ctx, dec_linear(ctx, q_w, q_b, x), hd, H, n);
    const size_t off = static_cast<size_t>(layer) * static_cast<size_t>(T_enc) * static_cast<size_t>(D) * es;
    // Cached rows are D wide with the heads lying side by side, so stepping D elements moves one
    // frame and stepping hd elements moves one head; this gives [hd, T_enc, H] without a copy.
    // With 100 frames and width 1024, layer 2 starts at element 204800.
    ggml_tensor* k = ggml_view_3d(ctx, kv.cross_k, hd, T_enc, H, D * es, hd * es, off);
    ggml_tensor* v = ggml_view_3d(ctx, kv.cross_v, hd, T_enc, H, D * es, hd * es, off);
    return dec_linear(ctx, o_w, o_b, attend(ctx, q, k, v, nullptr, hd, D, n, flash));
}

// Writes the prompt's keys and values at rows n_past onward and attends over rows 0 to n_past +
// n_tokens - 1. The offsets are baked into the graph, so another n_past needs a new graph. With
// argmax set, one id for the last position is produced; otherwise scores for each position.
DecoderGraph build_decoder_graph_kv(ggml_context* ctx, const CanaryWeights& w, const EncDecHParams& hp,
                                    const CanaryKvCache& kv, int32_t n_tokens, int32_t n_past, int32_t T_enc,
                                    bool argmax, bool flash, const GraphStyle& style) {
    const char* tag = style.tag;
    DecoderGraph g;
    if (ctx == nullptr || n_tokens <= 0 || T_enc <= 0) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "%s decoder_kv: invalid arg (ctx=%p, n_tokens=%d, T_enc=%d)", tag,
                static_cast<void*>(ctx), n_tokens, T_enc);
        return g;
    }
    // Summed in 64 bits so that large arguments cannot wrap and slip past the limit checks below.
    // With n_past 5 and n_tokens 3, rows 5 to 7 are written and 8 are attended to.
    const int64_t n_kv = static_cast<int64_t>(n_past) + n_tokens;
    if (n_past < 0 || !layers_loaded(w, hp) || !self_cache_fits(kv, hp, 1) || n_kv > kv.n_ctx ||
        n_kv > hp.max_position || T_enc != kv.T_enc) {
        log_msg(ORVEL_LOG_LEVEL_ERROR,
                "%s decoder_kv: n_past=%d + n_tokens=%d, T_enc=%d do not fit the cache (n_ctx=%d, T_enc=%d, "
                "n_batch=%d) or the %d positions",
                tag, n_past, n_tokens, T_enc, kv.n_ctx, kv.T_enc, kv.n_batch, hp.max_position);
        return g;
    }
    const int32_t D = hp.dec_d_model, H = hp.dec_n_heads, hd = D / H, L = hp.dec_n_layers;
    const int64_t n = n_tokens;
    const size_t es = ggml_element_size(kv.self_k);

    g.token_ids = new_input(ctx, GGML_TYPE_I32, "dec.token_ids", n);
    g.pos_ids = new_input(ctx, GGML_TYPE_I32, "dec.pos_ids", n);
    ggml_tensor* mask = nullptr;
    // A single token is the newest position, so every row it reads is its own or earlier and no
    // mask is needed. For longer runs the F32 input is cast to F16, where the -1e9 entries exceed
    // the range and become -inf, which removes those keys completely.
    if (n_tokens >= 2) {
        g.causal_mask = new_input(ctx, GGML_TYPE_F32, "dec.causal_mask", n_kv, n);
        mask = ggml_cast(ctx, g.causal_mask, GGML_TYPE_F16);
    }
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, decoder_graph_nodes(hp, false), false);
    if (gf == nullptr) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "%s decoder_kv: ggml_new_graph_custom failed", tag);
        return DecoderGraph{};
    }

    Embedded e = embed(ctx, w, g.token_ids, g.pos_ids);
    g.tok_emb = mark(e.tok, "dec.token_emb");
    g.pos_emb = mark(e.pos, "dec.pos_emb");
    g.embed_norm = mark(e.x, "dec.embed_norm");
    ggml_tensor* x = e.x;

    char name[64];
    for (int32_t l = 0; l < L; ++l) {
        const CanaryDecBlock& b = w.dec_blocks[static_cast<size_t>(l)];
        // Taps the first, middle and last layer, such as 0, 4 and 7 of 8. The kMaxDumpLayers bound
        // protects the fixed arrays in DecoderGraph. A style with every_layer_out records
        // whole-block outputs instead of these sublayer taps.
        const bool tap = !style.every_layer_out && (l == 0 || l == L / 2 || l == L - 1) && l < kMaxDumpLayers;
        ggml_tensor* h = ln(ctx, x, b.norm1_w, b.norm1_b);
        ggml_tensor* q = dec_linear(ctx, b.self_q_w, b.self_q_b, h);
        ggml_tensor* k = dec_linear(ctx, b.self_k_w, b.self_k_b, h);
        ggml_tensor* v = dec_linear(ctx, b.self_v_w, b.self_v_b, h);
        // Counted in elements here and turned into bytes by es below, unlike build_step_graph,
        // where layer_off is already in bytes. For layer 1 with n_ctx and D both 1024 and n_past
        // 5, the write starts at element 1048576 + 5120.
        const size_t layer_off = static_cast<size_t>(l) * static_cast<size_t>(kv.n_ctx) * static_cast<size_t>(D);
        const size_t write_off = (layer_off + static_cast<size_t>(n_past) * static_cast<size_t>(D)) * es;
        // The reads below are views of the cache with no data edge to these
        // writes: expanded first, the writes run first.
        ggml_build_forward_expand(gf, ggml_cpy(ctx, k, ggml_view_1d(ctx, kv.self_k, n * D, write_off)));
        ggml_build_forward_expand(gf, ggml_cpy(ctx, v, ggml_view_1d(ctx, kv.self_v, n * D, write_off)));
        // Starts at the layer's first row rather than at n_past, so the attention sees earlier
        // rows together with those just written.
        ggml_tensor* kc = ggml_view_3d(ctx, kv.self_k, hd, n_kv, H, D * es, hd * es, layer_off * es);
        ggml_tensor* vc = ggml_view_3d(ctx, kv.self_v, hd, n_kv, H, D * es, hd * es, layer_off * es);
        ggml_tensor* a = attend(ctx, heads_first(ctx, q, hd, H, n), kc, vc, mask, hd, D, n, flash);
        x = dec_linear(ctx, b.self_o_w, b.self_o_b, a, x);
        if (tap) {
            std::snprintf(name, sizeof name, "dec.layer.%d.self_attn.out", l);
            g.self_attn_out[l] = mark(x, name);
        }
        x = ggml_add(ctx, x,
                     mha_cross_cached(ctx, ln(ctx, x, b.norm2_w, b.norm2_b), kv, b.cross_q_w, b.cross_q_b,
                                      b.cross_o_w, b.cross_o_b, H, D, l, T_enc, flash));
        if (tap) {
            std::snprintf(name, sizeof name, "dec.layer.%d.cross_attn.out", l);
            g.cross_attn_out[l] = mark(x, name);
        }
        x = ffn(ctx, b, hp, x);
        if (tap) {
            std::snprintf(name, sizeof name, "dec.layer.%d.ffn.out", l);
            g.ffn_out[l] = mark(x, name);
        }
        if (style.every_layer_out && l < kMaxDumpLayers) {
            std::snprintf(name, sizeof name, "dec.block.%d.out", l);
            g.block_out[l] = mark(x, name);
        }
    }
    ggml_tensor* before = nullptr;
    ggml_tensor* logits = head(ctx, w, x, &before);
    g.out_before_head = mark(before, "dec.out_before_head");
    g.logits_raw = mark(logits, "dec.logits_raw");
    // The log-softmax does not change which score is largest, so it is skipped when only the id is
    // wanted. Whenever it is skipped, logits and logits_raw are the same tensor, which then
    // carries the name "dec.logits".
    if (!argmax && hp.head_log_softmax) logits = ggml_log(ctx, ggml_soft_max(ctx, logits));
    g.logits = mark(logits, "dec.logits");
    if (argmax) {
        ggml_tensor* last = logits;
        // Only the last position predicts the next token. The view starts n - 1 rows in, so for 3
        // tokens it skips two rows of V scores.
        if (n_tokens >= 2) last = ggml_cont(ctx, ggml_view_1d(ctx, logits, logits->ne[0], (n - 1) * logits->nb[1]));
        g.argmax = mark(ggml_argmax(ctx, last), "dec.argmax");
        ggml_build_forward_expand(gf, g.argmax);
    } else {
        ggml_build_forward_expand(gf, g.logits);
    }
    g.graph = gf;
    return g;
}

// The write row is an input here rather than an offset fixed at build time, which is what lets one
// graph serve successive steps. Before each run the caller sets the token, its position, the cache
// row and the mask. The row has to lie below max_n_kv and be unmasked, or the token would not
// attend to itself.
StepGraph build_step_graph(ggml_context* ctx, const CanaryWeights& w, const EncDecHParams& hp,
                           const CanaryKvCache& kv, int32_t max_n_kv, int32_t T_enc, bool flash,
                           const GraphStyle& style) {
    const char* tag = style.tag;
    StepGraph g;
    if (ctx == nullptr || max_n_kv < 1 || T_enc < 1) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "%s step: invalid arg (max_n_kv=%d, T_enc=%d)", tag, max_n_kv, T_enc);
        return g;
    }
    if (max_n_kv > kv.n_ctx) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "%s step: max_n_kv=%d exceeds kv_cache.n_ctx=%d", tag, max_n_kv, kv.n_ctx);
        return g;
    }
    if (!layers_loaded(w, hp) || !self_cache_fits(kv, hp, 1) || T_enc != kv.T_enc || max_n_kv > hp.max_position) {
        log_msg(ORVEL_LOG_LEVEL_ERROR,
                "%s step: T_enc=%d, max_n_kv=%d do not fit the cache (T_enc=%d, n_batch=%d) or the %d positions", tag,
                T_enc, max_n_kv, kv.T_enc, kv.n_batch, hp.max_position);
        return g;
    }
    const int32_t D = hp.dec_d_model, H = hp.dec_n_heads, hd = D / H, L = hp.dec_n_layers;
    const size_t es = ggml_element_size(kv.self_k);
    g.token_id = new_input(ctx, GGML_TYPE_I32, "step.token_id", 1);
    g.pos_id = new_input(ctx, GGML_TYPE_I32, "step.pos_id", 1);
    g.kv_idx = new_input(ctx, GGML_TYPE_I64, "step.kv_idx", 1);
    // Created directly in F16, so no cast node runs on each step; the caller has to write
    // half-precision values, unlike the F32 causal mask of the prompt graph.
    g.mask = new_input(ctx, GGML_TYPE_F16, "step.mask", max_n_kv, 1);
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, decoder_graph_nodes(hp, false), false);
    if (gf == nullptr) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "%s step: ggml_new_graph_custom failed", tag);
        return StepGraph{};
    }
    ggml_tensor* x = embed(ctx, w, g.token_id, g.pos_id).x;
    for (int32_t l = 0; l < L; ++l) {
        const CanaryDecBlock& b = w.dec_blocks[static_cast<size_t>(l)];
        ggml_tensor* h = ln(ctx, x, b.norm1_w, b.norm1_b);
        ggml_tensor* q = dec_linear(ctx, b.self_q_w, b.self_q_b, h);
        ggml_tensor* k = dec_linear(ctx, b.self_k_w, b.self_k_b, h);
        ggml_tensor* v = dec_linear(ctx, b.self_v_w, b.self_v_b, h);
        const size_t layer_off = static_cast<size_t>(l) * static_cast<size_t>(kv.n_ctx) * static_cast<size_t>(D) * es;
        // Spans all n_ctx rows of the layer, not just max_n_kv, because kv_idx selects the row at
        // run time.
        ggml_tensor* krows = ggml_view_2d(ctx, kv.self_k, D, kv.n_ctx, D * es, layer_off);
        ggml_tensor* vrows = ggml_view_2d(ctx, kv.self_v, D, kv.n_ctx, D * es, layer_off);
        // The reads are views of the writes' results, so every backend
        // (also one that reorders nodes) runs the writes first.
        ggml_tensor* kw = ggml_set_rows(ctx, krows, ggml_reshape_2d(ctx, k, D, 1), g.kv_idx);
        ggml_tensor* vw = ggml_set_rows(ctx, vrows, ggml_reshape_2d(ctx, v, D, 1), g.kv_idx);
        ggml_build_forward_expand(gf, kw);
        ggml_build_forward_expand(gf, vw);
        // The offset is 0 because kw is itself a view that begins at this layer. The length stays
        // at max_n_kv on every step, and rows not yet written are hidden by the mask.
        ggml_tensor* kc = ggml_view_3d(ctx, kw, hd, max_n_kv, H, D * es, hd * es, 0);
        ggml_tensor* vc = ggml_view_3d(ctx, vw, hd, max_n_kv, H, D * es, hd * es, 0);
        ggml_tensor* a = attend(ctx, heads_first(ctx, q, hd, H, 1), kc, vc, g.mask, hd, D, 1, flash);
        x = dec_linear(ctx, b.self_o_w, b.self_o_b, a, x);
        x = ggml_add(ctx, x,
                     mha_cross_cached(ctx, ln(ctx, x, b.norm2_w, b.norm2_b), kv, b.cross_q_w, b.cross_q_b,
                                      b.cross_o_w, b.cross_o_b, H, D, l, T_enc, flash));
        x = ffn(ctx, b, hp, x);
    }
    g.argmax = mark(ggml_argmax(ctx, head(ctx, w, x, nullptr)), "step.argmax");
    ggml_build_forward_expand(gf, g.argmax);
    g.n_kv = max_n_kv;
    g.graph = gf;
    return g;
}

// L is the attention length here, while NL counts the layers. Each utterance contributes one query
// row, and its own cache row, position and masks let utterances of different lengths advance
// together. Non-positive sizes return an empty record without a log line.
StepGraphBatched build_step_graph_batched(ggml_context* ctx, const CanaryWeights& w, const EncDecHParams& hp,
                                          const CanaryKvCache& kv, int32_t L, int32_t T_max, int32_t B, bool flash,
                                          const GraphStyle& style) {
    const char* tag = style.tag;
    StepGraphBatched g;
    if (ctx == nullptr || L <= 0 || T_max <= 0 || B <= 0) return g;
    if (!flash) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "%s step(batched): requires flash path", tag);
        return g;
    }
    if (!layers_loaded(w, hp) || !self_cache_fits(kv, hp, B) || L > kv.n_ctx || L > hp.max_position ||
        T_max != kv.T_enc) {
        log_msg(ORVEL_LOG_LEVEL_ERROR,
                "%s step(batched): L=%d, T_max=%d, B=%d do not fit the cache (n_ctx=%d, T_enc=%d, n_batch=%d) or "
                "the %d positions",
                tag, L, T_max, B, kv.n_ctx, kv.T_enc, kv.n_batch, hp.max_position);
        return g;
    }
    const int32_t D = hp.dec_d_model, H = hp.dec_n_heads, hd = D / H, NL = hp.dec_n_layers;
    const size_t es = ggml_element_size(kv.self_k);
    const size_t n_ctx = static_cast<size_t>(kv.n_ctx), Tm = static_cast<size_t>(T_max), Bs = static_cast<size_t>(B);
    const size_t Ds = static_cast<size_t>(D), hds = static_cast<size_t>(hd);
    g.token_ids = new_input(ctx, GGML_TYPE_I32, "step.token_ids", B);
    g.pos_ids = new_input(ctx, GGML_TYPE_I32, "step.pos_ids", B);
    // One row index per utterance: after prompts of 4 and 7 tokens, for instance, the same step
    // can write row 4 of one and row 7 of the other.
    g.kv_idx = new_input(ctx, GGML_TYPE_I64, "step.kv_idx", 1, B);
    g.self_mask = new_input(ctx, GGML_TYPE_F16, "step.self_mask", L, 1, 1, B);
    g.cross_mask = new_input(ctx, GGML_TYPE_F16, "step.cross_mask", T_max, 1, 1, B);
    ggml_set_output(g.cross_mask); // uploaded once for every step of the graph: kept
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, decoder_graph_nodes(hp, true), false);
    if (gf == nullptr) return StepGraphBatched{};
    const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
    // [D, B] -> [hd, 1, H, B], contiguous
    auto q_heads = [&](ggml_tensor* q) {
        return ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_4d(ctx, q, hd, H, 1, B), 0, 2, 1, 3));
    };
    // The step kernel is tried first and a null result falls back to flash attention. Both end as
    // [D, B], one column per utterance. No row limit is tested, since each utterance has a single
    // query row.
    auto flash_out = [&](ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask) {
        if (ggml_tensor* o = step_attention::attend(ctx, q, k, v, mask, scale)) return ggml_reshape_2d(ctx, o, D, B);
        ggml_tensor* o = ggml_flash_attn_ext(ctx, q, k, v, mask, scale, 0.0f, 0.0f);
        ggml_prec_set_acc(o, GGML_PREC_F32);
        return ggml_reshape_2d(ctx, o, D, B); // [hd, H, 1, B]
    };
    ggml_tensor* x = embed(ctx, w, g.token_ids, g.pos_ids).x; // [D, B]
    for (int32_t l = 0; l < NL; ++l) {
        const CanaryDecBlock& b = w.dec_blocks[static_cast<size_t>(l)];
        ggml_tensor* h = ln(ctx, x, b.norm1_w, b.norm1_b);
        ggml_tensor* q = dec_linear(ctx, b.self_q_w, b.self_q_b, h);
        ggml_tensor* k = dec_linear(ctx, b.self_k_w, b.self_k_b, h);
        ggml_tensor* v = dec_linear(ctx, b.self_v_w, b.self_v_b, h);
        // The cache is ordered by layer, then utterance, then row. With B 4 and n_ctx and D both
        // 1024, layer 1 starts at element 4194304.
        const size_t self_off = static_cast<size_t>(l) * Bs * n_ctx * Ds * es;
        ggml_tensor* krows = ggml_view_3d(ctx, kv.self_k, D, kv.n_ctx, B, Ds * es, n_ctx * Ds * es, self_off);
        ggml_tensor* vrows = ggml_view_3d(ctx, kv.self_v, D, kv.n_ctx, B, Ds * es, n_ctx * Ds * es, self_off);
        // Reads as views of the writes, as in build_step_graph.
        ggml_tensor* kw = ggml_set_rows(ctx, krows, ggml_reshape_3d(ctx, k, D, 1, B), g.kv_idx);
        ggml_tensor* vw = ggml_set_rows(ctx, vrows, ggml_reshape_3d(ctx, v, D, 1, B), g.kv_idx);
        ggml_build_forward_expand(gf, kw);
        ggml_build_forward_expand(gf, vw);
        // Just L rows are visible, yet the step between utterances remains the full n_ctx rows.
        // Using L there would make utterance 1 read from the middle of utterance 0 whenever L is
        // below n_ctx.
        ggml_tensor* kc = ggml_view_4d(ctx, kw, hd, L, H, B, Ds * es, hds * es, n_ctx * Ds * es, 0);
        ggml_tensor* vc = ggml_view_4d(ctx, vw, hd, L, H, B, Ds * es, hds * es, n_ctx * Ds * es, 0);
        x = dec_linear(ctx, b.self_o_w, b.self_o_b, flash_out(q_heads(q), kc, vc, g.self_mask), x);

        // Written out rather than calling mha_cross_cached, which knows neither a batch dimension
        // nor a mask. Here utterances shorter than T_max need cross_mask to hide their padding
        // frames. The residual goes in through the output projection.
        ggml_tensor* qc = dec_linear(ctx, b.cross_q_w, b.cross_q_b, ln(ctx, x, b.norm2_w, b.norm2_b));
        const size_t cross_off = static_cast<size_t>(l) * Bs * Tm * Ds * es;
        ggml_tensor* ck = ggml_view_4d(ctx, kv.cross_k, hd, T_max, H, B, Ds * es, hds * es, Tm * Ds * es, cross_off);
        ggml_tensor* cv = ggml_view_4d(ctx, kv.cross_v, hd, T_max, H, B, Ds * es, hds * es, Tm * Ds * es, cross_off);
        x = dec_linear(ctx, b.cross_o_w, b.cross_o_b, flash_out(q_heads(qc), ck, cv, g.cross_mask), x);
        x = ffn(ctx, b, hp, x);
    }
    // The scores are [V, B] and argmax works along V, which leaves one id per utterance in batch
    // order.
    g.argmax = mark(ggml_argmax(ctx, head(ctx, w, x, nullptr)), "step.argmax");
    ggml_build_forward_expand(gf, g.argmax);
    g.graph = gf;
    return g;
}

} // namespace orvel::canary
