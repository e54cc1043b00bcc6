/*
 * Fills the weight structure by looking up each tensor under a fixed name, together with the
 * element types and the shape it must have. One finder carries the outcome through the chained
 * lookups: first the frontend and the encoder, then the decoder. The block loops stop once it
 * reports a failure, and the final status is read from it. The handles point into the ggml
 * context, so that context must outlive any use of the structure.
 */
#include "models/whisper/weights.h"

#include <cstdio>

#include "core/weights.h"

namespace orvel::whisper {

namespace {

constexpr const char* kTag = "whisper";
using weights::conv_types;
using weights::f32_types;
using weights::matrix_types;

} // namespace

orvel_status build_whisper_weights(ggml_context* ctx, const WhisperHParams& hp, WhisperWeights& w) {
    if (ctx == nullptr) return ORVEL_STATUS_INVALID_ARGUMENT;
    // Assigning fresh blocks resets their handles to null and drops those of an earlier call. It
    // must come before the loops, which index these vectors. A failed lookup later does not
    // restore the old contents.
    w.enc_blocks.assign(static_cast<size_t>(hp.enc_n_layers), WhisperEncBlock{});
    w.dec_blocks.assign(static_cast<size_t>(hp.dec_n_layers), WhisperDecBlock{});
    const auto& M = matrix_types();
    const auto& V = f32_types();
    // A real-input FFT has n_fft / 2 + 1 distinct bins, so an n_fft of 400 gives 201. The
    // filterbank therefore has one row of 201 weights for each mel band.
    const int64_t bins = hp.fe_n_fft / 2 + 1, mels = hp.num_mel_bins;
    // Both sizes are reused for the decoder further down, so encoder lookups have to stay above
    // the point where they are reassigned.
    int64_t d = hp.enc_d_model, F = hp.enc_ffn_dim;
    weights::Finder f(ctx, kTag);
    // Shapes follow ggml's order, innermost dimension first. A convolution kernel is thus width 3,
    // input channels, output channels: the first maps mel bands to the model width and the second
    // keeps that width.
    f.get(w.mel_filterbank, V, {bins, mels}, "frontend.mel_filterbank")
        .get(w.window, V, {hp.fe_n_fft}, "frontend.window")
        .get(w.conv0_w, conv_types(), {3, mels, d}, "enc.conv.0.weight")
        .get(w.conv0_b, V, {d}, "enc.conv.0.bias")
        .get(w.conv1_w, conv_types(), {3, d, d}, "enc.conv.1.weight")
        .get(w.conv1_b, V, {d}, "enc.conv.1.bias")
        .get(w.enc_pos_emb, V, {d, hp.max_source_positions}, "enc.pos_emb.weight")
        .get(w.enc_final_norm_w, V, {d}, "enc.final_norm.weight")
        .get(w.enc_final_norm_b, V, {d}, "enc.final_norm.bias");
    // Block numbers in the tensor names start at 0, so the first query matrix is
    // enc.blocks.0.attn.q.weight. Checking the finder on each pass avoids searching the remaining
    // blocks after a failure.
    for (int i = 0; i < hp.enc_n_layers && f.ok(); ++i) {
        WhisperEncBlock& b = w.enc_blocks[static_cast<size_t>(i)];
        f.get(b.norm_attn_w, V, {d}, "enc.blocks.%d.norm_attn.weight", i)
            .get(b.norm_attn_b, V, {d}, "enc.blocks.%d.norm_attn.bias", i)
            .get(b.attn_q_w, M, {d, d}, "enc.blocks.%d.attn.q.weight", i)
            .get(b.attn_q_b, V, {d}, "enc.blocks.%d.attn.q.bias", i)
            .get(b.attn_k_w, M, {d, d}, "enc.blocks.%d.attn.k.weight", i)
            .get(b.attn_v_w, M, {d, d}, "enc.blocks.%d.attn.v.weight", i)
            .get(b.attn_v_b, V, {d}, "enc.blocks.%d.attn.v.bias", i)
            .get(b.attn_out_w, M, {d, d}, "enc.blocks.%d.attn.out.weight", i)
            .get(b.attn_out_b, V, {d}, "enc.blocks.%d.attn.out.bias", i)
            .get(b.norm_ffn_w, V, {d}, "enc.blocks.%d.norm_ffn.weight", i)
            .get(b.norm_ffn_b, V, {d}, "enc.blocks.%d.norm_ffn.bias", i)
            .get(b.ffn_fc1_w, M, {d, F}, "enc.blocks.%d.ffn.fc1.weight", i)
            .get(b.ffn_fc1_b, V, {F}, "enc.blocks.%d.ffn.fc1.bias", i)
            .get(b.ffn_fc2_w, M, {F, d}, "enc.blocks.%d.ffn.fc2.weight", i)
            .get(b.ffn_fc2_b, V, {d}, "enc.blocks.%d.ffn.fc2.bias", i);
    }
    // From here d and F mean the decoder's sizes. The cross-attention key and value matrices are
    // checked at this width on both sides, so the encoder states they project must be equally
    // wide.
    d = hp.dec_d_model;
    F = hp.dec_ffn_dim;
    f.get(w.dec_token_embd, M, {d, hp.vocab_size}, "dec.token_embd.weight")
        .get(w.dec_pos_emb, V, {d, hp.max_target_positions}, "dec.pos_emb.weight")
        .get(w.dec_final_norm_w, V, {d}, "dec.final_norm.weight")
        .get(w.dec_final_norm_b, V, {d}, "dec.final_norm.bias");
    for (int i = 0; i < hp.dec_n_layers && f.ok(); ++i) {
        WhisperDecBlock& b = w.dec_blocks[static_cast<size_t>(i)];
        // A decoder block has three normalised stages where the encoder has two: self-attention,
        // cross-attention and the feed-forward pair. In that pair fc1 widens d to F and fc2 brings
        // it back.
        f.get(b.norm_self_w, V, {d}, "dec.blocks.%d.norm_self.weight", i)
            .get(b.norm_self_b, V, {d}, "dec.blocks.%d.norm_self.bias", i)
            .get(b.self_q_w, M, {d, d}, "dec.blocks.%d.self_attn.q.weight", i)
            .get(b.self_q_b, V, {d}, "dec.blocks.%d.self_attn.q.bias", i)
            .get(b.self_k_w, M, {d, d}, "dec.blocks.%d.self_attn.k.weight", i)
            .get(b.self_v_w, M, {d, d}, "dec.blocks.%d.self_attn.v.weight", i)
            .get(b.self_v_b, V, {d}, "dec.blocks.%d.self_attn.v.bias", i)
            .get(b.self_out_w, M, {d, d}, "dec.blocks.%d.self_attn.out.weight", i)
            .get(b.self_out_b, V, {d}, "dec.blocks.%d.self_attn.out.bias", i)
            .get(b.norm_cross_w, V, {d}, "dec.blocks.%d.norm_cross.weight", i)
            .get(b.norm_cross_b, V, {d}, "dec.blocks.%d.norm_cross.bias", i)
            .get(b.cross_q_w, M, {d, d}, "dec.blocks.%d.cross_attn.q.weight", i)
            .get(b.cross_q_b, V, {d}, "dec.blocks.%d.cross_attn.q.bias", i)
            .get(b.cross_k_w, M, {d, d}, "dec.blocks.%d.cross_attn.k.weight", i)
            .get(b.cross_v_w, M, {d, d}, "dec.blocks.%d.cross_attn.v.weight", i)
            .get(b.cross_v_b, V, {d}, "dec.blocks.%d.cross_attn.v.bias", i)
            .get(b.cross_out_w, M, {d, d}, "dec.blocks.%d.cross_attn.out.weight", i)
            .get(b.cross_out_b, V, {d}, "dec.blocks.%d.cross_attn.out.bias", i)
            .get(b.norm_ffn_w, V, {d}, "dec.blocks.%d.norm_ffn.weight", i)
            .get(b.norm_ffn_b, V, {d}, "dec.blocks.%d.norm_ffn.bias", i)
            .get(b.ffn_fc1_w, M, {d, F}, "dec.blocks.%d.ffn.fc1.weight", i)
            .get(b.ffn_fc1_b, V, {F}, "dec.blocks.%d.ffn.fc1.bias", i)
            .get(b.ffn_fc2_w, M, {F, d}, "dec.blocks.%d.ffn.fc2.weight", i)
            .get(b.ffn_fc2_b, V, {d}, "dec.blocks.%d.ffn.fc2.bias", i);
    }
    // The lookups above return no status of their own, so a tensor added to the catalogue must go
    // through the same finder for its failure to show here.
    return f.ok() ? ORVEL_STATUS_OK : ORVEL_STATUS_GGUF_LOAD_ERROR;
}

} // namespace orvel::whisper
