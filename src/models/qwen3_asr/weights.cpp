/*
 * Fills the weight records from a ggml context, checking each tensor's type and shape against the
 * hyperparameters, so that graph builders can use the handles without checking again. The look-ups
 * go from the encoder's convolutions through its blocks and projections to the token embedding,
 * the decoder blocks and the final norm, and stop at the first failure. Most go through one
 * weights::Finder; the token embedding has its own function with its own messages. Only pointers
 * are stored, so the context must outlive the records.
 */
#include "models/qwen3_asr/weights.h"

#include "core/log.h"
#include "core/weights.h"

namespace orvel::qwen3_asr {

namespace {

constexpr const char* kTag = "qwen3_asr";
constexpr orvel_status kBad = ORVEL_STATUS_GGUF_LOAD_ERROR;
using weights::conv_types;
using weights::f32_types;
using weights::is_matrix_type;
using weights::matrix_types;

// Looked up by name only: any matrix type, exactly two dimensions. ggml's
// CPU get_rows has no kernel for the other types, and this is also the head.
orvel_status find_token_embedding(ggml_context* ctx, const QwenAsrHParams& hp, ggml_tensor*& out) {
    const char* name = "dec.token_embd.weight";
    out = ggml_get_tensor(ctx, name);
    if (out == nullptr) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "qwen3_asr: missing tensor \"%s\"", name);
        return kBad;
    }
    // In ggml ne[0] is the length of a row, so the table holds one row of dec_hidden values per
    // token id.
    if (out->ne[0] != hp.dec_hidden) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "qwen3_asr: dec.token_embd.weight ne[0]=%lld, expected %lld",
                static_cast<long long>(out->ne[0]), static_cast<long long>(hp.dec_hidden));
        return kBad;
    }
    if (out->ne[1] != hp.dec_vocab_size) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "qwen3_asr: dec.token_embd.weight ne[1]=%lld, expected %lld",
                static_cast<long long>(out->ne[1]), static_cast<long long>(hp.dec_vocab_size));
        return kBad;
    }
    // A ggml tensor always carries four extents, and unused ones are 1; this is how a third or
    // fourth dimension shows.
    if (out->ne[2] != 1 || out->ne[3] != 1) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "qwen3_asr: dec.token_embd.weight must have two dimensions");
        return kBad;
    }
    if (!is_matrix_type(out->type)) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "qwen3_asr: dec.token_embd.weight type %s is not supported",
                ggml_type_name(out->type));
        return kBad;
    }
    return ORVEL_STATUS_OK;
}

} // namespace

// Each halving rounds up: 128 gives 64, 32, 16 and 100 gives 50, 25, 13. An input of 0 stays 0.
int32_t aftercnn_len(int32_t x) { return ((((x + 1) / 2) + 1) / 2 + 1) / 2; }

// On failure w is left partly filled and must not be used. host_kernels is not touched, and
// gate_up is only reset to null with its block.
orvel_status build_qwen3_asr_weights(ggml_context* ctx, const QwenAsrHParams& hp, QwenAsrWeights& w) {
    if (ctx == nullptr) return ORVEL_STATUS_INVALID_ARGUMENT;
    weights::Finder f(ctx, kTag);
    // Three sets of accepted types: M for matrices, CV for convolution kernels, and F for biases
    // and norms, which have to be plain f32.
    const auto& M = matrix_types();
    const auto& CV = conv_types();
    const auto& F = f32_types();
    const int64_t D = hp.enc_d_model, C = hp.enc_downsample_hidden, FF = hp.enc_ffn_dim, O = hp.enc_output_dim;
    const int64_t H = hp.dec_hidden, I = hp.dec_intermediate, h = hp.dec_head_dim;
    const int64_t nq = hp.dec_n_heads, nkv = hp.dec_n_kv_heads;
    // The mel axis shrinks with the convolutions too. With 128 bins 16 remain, so 480 channels,
    // for example, make conv_out's input 480 * 16 = 7680 wide.
    const int64_t Mp = aftercnn_len(hp.enc_num_mel_bins);

    // Shapes are in ggml order, fastest axis first: a kernel is width, height, input channels,
    // output channels, and a matrix is input width, then output width.
    if (!f.get(w.conv0_w, CV, {3, 3, 1, C}, "enc.conv.0.weight") || !f.get(w.conv0_b, F, {C}, "enc.conv.0.bias") ||
        !f.get(w.conv1_w, CV, {3, 3, C, C}, "enc.conv.1.weight") || !f.get(w.conv1_b, F, {C}, "enc.conv.1.bias") ||
        !f.get(w.conv2_w, CV, {3, 3, C, C}, "enc.conv.2.weight") || !f.get(w.conv2_b, F, {C}, "enc.conv.2.bias") ||
        !f.get(w.conv_out_w, M, {C * Mp, D}, "enc.conv_out.weight"))
        return kBad;

    // The layer counts come from the file: the last layer must exist before a
    // count sizes a vector.
    if (!f.exists("enc.blocks.%d.norm_attn.weight", hp.enc_n_layers - 1)) return kBad;
    // For a count of 0 the check above asks for block -1, which a file with blocks numbered from 0
    // does not have, so the cast gets a positive number.
    w.enc_blocks.assign(static_cast<size_t>(hp.enc_n_layers), QwenAsrEncBlock{});
    for (int i = 0; i < hp.enc_n_layers; ++i) {
        QwenAsrEncBlock& b = w.enc_blocks[static_cast<size_t>(i)];
        if (!f.get(b.norm_attn_w, F, {D}, "enc.blocks.%d.norm_attn.weight", i) ||
            !f.get(b.norm_attn_b, F, {D}, "enc.blocks.%d.norm_attn.bias", i) ||
            !f.get(b.q_w, M, {D, D}, "enc.blocks.%d.attn.q.weight", i) ||
            !f.get(b.q_b, F, {D}, "enc.blocks.%d.attn.q.bias", i) ||
            !f.get(b.k_w, M, {D, D}, "enc.blocks.%d.attn.k.weight", i) ||
            !f.get(b.k_b, F, {D}, "enc.blocks.%d.attn.k.bias", i) ||
            !f.get(b.v_w, M, {D, D}, "enc.blocks.%d.attn.v.weight", i) ||
            !f.get(b.v_b, F, {D}, "enc.blocks.%d.attn.v.bias", i) ||
            !f.get(b.out_w, M, {D, D}, "enc.blocks.%d.attn.out.weight", i) ||
            !f.get(b.out_b, F, {D}, "enc.blocks.%d.attn.out.bias", i) ||
            !f.get(b.norm_ffn_w, F, {D}, "enc.blocks.%d.norm_ffn.weight", i) ||
            !f.get(b.norm_ffn_b, F, {D}, "enc.blocks.%d.norm_ffn.bias", i) ||
            !f.get(b.fc1_w, M, {D, FF}, "enc.blocks.%d.ffn.fc1.weight", i) ||
            !f.get(b.fc1_b, F, {FF}, "enc.blocks.%d.ffn.fc1.bias", i) ||
            !f.get(b.fc2_w, M, {FF, D}, "enc.blocks.%d.ffn.fc2.weight", i) ||
            !f.get(b.fc2_b, F, {D}, "enc.blocks.%d.ffn.fc2.bias", i))
            return kBad;
    }
    if (!f.get(w.ln_post_w, F, {D}, "enc.ln_post.weight") || !f.get(w.ln_post_b, F, {D}, "enc.ln_post.bias") ||
        !f.get(w.proj1_w, M, {D, D}, "enc.proj1.weight") || !f.get(w.proj1_b, F, {D}, "enc.proj1.bias") ||
        !f.get(w.proj2_w, M, {D, O}, "enc.proj2.weight") || !f.get(w.proj2_b, F, {O}, "enc.proj2.bias"))
        return kBad;

    // The only vocabulary-sized tensor looked up: the same table turns ids into vectors and hidden
    // states into scores.
    const orvel_status st = find_token_embedding(ctx, hp, w.token_embd);
    if (st != ORVEL_STATUS_OK) return st;

    if (!f.exists("dec.blocks.%d.norm_attn.weight", hp.dec_n_layers - 1)) return kBad;
    w.dec_blocks.assign(static_cast<size_t>(hp.dec_n_layers), QwenAsrDecBlock{});
    for (int i = 0; i < hp.dec_n_layers; ++i) {
        QwenAsrDecBlock& b = w.dec_blocks[static_cast<size_t>(i)];
        // The head size is a parameter of its own and need not be H / nq: with H = 1024, 16 heads
        // of 128 make q 2048 wide, while 8 key/value heads make k and v 1024. q_norm and k_norm
        // have length h because they act on one head at a time.
        if (!f.get(b.norm_attn, F, {H}, "dec.blocks.%d.norm_attn.weight", i) ||
            !f.get(b.norm_ffn, F, {H}, "dec.blocks.%d.norm_ffn.weight", i) ||
            !f.get(b.q, M, {H, nq * h}, "dec.blocks.%d.attn.q.weight", i) ||
            !f.get(b.k, M, {H, nkv * h}, "dec.blocks.%d.attn.k.weight", i) ||
            !f.get(b.v, M, {H, nkv * h}, "dec.blocks.%d.attn.v.weight", i) ||
            !f.get(b.o, M, {nq * h, H}, "dec.blocks.%d.attn.o.weight", i) ||
            !f.get(b.q_norm, F, {h}, "dec.blocks.%d.attn.q_norm.weight", i) ||
            !f.get(b.k_norm, F, {h}, "dec.blocks.%d.attn.k_norm.weight", i) ||
            !f.get(b.gate, M, {H, I}, "dec.blocks.%d.ffn.gate.weight", i) ||
            !f.get(b.up, M, {H, I}, "dec.blocks.%d.ffn.up.weight", i) ||
            !f.get(b.down, M, {I, H}, "dec.blocks.%d.ffn.down.weight", i))
            return kBad;
        // The two matrices are later packed into the single tensor gate_up, and a ggml tensor has
        // one type for all its data. Their shapes already agree, both having been checked as {H,
        // I}.
        if (b.gate->type != b.up->type) {
            log_msg(ORVEL_LOG_LEVEL_ERROR, "qwen3_asr: ffn gate/up dtype mismatch at layer %d (%d vs %d)", i,
                    static_cast<int>(b.gate->type), static_cast<int>(b.up->type));
            return kBad;
        }
    }
    if (!f.get(w.output_norm, F, {H}, "dec.output_norm.weight")) return kBad;
    return ORVEL_STATUS_OK;
}

} // namespace orvel::qwen3_asr
