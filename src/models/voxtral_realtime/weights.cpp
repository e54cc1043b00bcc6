/*
 * Fills the model's weight handles by looking tensors up by name and checking them against a type
 * class and a shape worked out from the hyperparameters. The look-ups run from the embedder
 * through the encoder blocks, the projector, the token table and the decoder blocks to the final
 * norm. The first failed look-up or type check ends the build with a status other than OK and
 * leaves the records partly filled, so they may be used only after OK. The decoder's packed
 * gate_up and the host_kernels flag are not set here.
 */
#include "models/voxtral_realtime/weights.h"

#include "core/log.h"
#include "core/weights.h"

namespace orvel::voxtral_realtime {

namespace {

// Handed to the Finder as the name of the model whose tensors it looks up.
constexpr const char* kTag = "voxtral_realtime";
constexpr orvel_status kBad = ORVEL_STATUS_GGUF_LOAD_ERROR;

// The matrix look-up accepts a set of types, so gate and up can each pass it and still differ from
// one another. This catches such a pair and logs the stack and the layer.
bool same_type(const ggml_tensor* gate, const ggml_tensor* up, const char* which, int layer) {
    if (gate->type == up->type) return true;
    log_msg(ORVEL_LOG_LEVEL_ERROR, "voxtral_realtime: %s ffn gate/up dtype mismatch at layer %d", which, layer);
    return false;
}

} // namespace

orvel_status build_weights(ggml_context* ctx, const HParams& hp, Weights& w) {
    if (ctx == nullptr) return ORVEL_STATUS_INVALID_ARGUMENT;
    weights::Finder f(ctx, kTag);
    const auto& M = weights::matrix_types();
    const auto& K = weights::conv_types();
    const auto& V = weights::f32_types();
    // Head widths need not add up to the model width, so attention matrices are sized by heads
    // times head_dim: 32 heads of 64 give A = 2048 even where d is 1280. The cast comes before the
    // product, which is then taken in 64 bits.
    const int64_t d = hp.enc_d_model, A = static_cast<int64_t>(hp.enc_n_heads) * hp.enc_head_dim,
                  F = hp.enc_ffn_dim, h = hp.dec_hidden, Q = static_cast<int64_t>(hp.dec_n_heads) * hp.dec_head_dim,
                  KV = static_cast<int64_t>(hp.dec_n_kv_heads) * hp.dec_head_dim, I = hp.dec_intermediate;

    // Shapes are in ggml order, innermost dimension first: a convolution weight is kernel width 3,
    // then input channels, then output channels.
    if (!f.get(w.conv0_w, K, {3, hp.num_mel_bins, d}, "enc.conv.0.weight")
             .get(w.conv0_b, V, {d}, "enc.conv.0.bias")
             .get(w.conv1_w, K, {3, d, d}, "enc.conv.1.weight")
             .get(w.conv1_b, V, {d}, "enc.conv.1.bias")
             .get(w.enc_final_norm, V, {d}, "enc.final_norm.weight"))
        return kBad;

    // The layer counts come from the file: the last layer must exist before a
    // count sizes a vector.
    if (!f.exists("enc.blocks.%d.norm_attn.weight", hp.enc_n_layers - 1)) return kBad;
    // Assigning fresh blocks also clears handles left by an earlier build. The check above proves
    // only the last layer; a gap in the middle is found by the look-ups in the loop.
    w.enc_blocks.assign(static_cast<size_t>(hp.enc_n_layers), EncBlock{});
    for (int i = 0; i < hp.enc_n_layers; ++i) {
        EncBlock& b = w.enc_blocks[static_cast<size_t>(i)];
        // A matrix {in, out} maps in values to out values. The key projection, gate and up have no
        // bias; query, value, output and down do.
        if (!f.get(b.norm_attn, V, {d}, "enc.blocks.%d.norm_attn.weight", i)
                 .get(b.q_w, M, {d, A}, "enc.blocks.%d.attn.q.weight", i)
                 .get(b.q_b, V, {A}, "enc.blocks.%d.attn.q.bias", i)
                 .get(b.k_w, M, {d, A}, "enc.blocks.%d.attn.k.weight", i)
                 .get(b.v_w, M, {d, A}, "enc.blocks.%d.attn.v.weight", i)
                 .get(b.v_b, V, {A}, "enc.blocks.%d.attn.v.bias", i)
                 .get(b.out_w, M, {A, d}, "enc.blocks.%d.attn.out.weight", i)
                 .get(b.out_b, V, {d}, "enc.blocks.%d.attn.out.bias", i)
                 .get(b.norm_ffn, V, {d}, "enc.blocks.%d.norm_ffn.weight", i)
                 .get(b.gate, M, {d, F}, "enc.blocks.%d.ffn.gate.weight", i)
                 .get(b.up, M, {d, F}, "enc.blocks.%d.ffn.up.weight", i)
                 .get(b.down_w, M, {F, d}, "enc.blocks.%d.ffn.down.weight", i)
                 .get(b.down_b, V, {d}, "enc.blocks.%d.ffn.down.bias", i))
            return kBad;
        if (!same_type(b.gate, b.up, "enc", i)) return kBad;
    }
    // The token table holds one row of h values per vocabulary entry. As it is also the head, no
    // separate output matrix is looked up.
    if (!f.get(w.proj1, M, {hp.proj_input_dim, h}, "proj.linear_1.weight")
             .get(w.proj2, M, {h, h}, "proj.linear_2.weight")
             .get(w.token_embd, M, {h, hp.vocab_size}, "dec.token_embd.weight"))
        return kBad;

    if (!f.exists("dec.blocks.%d.norm_attn.weight", hp.dec_n_layers - 1)) return kBad;
    w.dec_blocks.assign(static_cast<size_t>(hp.dec_n_layers), DecBlock{});
    // Keys and values may have fewer heads than queries: with head_dim 128, 32 query heads give Q
    // = 4096 and 8 key/value heads give KV = 1024. The ada pair narrows h to ada_hidden and widens
    // it back.
    for (int i = 0; i < hp.dec_n_layers; ++i) {
        DecBlock& b = w.dec_blocks[static_cast<size_t>(i)];
        if (!f.get(b.norm_attn, V, {h}, "dec.blocks.%d.norm_attn.weight", i)
                 .get(b.norm_ffn, V, {h}, "dec.blocks.%d.norm_ffn.weight", i)
                 .get(b.q, M, {h, Q}, "dec.blocks.%d.attn.q.weight", i)
                 .get(b.k, M, {h, KV}, "dec.blocks.%d.attn.k.weight", i)
                 .get(b.v, M, {h, KV}, "dec.blocks.%d.attn.v.weight", i)
                 .get(b.o, M, {Q, h}, "dec.blocks.%d.attn.o.weight", i)
                 .get(b.gate, M, {h, I}, "dec.blocks.%d.ffn.gate.weight", i)
                 .get(b.up, M, {h, I}, "dec.blocks.%d.ffn.up.weight", i)
                 .get(b.down, M, {I, h}, "dec.blocks.%d.ffn.down.weight", i)
                 .get(b.ada1, M, {h, hp.ada_hidden}, "dec.blocks.%d.ada.linear_1.weight", i)
                 .get(b.ada2, M, {hp.ada_hidden, h}, "dec.blocks.%d.ada.linear_2.weight", i))
            return kBad;
        if (!same_type(b.gate, b.up, "dec", i)) return kBad;
    }
    // The frequency vector is half the time embedding's width, so a width of 32 needs 16 entries.
    if (!f.get(w.output_norm, V, {h}, "dec.output_norm.weight")
             .get(w.time_inv_freq, V, {hp.time_embed_dim / 2}, "dec.time_embed.inv_freq"))
        return kBad;
    return ORVEL_STATUS_OK;
}

} // namespace orvel::voxtral_realtime
