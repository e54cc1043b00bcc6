/*
 * Fills a VoxtralWeights with the tensors of a ggml context: encoder convolutions and blocks, the
 * projector, then the decoder. Each lookup passes the finder a set of types, a shape computed from
 * the hyperparameters and a tensor name, and the first one to fail ends the build with a load
 * error. Both block vectors are sized from the hyperparameters before their layers are bound.
 */
#include "models/voxtral/weights.h"

#include "core/log.h"
#include "core/weights.h"

namespace orvel::voxtral {

namespace {
constexpr const char* kTag = "voxtral";
constexpr orvel_status kBad = ORVEL_STATUS_GGUF_LOAD_ERROR;
} // namespace

// A failure returns at once and leaves `w` partly filled, with earlier fields set and later ones
// as they were, so the caller must use `w` only after ORVEL_STATUS_OK.
orvel_status build_voxtral_weights(ggml_context* ctx, const VoxtralHParams& hp, VoxtralWeights& w) {
    if (ctx == nullptr) return ORVEL_STATUS_INVALID_ARGUMENT;
    weights::Finder f(ctx, kTag);
    const auto& M = weights::matrix_types();
    const auto& CV = weights::conv_types();
    const auto& F = weights::f32_types();
    // Shapes below follow ggml order, row length first: a matrix {d, ff} takes vectors of d values
    // and yields ff.
    const int64_t d = hp.enc_d_model, ff = hp.enc_ffn_dim, mels = hp.num_mel_bins, P = hp.max_source_positions;
    const int64_t h = hp.hidden_size, V = hp.vocab_size, m = hp.intermediate_size;
    // Head counts are widened before multiplying, so the product is 64-bit. q and kv come from
    // head_dim and not from h: 32 heads of 128 give q = 4096, and 8 key/value heads give kv =
    // 1024, whatever hidden_size is.
    const int64_t q = static_cast<int64_t>(hp.n_heads) * hp.head_dim;
    const int64_t kv = static_cast<int64_t>(hp.n_kv_heads) * hp.head_dim;

    if (!f.get(w.conv0_w, CV, {3, mels, d}, "enc.conv.0.weight") || !f.get(w.conv0_b, F, {d}, "enc.conv.0.bias") ||
        !f.get(w.conv1_w, CV, {3, d, d}, "enc.conv.1.weight") || !f.get(w.conv1_b, F, {d}, "enc.conv.1.bias") ||
        !f.get(w.pos_emb, F, {d, P}, "enc.pos_emb.weight") || !f.get(w.ln_post_w, F, {d}, "enc.ln_post.weight") ||
        !f.get(w.ln_post_b, F, {d}, "enc.ln_post.bias"))
        return kBad;

    // The layer counts come from the file: the last layer must exist before a
    // count sizes a vector.
    if (!f.exists("enc.blocks.%d.norm_attn.weight", hp.enc_n_layers - 1)) return kBad;
    w.enc_blocks.assign(static_cast<size_t>(hp.enc_n_layers), VoxtralEncBlock{});
    // The key projection binds a weight but no bias, unlike query, value and output.
    for (int i = 0; i < hp.enc_n_layers; ++i) {
        VoxtralEncBlock& b = w.enc_blocks[static_cast<size_t>(i)];
        if (!f.get(b.norm_attn_w, F, {d}, "enc.blocks.%d.norm_attn.weight", i) ||
            !f.get(b.norm_attn_b, F, {d}, "enc.blocks.%d.norm_attn.bias", i) ||
            !f.get(b.q_w, M, {d, d}, "enc.blocks.%d.attn.q.weight", i) ||
            !f.get(b.q_b, F, {d}, "enc.blocks.%d.attn.q.bias", i) ||
            !f.get(b.k_w, M, {d, d}, "enc.blocks.%d.attn.k.weight", i) ||
            !f.get(b.v_w, M, {d, d}, "enc.blocks.%d.attn.v.weight", i) ||
            !f.get(b.v_b, F, {d}, "enc.blocks.%d.attn.v.bias", i) ||
            !f.get(b.out_w, M, {d, d}, "enc.blocks.%d.attn.out.weight", i) ||
            !f.get(b.out_b, F, {d}, "enc.blocks.%d.attn.out.bias", i) ||
            !f.get(b.norm_ffn_w, F, {d}, "enc.blocks.%d.norm_ffn.weight", i) ||
            !f.get(b.norm_ffn_b, F, {d}, "enc.blocks.%d.norm_ffn.bias", i) ||
            !f.get(b.fc1_w, M, {d, ff}, "enc.blocks.%d.ffn.fc1.weight", i) ||
            !f.get(b.fc1_b, F, {ff}, "enc.blocks.%d.ffn.fc1.bias", i) ||
            !f.get(b.fc2_w, M, {ff, d}, "enc.blocks.%d.ffn.fc2.weight", i) ||
            !f.get(b.fc2_b, F, {d}, "enc.blocks.%d.ffn.fc2.bias", i))
            return kBad;
    }

    // The head is its own tensor whatever tie_word_embeddings says.
    if (!f.get(w.proj1_w, M, {hp.proj_input_dim, h}, "proj.linear_1.weight") ||
        !f.get(w.proj2_w, M, {h, h}, "proj.linear_2.weight") ||
        !f.get(w.token_embd, M, {h, V}, "dec.token_embd.weight") || !f.get(w.output, M, {h, V}, "dec.output.weight"))
        return kBad;

    // Same probe as for the encoder, before n_layers sizes dec_blocks; n_layers = 4 asks for block
    // 3.
    if (!f.exists("dec.blocks.%d.norm_attn.weight", hp.n_layers - 1)) return kBad;
    w.dec_blocks.assign(static_cast<size_t>(hp.n_layers), VoxtralDecBlock{});
    for (int i = 0; i < hp.n_layers; ++i) {
        VoxtralDecBlock& b = w.dec_blocks[static_cast<size_t>(i)];
        if (!f.get(b.norm_attn, F, {h}, "dec.blocks.%d.norm_attn.weight", i) ||
            !f.get(b.norm_ffn, F, {h}, "dec.blocks.%d.norm_ffn.weight", i) ||
            !f.get(b.q, M, {h, q}, "dec.blocks.%d.attn.q.weight", i) ||
            !f.get(b.k, M, {h, kv}, "dec.blocks.%d.attn.k.weight", i) ||
            !f.get(b.v, M, {h, kv}, "dec.blocks.%d.attn.v.weight", i) ||
            !f.get(b.o, M, {q, h}, "dec.blocks.%d.attn.o.weight", i) ||
            !f.get(b.gate, M, {h, m}, "dec.blocks.%d.ffn.gate.weight", i) ||
            !f.get(b.up, M, {h, m}, "dec.blocks.%d.ffn.up.weight", i) ||
            !f.get(b.down, M, {m, h}, "dec.blocks.%d.ffn.down.weight", i))
            return kBad;
        // The finder takes gate and up one at a time, so each can pass with a type of its own;
        // this is where the two are compared. Both pointers may be read because their lookups have
        // succeeded by now. The log prints the ggml type enum values as numbers.
        if (b.gate->type != b.up->type) {
            log_msg(ORVEL_LOG_LEVEL_ERROR, "voxtral: ffn gate/up dtype mismatch at layer %d (%d vs %d)", i,
                    static_cast<int>(b.gate->type), static_cast<int>(b.up->type));
            return kBad;
        }
    }
    if (!f.get(w.output_norm, F, {h}, "dec.output_norm.weight")) return kBad;
    return ORVEL_STATUS_OK;
}

} // namespace orvel::voxtral
