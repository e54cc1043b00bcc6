/*
 * Builds the compute graph for a single pass of the text model over audio rows followed by text
 * rows. The caller fills the three inputs, audio rows, text ids and positions, once the graph has
 * been allocated. Both kinds of rows run through the decoder layers as one sequence, and only the
 * text rows reach the output head. Nothing is computed here: a failed build shows as a null graph
 * in the returned record.
 */
#include "models/granite_nar/decoder.h"

#include "core/debug.h"
#include "core/log.h"
#include "layers/causal_lm.h"
#include "layers/graph.h"
#include "layers/host_gemm.h"

namespace orvel::granite_nar {

namespace {

using causal_lm::project;
using causal_lm::project_residual;

// Scales each row to unit root mean square and multiplies by the learned weights; there is no bias
// and no mean subtraction.
ggml_tensor* rms(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, float eps) {
    return ggml_mul(ctx, ggml_rms_norm(ctx, x, eps), w);
}

// Rotates the whole head dimension by position. x must be laid out as [head size, heads,
// positions], since ggml matches pos against the third dimension.
ggml_tensor* rope(ggml_context* ctx, ggml_tensor* x, ggml_tensor* pos, const GraniteNarHParams& hp) {
    return ggml_rope_ext(ctx, x, pos, nullptr, hp.dec_head_dim, GGML_ROPE_TYPE_NEOX, hp.dec_max_position_embeddings,
                         hp.dec_rope_theta, 1.0f, 0.0f, 1.0f, 32.0f, 1.0f);
}

} // namespace

// The logits come back for the n_text rows only, in the order of text_ids. The tensors live in
// ctx, so the record is valid only as long as ctx is.
ForwardGraph build_forward_graph(ggml_context* ctx, const GraniteNarWeights& w, const GraniteNarHParams& hp,
                                 int32_t n_audio, int32_t n_text) {
    if (ctx == nullptr || n_audio <= 0 || n_text <= 0) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "granite_nar decoder: invalid (n_audio=%d, n_text=%d)", n_audio, n_text);
        return {};
    }
    ForwardGraph g;
    const int64_t D = hp.dec_hidden, hd = hp.dec_head_dim, nq = hp.dec_n_heads, nkv = hp.dec_n_kv_heads;
    const int64_t N = static_cast<int64_t>(n_audio) + n_text;
    g.n_audio = n_audio;
    g.n_text = n_text;
    g.n_total = static_cast<int32_t>(N);
    g.audio_in = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, D, n_audio);
    ggml_set_name(g.audio_in, "dec.audio_in");
    ggml_set_input(g.audio_in);
    g.text_ids = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n_text);
    ggml_set_name(g.text_ids, "dec.text_ids");
    ggml_set_input(g.text_ids);
    g.positions = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, N);
    ggml_set_name(g.positions, "dec.positions");
    ggml_set_input(g.positions);

    ggml_tensor* emb = graph::to_f32(ctx, ggml_get_rows(ctx, w.token_embd, g.text_ids));
    // Joined along the row dimension with the audio first; the view that picks the text rows at
    // the end relies on this order.
    ggml_tensor* x = ggml_concat(ctx, g.audio_in, emb, 1);
    g.flat_embeds = graph::named(x, "dec.flat_embeds");
    debug::mark_tensor_for_dump(g.flat_embeds);
    // The multiplier reaches audio and text rows alike, and flat_embeds shows the values before
    // it.
    x = ggml_scale(ctx, x, hp.dec_embedding_multiplier);

    const float eps = hp.dec_rms_norm_eps, rm = hp.dec_residual_multiplier;
    const bool host = w.host_kernels;
    for (const GraniteNarDecBlock& b : w.dec_blocks) {
        ggml_tensor* h = rms(ctx, x, b.norm_attn, eps);
        // Only queries and keys are rotated; the values below carry no position.
        ggml_tensor* Q = rope(ctx, ggml_reshape_3d(ctx, project(ctx, b.q, h, host), hd, nq, N), g.positions, hp);
        ggml_tensor* K = rope(ctx, ggml_reshape_3d(ctx, project(ctx, b.k, h, host), hd, nkv, N), g.positions, hp);
        ggml_tensor* V = ggml_reshape_3d(ctx, project(ctx, b.v, h, host), hd, nkv, N);
        // Heads outermost; ggml's product broadcast gives query head i the
        // key/value head i / (nq / nkv).
        ggml_tensor* Qh = ggml_permute(ctx, Q, 0, 2, 1, 3);                         // [hd, N, nq]
        ggml_tensor* Kh = ggml_cont(ctx, ggml_permute(ctx, K, 0, 2, 1, 3));         // [hd, N, nkv]
        // The values are transposed as well, and ggml's product does not take a transposed first
        // operand, so the copy is required.
        ggml_tensor* Vt = ggml_cont(ctx, ggml_permute(ctx, V, 1, 2, 0, 3));         // [N, hd, nkv]
        ggml_tensor* s = host_gemm::mul_mat(ctx, Kh, Qh, host);                     // [N, N, nq]
        // The null mask lets every position attend to every other one. The model's attention
        // multiplier stands where the usual 1 / sqrt(head size) would.
        ggml_tensor* p = ggml_soft_max_ext(ctx, s, nullptr, hp.dec_attention_multiplier, 0.0f);
        ggml_tensor* o = host_gemm::mul_mat(ctx, Vt, p, host);                      // [hd, N, nq]
        o = ggml_cont(ctx, ggml_permute(ctx, o, 0, 2, 1, 3));                       // [hd, nq, N]
        x = project_residual(ctx, b.o, ggml_reshape_2d(ctx, o, hd * nq, N), rm, x, host);
        ggml_tensor* h2 = rms(ctx, x, b.norm_ffn, eps);
        // The gated feed-forward: SiLU of one projection weights the other element by element
        // before the result is projected back down.
        ggml_tensor* f = ggml_mul(ctx, ggml_silu(ctx, project(ctx, b.gate, h2, host)), project(ctx, b.up, h2, host));
        x = project_residual(ctx, b.down, f, rm, x, host);
    }
    x = rms(ctx, x, w.output_norm, eps);
    // Skips the audio rows by a byte offset: with 100 audio and 20 text rows the view covers rows
    // 100 to 119. Cutting before the head avoids computing vocabulary logits for the audio.
    ggml_tensor* rows = ggml_cont(ctx, ggml_view_2d(ctx, x, D, n_text, x->nb[1], static_cast<size_t>(n_audio) * x->nb[1]));
    ggml_tensor* logits = project(ctx, w.token_embd, rows, host);
    // A scaling of 1 would change nothing, and one of 0 or below is taken as unset, which also
    // keeps the division valid.
    if (hp.dec_logits_scaling > 0.0f && hp.dec_logits_scaling != 1.0f)
        logits = ggml_scale(ctx, logits, 1.0f / hp.dec_logits_scaling);
    g.logits = graph::named(logits, "dec.text_logits");
    // Marking it as an output keeps the allocator from reusing its memory before the caller has
    // read it.
    ggml_set_output(g.logits);
    g.logits_dump = g.logits;

    g.graph = ggml_new_graph_custom(ctx, kForwardGraphNodes, false);
    if (g.graph == nullptr) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "granite_nar decoder: ggml_new_graph_custom failed");
        return {};
    }
    ggml_build_forward_expand(g.graph, g.logits);
    ggml_build_forward_expand(g.graph, g.flat_embeds);
    return g;
}

} // namespace orvel::granite_nar
