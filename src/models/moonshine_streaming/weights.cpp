/*
 * Binds a model's tensors to handles: a Finder fetches them by name, with the types and dimensions
 * worked out from the hyperparameters. The embedder comes first, then the encoder blocks, the
 * adapter and the decoder, and ok() is tested after each group so that a mismatch ends the build
 * with a load error. The block lookups are Moonshine's own helpers, called here with this model's
 * widths.
 */
#include "models/moonshine_streaming/weights.h"

#include "core/weights.h"

namespace orvel::moonshine_streaming {

namespace {

constexpr const char* kTag = "moonshine_streaming";
using weights::matrix_types;

const std::vector<ggml_type>& kF32 = weights::f32_types();
const std::vector<ggml_type>& kConv = weights::conv_types();

} // namespace

orvel_status build_moonshine_streaming_weights(ggml_context* ctx, const MoonshineStreamingHParams& hp,
                                               MoonshineStreamingWeights& w) {
    if (ctx == nullptr) return ORVEL_STATUS_INVALID_ARGUMENT;
    // Every count was bounded by the reader; a layer count above the file's
    // blocks fails below at the first missing tensor.
    const int64_t d = hp.enc_d_model, D = hp.dec_d_model, F = hp.enc_ffn_dim, G = hp.dec_ffn_dim, V = hp.vocab_size;
    // The cast comes before the product, so heads times head size is formed in 64 bits. Nothing
    // here requires it to equal d.
    const int64_t A = static_cast<int64_t>(hp.enc_n_heads) * hp.enc_head_dim;
    const int64_t Q = hp.max_position_embeddings, f = hp.frame_len;
    const auto& M = matrix_types();
    weights::Finder t(ctx, kTag);
    t.get(w.comp_log_k, kF32, {1}, "enc.embedder.comp.log_k");
    // Dimensions are in ggml order, fastest first: {f, d} maps a frame of f values to d.
    t.get(w.linear_w, M, {f, d}, "enc.embedder.linear.weight");
    t.get(w.conv1_w, kConv, {5, d, 2 * d}, "enc.embedder.conv1.weight");
    t.get(w.conv1_b, kF32, {2 * d}, "enc.embedder.conv1.bias");
    t.get(w.conv2_w, kConv, {5, 2 * d, d}, "enc.embedder.conv2.weight");
    t.get(w.conv2_b, kF32, {d}, "enc.embedder.conv2.bias");
    t.get(w.enc_final_norm_w, kF32, {d}, "enc.final_norm.weight");
    if (!t.ok()) return ORVEL_STATUS_GGUF_LOAD_ERROR;
    w.enc_blocks.assign(static_cast<size_t>(hp.enc_n_layers), MoonshineStreamingEncBlock{});
    for (int i = 0; i < hp.enc_n_layers && t.ok(); ++i)
        moonshine::find_enc_block(t, w.enc_blocks[static_cast<size_t>(i)], i, d, A, F);
    t.get(w.adapter_pos_emb, M, {d, Q}, "adapter.pos_emb.weight");
    // Without a projection the handle is left as it was, so it is null only if the caller passed a
    // fresh struct.
    if (hp.adapter_has_proj) t.get(w.adapter_proj, M, {d, D}, "adapter.proj.weight");
    t.get(w.token_embd, M, {D, V}, "dec.token_embd.weight");
    t.get(w.dec_final_norm_w, kF32, {D}, "dec.final_norm.weight");
    t.get(w.lm_head, M, {D, V}, "dec.lm_head.weight");
    if (!t.ok()) return ORVEL_STATUS_GGUF_LOAD_ERROR;
    w.dec_blocks.assign(static_cast<size_t>(hp.dec_n_layers), MoonshineStreamingDecBlock{});
    for (int i = 0; i < hp.dec_n_layers && t.ok(); ++i)
        moonshine::find_dec_block(t, w.dec_blocks[static_cast<size_t>(i)], i, D, G);
    return t.ok() ? ORVEL_STATUS_OK : ORVEL_STATUS_GGUF_LOAD_ERROR;
}

} // namespace orvel::moonshine_streaming
