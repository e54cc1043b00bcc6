// SenseVoice weight handles, bound by name, type and shape from the weights
// context the file's tensor descriptions fill.
#pragma once

#include <cstdint>
#include <vector>

#include "ggml.h"
#include "layers/sanm.h"
#include "models/sensevoice/hparams.h"
#include "orvel.h"

namespace orvel::sensevoice {

struct SenseVoiceBlock {
    ggml_tensor* norm_attn_w = nullptr;
    ggml_tensor* norm_attn_b = nullptr;
    ggml_tensor* qkv_w = nullptr;
    ggml_tensor* qkv_b = nullptr;
    ggml_tensor* out_w = nullptr;
    ggml_tensor* out_b = nullptr;
    ggml_tensor* fsmn_w = nullptr;
    ggml_tensor* norm_ffn_w = nullptr;
    ggml_tensor* norm_ffn_b = nullptr;
    ggml_tensor* fc1_w = nullptr;
    ggml_tensor* fc1_b = nullptr;
    ggml_tensor* fc2_w = nullptr;
    ggml_tensor* fc2_b = nullptr;

    sanm::SanmBlockView view() const {
        return {norm_attn_w, norm_attn_b, qkv_w, qkv_b, out_w,  out_b, fsmn_w,
                norm_ffn_w,  norm_ffn_b,  fc1_w, fc1_b, fc2_w, fc2_b};
    }
};

// Handles into the model's weights context; owns none of them.
struct SenseVoiceWeights {
    ggml_tensor* cmvn_shift = nullptr;
    ggml_tensor* cmvn_scale = nullptr;
    ggml_tensor* embed = nullptr; // [d_input, 16]
    SenseVoiceBlock encoders0;
    std::vector<SenseVoiceBlock> encoders; // n_blocks - 1
    ggml_tensor* after_norm_w = nullptr;
    ggml_tensor* after_norm_b = nullptr;
    std::vector<SenseVoiceBlock> tp_encoders; // tp_blocks
    ggml_tensor* tp_norm_w = nullptr;
    ggml_tensor* tp_norm_b = nullptr;
    ggml_tensor* ctc_w = nullptr; // [d_model, vocab]
    ggml_tensor* ctc_b = nullptr;
    bool host = false; // see sanm::SanmBlockParams::host
};

// Binds one block's 13 tensors under `prefix`; 0 or 4 (the lookup logs why).
orvel_status load_block(ggml_context* ctx, const char* prefix, int64_t in_width, int64_t d_model, int64_t d_ff,
                        int64_t kernel_size, SenseVoiceBlock& out);

// 1 for a null context; 4 for a vocabulary not yet known or a tensor that is
// missing or of the wrong type or shape.
orvel_status build_sensevoice_weights(ggml_context* ctx, const SenseVoiceHParams& hp, SenseVoiceWeights& w);

} // namespace orvel::sensevoice
