/*
 * Binds the tensors of a loaded ggml context to the fields of the weight structs, by name and with
 * the type and shape expected from the hyperparameters. One weights::Finder goes through all
 * lookups and carries the error state, so its ok() is tested between groups of lookups instead of
 * after each one. The stem and encoder blocks come first, then the embedding and decoder blocks;
 * each block vector is sized just before a per-block helper fills it. The helpers take the finder
 * and the widths as arguments, so they can be called apart from the main function.
 */
#include "models/moonshine/weights.h"

#include "core/weights.h"

namespace orvel::moonshine {

namespace {

constexpr const char* kTag = "moonshine";
using weights::matrix_types;

const std::vector<ggml_type>& kF32 = weights::f32_types();
const std::vector<ggml_type>& kConv = weights::conv_types();

} // namespace

orvel_status build_moonshine_weights(ggml_context* ctx, const MoonshineHParams& hp, MoonshineWeights& w) {
    if (ctx == nullptr) return ORVEL_STATUS_INVALID_ARGUMENT;
    // The layer counts were bounded by the reader, so the vectors are small
    // whatever the file claims; a count above the file's blocks fails below at
    // the first missing tensor.
    const int64_t d = hp.enc_d_model, D = hp.dec_d_model, F = hp.enc_ffn_dim, G = hp.dec_ffn_dim, V = hp.vocab_size;
    // Shapes below are in ggml order, the fastest dimension first: a convolution weight is
    // {kernel, channels in, channels out}, and a matrix is {width in, width out}.
    const int64_t c0 = hp.conv_channels[0], c1 = hp.conv_channels[1], c2 = hp.conv_channels[2];
    const int64_t k0 = hp.conv_kernel_sizes[0], k1 = hp.conv_kernel_sizes[1], k2 = hp.conv_kernel_sizes[2];
    const auto& M = matrix_types();
    weights::Finder f(ctx, kTag);
    // The first convolution reads one input channel and, unlike the next two, has no bias to look
    // up.
    f.get(w.conv0_w, kConv, {k0, 1, c0}, "enc.conv.0.weight");
    f.get(w.conv1_w, kConv, {k1, c0, c1}, "enc.conv.1.weight");
    f.get(w.conv1_b, kF32, {c1}, "enc.conv.1.bias");
    f.get(w.conv2_w, kConv, {k2, c1, c2}, "enc.conv.2.weight");
    f.get(w.conv2_b, kF32, {c2}, "enc.conv.2.bias");
    f.get(w.groupnorm_w, kF32, {d}, "enc.conv.norm.weight");
    f.get(w.groupnorm_b, kF32, {d}, "enc.conv.norm.bias");
    f.get(w.enc_final_norm_w, kF32, {d}, "enc.final_norm.weight");
    // A failure among the stem tensors ends the load before any block vector is sized.
    if (!f.ok()) return ORVEL_STATUS_GGUF_LOAD_ERROR;
    // Sized in full before the lookups, since the helper writes through a reference to an element,
    // which a later reallocation would invalidate. assign also replaces the handles of an earlier
    // call.
    w.enc_blocks.assign(static_cast<size_t>(hp.enc_n_layers), MoonshineEncBlock{});
    // The loop stops after the first block with a rejected tensor. Here the attention width passed
    // on equals the model width, so d appears twice.
    for (int i = 0; i < hp.enc_n_layers && f.ok(); ++i)
        find_enc_block(f, w.enc_blocks[static_cast<size_t>(i)], i, d, d, F);
    f.get(w.token_embd, M, {D, V}, "dec.token_embd.weight");
    f.get(w.dec_final_norm_w, kF32, {D}, "dec.final_norm.weight");
    if (!f.ok()) return ORVEL_STATUS_GGUF_LOAD_ERROR;
    w.dec_blocks.assign(static_cast<size_t>(hp.dec_n_layers), MoonshineDecBlock{});
    for (int i = 0; i < hp.dec_n_layers && f.ok(); ++i)
        find_dec_block(f, w.dec_blocks[static_cast<size_t>(i)], i, D, G);
    // Covers the last block too: when its lookup fails the loop ends by itself, and only this test
    // reports it.
    return f.ok() ? ORVEL_STATUS_OK : ORVEL_STATUS_GGUF_LOAD_ERROR;
}

// With d = 300 and A = 320 the query, key and value matrices are {300, 320} and the output matrix
// {320, 300}, back to the model width. Only the two feed-forward layers have biases.
void find_enc_block(weights::Finder& f, MoonshineEncBlock& b, int i, int64_t d, int64_t A, int64_t F) {
    const auto& M = matrix_types();
    f.get(b.norm_attn_w, kF32, {d}, "enc.blocks.%d.norm_attn.weight", i);
    f.get(b.q_w, M, {d, A}, "enc.blocks.%d.attn.q.weight", i);
    f.get(b.k_w, M, {d, A}, "enc.blocks.%d.attn.k.weight", i);
    f.get(b.v_w, M, {d, A}, "enc.blocks.%d.attn.v.weight", i);
    f.get(b.o_w, M, {A, d}, "enc.blocks.%d.attn.out.weight", i);
    f.get(b.norm_ffn_w, kF32, {d}, "enc.blocks.%d.norm_ffn.weight", i);
    f.get(b.fc1_w, M, {d, F}, "enc.blocks.%d.ffn.fc1.weight", i);
    f.get(b.fc1_b, kF32, {F}, "enc.blocks.%d.ffn.fc1.bias", i);
    f.get(b.fc2_w, M, {F, d}, "enc.blocks.%d.ffn.fc2.weight", i);
    f.get(b.fc2_b, kF32, {d}, "enc.blocks.%d.ffn.fc2.bias", i);
}

void find_dec_block(weights::Finder& f, MoonshineDecBlock& b, int i, int64_t D, int64_t G) {
    const auto& M = matrix_types();
    f.get(b.norm_self_w, kF32, {D}, "dec.blocks.%d.norm_self.weight", i);
    f.get(b.self_q_w, M, {D, D}, "dec.blocks.%d.self_attn.q.weight", i);
    f.get(b.self_k_w, M, {D, D}, "dec.blocks.%d.self_attn.k.weight", i);
    f.get(b.self_v_w, M, {D, D}, "dec.blocks.%d.self_attn.v.weight", i);
    f.get(b.self_o_w, M, {D, D}, "dec.blocks.%d.self_attn.out.weight", i);
    f.get(b.norm_cross_w, kF32, {D}, "dec.blocks.%d.norm_cross.weight", i);
    f.get(b.cross_q_w, M, {D, D}, "dec.blocks.%d.cross_attn.q.weight", i);
    f.get(b.cross_k_w, M, {D, D}, "dec.blocks.%d.cross_attn.k.weight", i);
    f.get(b.cross_v_w, M, {D, D}, "dec.blocks.%d.cross_attn.v.weight", i);
    f.get(b.cross_o_w, M, {D, D}, "dec.blocks.%d.cross_attn.out.weight", i);
    f.get(b.norm_ffn_w, kF32, {D}, "dec.blocks.%d.norm_ffn.weight", i);
    // The first layer yields both halves of the gated unit, twice what the second one reads: with
    // G = 1000 it puts out 2000 values, and fc2 takes the 1000 left after gating.
    f.get(b.fc1_w, M, {D, 2 * G}, "dec.blocks.%d.ffn.fc1.weight", i);
    f.get(b.fc1_b, kF32, {2 * G}, "dec.blocks.%d.ffn.fc1.bias", i);
    f.get(b.fc2_w, M, {G, D}, "dec.blocks.%d.ffn.fc2.weight", i);
    f.get(b.fc2_b, kF32, {D}, "dec.blocks.%d.ffn.fc2.bias", i);
}

} // namespace orvel::moonshine
