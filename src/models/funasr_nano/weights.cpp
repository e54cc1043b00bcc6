/*
 * Finds the model's tensors by name in a ggml context and stores their pointers in the weight
 * structs, checking shapes and types against the hyperparameters. The parts are bound in order:
 * encoder, tp encoder, adaptor, token embedding, decoder. The first that doesn't fit ends the
 * loading with an error, and the structs may then be partly filled. No tensor data is copied, so
 * the context must outlive the structs.
 */
#include "models/funasr_nano/weights.h"

#include <cstdio>
#include <string>

#include "core/kv.h"
#include "core/log.h"
#include "core/weights.h"

namespace orvel::funasr_nano {

namespace {

constexpr const char* kTag = "funasr_nano";
constexpr orvel_status kBad = ORVEL_STATUS_GGUF_LOAD_ERROR;
using weights::conv_types;
using weights::f32_types;
using weights::is_matrix_type;
using weights::matrix_types;

// Looked up by name only. It is gathered by get_rows and multiplied as the
// head: ggml's CPU get_rows aborts on the integer and F64 types, and no
// integer type can be multiplied, so only the matrix types pass.
orvel_status find_token_embedding(ggml_context* ctx, const FunAsrNanoHParams& hp, ggml_tensor*& out) {
    const char* name = "dec.token_embd.weight";
    out = ggml_get_tensor(ctx, name);
    if (out == nullptr) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "funasr_nano: missing tensor \"%s\"", name);
        return kBad;
    }
    // ggml puts the innermost dimension first, so a row is one token's vector: a hidden size of 4
    // and 10 tokens give ne = {4, 10, 1, 1}.
    if (out->ne[0] != hp.hidden_size) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "funasr_nano: dec.token_embd.weight ne[0]=%lld, expected %lld",
                static_cast<long long>(out->ne[0]), static_cast<long long>(hp.hidden_size));
        return kBad;
    }
    if (out->ne[1] != hp.vocab_size) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "funasr_nano: dec.token_embd.weight ne[1]=%lld, expected %lld",
                static_cast<long long>(out->ne[1]), static_cast<long long>(hp.vocab_size));
        return kBad;
    }
    // ggml sets unused dimensions to 1, so anything else here means a tensor of higher rank.
    if (out->ne[2] != 1 || out->ne[3] != 1) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "funasr_nano: dec.token_embd.weight must have two dimensions");
        return kBad;
    }
    if (!is_matrix_type(out->type)) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "funasr_nano: dec.token_embd.weight type %s is not supported",
                ggml_type_name(out->type));
        return kBad;
    }
    return ORVEL_STATUS_OK;
}

} // namespace

// Gathers the pointers for the shared decoder code; nothing is copied or owned. The loader below
// fills gate and up but not gate_up, so gate_up must be set before a view is taken.
causal_lm::BlockView DecBlock::view() const {
    causal_lm::BlockView bv;
    bv.attn_norm = norm_attn;
    bv.ffn_norm = norm_ffn;
    bv.wq = q;
    bv.wk = k;
    bv.wv = v;
    bv.wo = o;
    bv.q_norm = q_norm;
    bv.k_norm = k_norm;
    bv.gate_up = gate_up;
    bv.down = down;
    // These blocks have no such tensor, and null says so.
    bv.ffn_scale = nullptr;
    return bv;
}

// Binds one encoder block under `prefix`. in_width applies only to the attention norm and the qkv
// input, because attention already brings the data to d_model; the first block uses this to go
// from d_input to d_model.
orvel_status load_enc_block(ggml_context* ctx, const char* prefix, int64_t in_width, int64_t d_model, int64_t d_ff,
                            int64_t kernel_size, EncBlock& b) {
    if (ctx == nullptr || prefix == nullptr) return ORVEL_STATUS_INVALID_ARGUMENT;
    weights::Finder f(ctx, kTag);
    const std::string p = prefix;
    const auto& M = matrix_types();
    const auto& F = f32_types();
    const int64_t d = d_model;
    // One matrix yields query, key and value together, hence 3 * d outputs: 1536 for a d of 512.
    // The fsmn kernel has a single input channel for each of its d channels, so each channel is
    // filtered on its own.
    f.get(b.norm_attn_w, F, {in_width}, (p + ".norm_attn.weight").c_str())
        .get(b.norm_attn_b, F, {in_width}, (p + ".norm_attn.bias").c_str())
        .get(b.qkv_w, M, {in_width, 3 * d}, (p + ".attn.qkv.weight").c_str())
        .get(b.qkv_b, F, {3 * d}, (p + ".attn.qkv.bias").c_str())
        .get(b.out_w, M, {d, d}, (p + ".attn.out.weight").c_str())
        .get(b.out_b, F, {d}, (p + ".attn.out.bias").c_str())
        .get(b.fsmn_w, conv_types(), {kernel_size, 1, d}, (p + ".attn.fsmn.weight").c_str())
        .get(b.norm_ffn_w, F, {d}, (p + ".norm_ffn.weight").c_str())
        .get(b.norm_ffn_b, F, {d}, (p + ".norm_ffn.bias").c_str())
        .get(b.fc1_w, M, {d, d_ff}, (p + ".ffn.fc1.weight").c_str())
        .get(b.fc1_b, F, {d_ff}, (p + ".ffn.fc1.bias").c_str())
        .get(b.fc2_w, M, {d_ff, d}, (p + ".ffn.fc2.weight").c_str())
        .get(b.fc2_b, F, {d}, (p + ".ffn.fc2.bias").c_str());
    return f.ok() ? ORVEL_STATUS_OK : kBad;
}

orvel_status build_funasr_nano_weights(ggml_context* ctx, const FunAsrNanoHParams& hp, FunAsrNanoWeights& w) {
    if (ctx == nullptr) return ORVEL_STATUS_INVALID_ARGUMENT;
    // encoders0 is loaded in any case, so n_blocks must be at least 1, and the decoder needs a
    // layer. The tp and adaptor lists may be empty. Ruling out negative counts here also protects
    // the casts to size_t below.
    if (hp.n_blocks < 1 || hp.tp_blocks < 0 || hp.adaptor_n_blocks < 0 || hp.n_layers < 1) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "funasr_nano: block counts invalid");
        return kBad;
    }
    const int64_t din = hp.d_input, d = hp.d_model, ff = hp.d_ff, k = hp.kernel_size;
    ORVEL_TRY(load_enc_block(ctx, "enc.encoders0.0", din, d, ff, k, w.encoders0));

    weights::Finder f(ctx, kTag);
    const auto& M = matrix_types();
    const auto& F = f32_types();
    // Long enough for either prefix with the largest int32 index, at most 26 characters.
    char name[64];
    // The counts come from the file: a list's last block must exist before
    // the count sizes it.
    if (hp.n_blocks > 1 && !f.exists("enc.encoders.%d.norm_attn.weight", hp.n_blocks - 2)) return kBad;
    // n_blocks includes encoders0: a count of 9 gives a list of 8 with indices 0 to 7, and 7 is
    // the index probed above. A count of 1 leaves the list empty.
    w.encoders.assign(static_cast<size_t>(hp.n_blocks - 1), EncBlock{});
    for (int32_t i = 0; i + 1 < hp.n_blocks; ++i) {
        std::snprintf(name, sizeof name, "enc.encoders.%d", i);
        ORVEL_TRY(load_enc_block(ctx, name, d, d, ff, k, w.encoders[static_cast<size_t>(i)]));
    }
    if (!f.get(w.after_norm_w, F, {d}, "enc.after_norm.weight").get(w.after_norm_b, F, {d}, "enc.after_norm.bias"))
        return kBad;
    if (hp.tp_blocks > 0 && !f.exists("enc.tp_encoders.%d.norm_attn.weight", hp.tp_blocks - 1)) return kBad;
    w.tp_encoders.assign(static_cast<size_t>(hp.tp_blocks), EncBlock{});
    for (int32_t i = 0; i < hp.tp_blocks; ++i) {
        std::snprintf(name, sizeof name, "enc.tp_encoders.%d", i);
        ORVEL_TRY(load_enc_block(ctx, name, d, d, ff, k, w.tp_encoders[static_cast<size_t>(i)]));
    }
    // Required even when tp_blocks is 0 and the list before it is empty.
    if (!f.get(w.tp_norm_w, F, {d}, "enc.tp_norm.weight").get(w.tp_norm_b, F, {d}, "enc.tp_norm.bias"))
        return kBad;

    // linear1 goes from E to P and linear2 from P to L. The adaptor's blocks then stay at width L,
    // apart from the step through BF inside their feed-forward part.
    const int64_t E = hp.encoder_dim, P = hp.pre_ffn_dim, L = hp.llm_dim, BF = hp.block_ffn_dim;
    if (!f.get(w.linear1_w, M, {E, P}, "adaptor.linear1.weight")
             .get(w.linear1_b, F, {P}, "adaptor.linear1.bias")
             .get(w.linear2_w, M, {P, L}, "adaptor.linear2.weight")
             .get(w.linear2_b, F, {L}, "adaptor.linear2.bias"))
        return kBad;
    if (hp.adaptor_n_blocks > 0 && !f.exists("adaptor.blocks.%d.norm_attn.weight", hp.adaptor_n_blocks - 1))
        return kBad;
    w.adaptor_blocks.assign(static_cast<size_t>(hp.adaptor_n_blocks), AdaptorBlock{});
    for (int32_t i = 0; i < hp.adaptor_n_blocks; ++i) {
        AdaptorBlock& b = w.adaptor_blocks[static_cast<size_t>(i)];
        // Unlike the encoder blocks, these have separate matrices for query, key and value, each L
        // x L.
        f.get(b.norm_attn_w, F, {L}, "adaptor.blocks.%d.norm_attn.weight", i)
            .get(b.norm_attn_b, F, {L}, "adaptor.blocks.%d.norm_attn.bias", i)
            .get(b.q_w, M, {L, L}, "adaptor.blocks.%d.attn.q.weight", i)
            .get(b.q_b, F, {L}, "adaptor.blocks.%d.attn.q.bias", i)
            .get(b.k_w, M, {L, L}, "adaptor.blocks.%d.attn.k.weight", i)
            .get(b.k_b, F, {L}, "adaptor.blocks.%d.attn.k.bias", i)
            .get(b.v_w, M, {L, L}, "adaptor.blocks.%d.attn.v.weight", i)
            .get(b.v_b, F, {L}, "adaptor.blocks.%d.attn.v.bias", i)
            .get(b.out_w, M, {L, L}, "adaptor.blocks.%d.attn.out.weight", i)
            .get(b.out_b, F, {L}, "adaptor.blocks.%d.attn.out.bias", i)
            .get(b.norm_ffn_w, F, {L}, "adaptor.blocks.%d.norm_ffn.weight", i)
            .get(b.norm_ffn_b, F, {L}, "adaptor.blocks.%d.norm_ffn.bias", i)
            .get(b.fc1_w, M, {L, BF}, "adaptor.blocks.%d.ffn.fc1.weight", i)
            .get(b.fc1_b, F, {BF}, "adaptor.blocks.%d.ffn.fc1.bias", i)
            .get(b.fc2_w, M, {BF, L}, "adaptor.blocks.%d.ffn.fc2.weight", i)
            .get(b.fc2_b, F, {L}, "adaptor.blocks.%d.ffn.fc2.bias", i);
        // Checked once per block, so a bad block stops the loading before the next one is looked
        // up.
        if (!f) return kBad;
    }

    ORVEL_TRY(find_token_embedding(ctx, hp, w.token_embd));

    // head_dim is a value of its own, so nq * hd need not equal H; the o matrix leads back to H.
    // With 16 query heads, 8 key/value heads and a head_dim of 64, q has 1024 outputs and k and v
    // have 512.
    const int64_t H = hp.hidden_size, I = hp.intermediate_size, hd = hp.head_dim;
    const int64_t nq = hp.dec_n_heads, nkv = hp.n_kv_heads;
    if (!f.exists("dec.layers.%d.norm_attn.weight", hp.n_layers - 1)) return kBad;
    w.dec_blocks.assign(static_cast<size_t>(hp.n_layers), DecBlock{});
    for (int32_t i = 0; i < hp.n_layers; ++i) {
        DecBlock& b = w.dec_blocks[static_cast<size_t>(i)];
        // q_norm and k_norm are as wide as a single head, not as all heads together. No biases are
        // looked up for the decoder.
        f.get(b.norm_attn, F, {H}, "dec.layers.%d.norm_attn.weight", i)
            .get(b.norm_ffn, F, {H}, "dec.layers.%d.norm_ffn.weight", i)
            .get(b.q, M, {H, nq * hd}, "dec.layers.%d.attn.q.weight", i)
            .get(b.k, M, {H, nkv * hd}, "dec.layers.%d.attn.k.weight", i)
            .get(b.v, M, {H, nkv * hd}, "dec.layers.%d.attn.v.weight", i)
            .get(b.o, M, {nq * hd, H}, "dec.layers.%d.attn.o.weight", i)
            .get(b.q_norm, F, {hd}, "dec.layers.%d.attn.q_norm.weight", i)
            .get(b.k_norm, F, {hd}, "dec.layers.%d.attn.k_norm.weight", i)
            .get(b.gate, M, {H, I}, "dec.layers.%d.ffn.gate.weight", i)
            .get(b.up, M, {H, I}, "dec.layers.%d.ffn.up.weight", i)
            .get(b.down, M, {I, H}, "dec.layers.%d.ffn.down.weight", i);
        // Has to come before the type comparison, which follows the gate and up pointers.
        if (!f) return kBad;
        // The lookups test each tensor against the allowed types and the same shape, but not
        // against each other, so a pair of two different allowed types is caught only here.
        if (b.gate->type != b.up->type) {
            log_msg(ORVEL_LOG_LEVEL_ERROR, "funasr_nano: ffn gate/up dtype mismatch at layer %d", i);
            return kBad;
        }
    }
    // No separate output head is loaded, because the token embedding is also multiplied as the
    // head.
    if (!f.get(w.output_norm, F, {H}, "dec.output_norm.weight")) return kBad;
    return ORVEL_STATUS_OK;
}

} // namespace orvel::funasr_nano
