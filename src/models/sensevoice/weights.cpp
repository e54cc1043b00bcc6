/*
 * Fills the weight handles by looking up each tensor under a fixed name with the types and shape
 * that the hyperparameters imply. build_sensevoice_weights goes from the front end through the two
 * encoder stacks to the CTC head, and load_block does the same work for one block under a given
 * prefix. The first failed lookup ends the walk, so handles may be partly filled after an error
 * and are complete only on ORVEL_STATUS_OK. The vocabulary size must be set beforehand, because it
 * gives the head its shape.
 */
#include "models/sensevoice/weights.h"

#include <cstdio>
#include <string>

#include "core/log.h"
#include "core/weights.h"

namespace orvel::sensevoice {

namespace {

constexpr const char* kTag = "sensevoice";
using weights::conv_types;
using weights::f32_types;
using weights::matrix_types;

// Stores the lookup's result even when it is null, so a failed bind clears that one handle; in the
// && and || chains below, the handles after it are not touched.
bool bind(ggml_context* ctx, ggml_tensor*& out, const std::string& name, const std::vector<ggml_type>& types,
          const std::vector<int64_t>& ne) {
    out = weights::find_tensor(ctx, name.c_str(), types, ne, kTag);
    return out != nullptr;
}

} // namespace

// in_width reaches only the attention norm and the input side of qkv. Everything after that
// projection is d_model wide, which lets one function serve both the first block and the
// equal-width ones.
orvel_status load_block(ggml_context* ctx, const char* prefix, int64_t in_width, int64_t d_model, int64_t d_ff,
                        int64_t kernel_size, SenseVoiceBlock& b) {
    if (ctx == nullptr || prefix == nullptr) return ORVEL_STATUS_INVALID_ARGUMENT;
    const std::string p = prefix;
    const int64_t d = d_model;
    // Shapes are in ggml order, input width first, so a matrix is {in, out}. Query, key and value
    // share one matrix: with d = 512 its output is 1536 wide. The fsmn kernel has a single input
    // channel for each of its d filters, the layout of a depthwise convolution.
    const bool ok = bind(ctx, b.norm_attn_w, p + ".norm_attn.weight", f32_types(), {in_width}) &&
                    bind(ctx, b.norm_attn_b, p + ".norm_attn.bias", f32_types(), {in_width}) &&
                    bind(ctx, b.qkv_w, p + ".attn.qkv.weight", matrix_types(), {in_width, 3 * d}) &&
                    bind(ctx, b.qkv_b, p + ".attn.qkv.bias", f32_types(), {3 * d}) &&
                    bind(ctx, b.out_w, p + ".attn.out.weight", matrix_types(), {d, d}) &&
                    bind(ctx, b.out_b, p + ".attn.out.bias", f32_types(), {d}) &&
                    bind(ctx, b.fsmn_w, p + ".attn.fsmn.weight", conv_types(), {kernel_size, 1, d}) &&
                    bind(ctx, b.norm_ffn_w, p + ".norm_ffn.weight", f32_types(), {d}) &&
                    bind(ctx, b.norm_ffn_b, p + ".norm_ffn.bias", f32_types(), {d}) &&
                    bind(ctx, b.fc1_w, p + ".ffn.fc1.weight", matrix_types(), {d, d_ff}) &&
                    bind(ctx, b.fc1_b, p + ".ffn.fc1.bias", f32_types(), {d_ff}) &&
                    bind(ctx, b.fc2_w, p + ".ffn.fc2.weight", matrix_types(), {d_ff, d}) &&
                    bind(ctx, b.fc2_b, p + ".ffn.fc2.bias", f32_types(), {d});
    return ok ? ORVEL_STATUS_OK : ORVEL_STATUS_GGUF_LOAD_ERROR;
}

orvel_status build_sensevoice_weights(ggml_context* ctx, const SenseVoiceHParams& hp, SenseVoiceWeights& w) {
    if (ctx == nullptr) return ORVEL_STATUS_INVALID_ARGUMENT;
    // V sizes both head tensors, so an unset vocabulary is reported here by its cause rather than
    // later as a shape mismatch.
    if (hp.vocab_size <= 0) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "sensevoice: build_sensevoice_weights called before tokenizer load (vocab_size=%d)",
                hp.vocab_size);
        return ORVEL_STATUS_GGUF_LOAD_ERROR;
    }
    constexpr orvel_status kBad = ORVEL_STATUS_GGUF_LOAD_ERROR;
    const int64_t din = hp.d_input, d = hp.d_model, ff = hp.d_ff, k = hp.kernel_size, V = hp.vocab_size;
    // The embedding rows are din wide, like the CMVN vectors and the first block's input, not d.
    if (!bind(ctx, w.cmvn_shift, "frontend.cmvn.shift", f32_types(), {din}) ||
        !bind(ctx, w.cmvn_scale, "frontend.cmvn.scale", f32_types(), {din}) ||
        !bind(ctx, w.embed, "enc.embed.weight", f32_types(), {din, k_embed_rows}))
        return kBad;
    // The one block that changes width, from din to d, which is why it is held apart from the
    // vector.
    orvel_status st = load_block(ctx, "enc.encoders0.0", din, d, ff, k, w.encoders0);
    if (st != ORVEL_STATUS_OK) return st;
    char name[64];
    // n_blocks counts the first block too: with n_blocks = 50 this holds 49 blocks, named
    // enc.encoders.0 to enc.encoders.48. The vector gets its full size first, so load_block can
    // write into its elements in place.
    w.encoders.assign(static_cast<size_t>(hp.n_blocks - 1), SenseVoiceBlock{});
    for (int32_t i = 0; i + 1 < hp.n_blocks; ++i) {
        std::snprintf(name, sizeof name, "enc.encoders.%d", i);
        st = load_block(ctx, name, d, d, ff, k, w.encoders[static_cast<size_t>(i)]);
        if (st != ORVEL_STATUS_OK) return st;
    }
    if (!bind(ctx, w.after_norm_w, "enc.after_norm.weight", f32_types(), {d}) ||
        !bind(ctx, w.after_norm_b, "enc.after_norm.bias", f32_types(), {d}))
        return kBad;
    // A count of zero leaves the vector empty and skips the loop, yet the tp_norm tensors below
    // are still required.
    w.tp_encoders.assign(static_cast<size_t>(hp.tp_blocks), SenseVoiceBlock{});
    for (int32_t i = 0; i < hp.tp_blocks; ++i) {
        std::snprintf(name, sizeof name, "enc.tp_encoders.%d", i);
        st = load_block(ctx, name, d, d, ff, k, w.tp_encoders[static_cast<size_t>(i)]);
        if (st != ORVEL_STATUS_OK) return st;
    }
    // The head maps d to V scores; its bias has one entry for each vocabulary id.
    if (!bind(ctx, w.tp_norm_w, "enc.tp_norm.weight", f32_types(), {d}) ||
        !bind(ctx, w.tp_norm_b, "enc.tp_norm.bias", f32_types(), {d}) ||
        !bind(ctx, w.ctc_w, "ctc.head.weight", matrix_types(), {d, V}) ||
        !bind(ctx, w.ctc_b, "ctc.head.bias", f32_types(), {V}))
        return kBad;
    return ORVEL_STATUS_OK;
}

} // namespace orvel::sensevoice
