// Fun-ASR-Nano weight handles, bound by name, type and shape from the
// weights context the file's tensor descriptions fill.
#pragma once

#include <cstdint>
#include <vector>

#include "ggml.h"
#include "layers/causal_lm.h"
#include "layers/sanm.h"
#include "models/funasr_nano/hparams.h"
#include "orvel.h"

namespace orvel::funasr_nano {

// One SAN-M encoder block.
struct EncBlock {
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

// One pre-norm transformer block of the adaptor.
struct AdaptorBlock {
    ggml_tensor* norm_attn_w = nullptr;
    ggml_tensor* norm_attn_b = nullptr;
    ggml_tensor* q_w = nullptr;
    ggml_tensor* q_b = nullptr;
    ggml_tensor* k_w = nullptr;
    ggml_tensor* k_b = nullptr;
    ggml_tensor* v_w = nullptr;
    ggml_tensor* v_b = nullptr;
    ggml_tensor* out_w = nullptr;
    ggml_tensor* out_b = nullptr;
    ggml_tensor* norm_ffn_w = nullptr;
    ggml_tensor* norm_ffn_b = nullptr;
    ggml_tensor* fc1_w = nullptr;
    ggml_tensor* fc1_b = nullptr;
    ggml_tensor* fc2_w = nullptr;
    ggml_tensor* fc2_b = nullptr;
};

// One decoder layer; gate_up is made at load from gate and up.
struct DecBlock {
    ggml_tensor* norm_attn = nullptr;
    ggml_tensor* norm_ffn = nullptr;
    ggml_tensor* q = nullptr;
    ggml_tensor* k = nullptr;
    ggml_tensor* v = nullptr;
    ggml_tensor* o = nullptr;
    ggml_tensor* q_norm = nullptr;
    ggml_tensor* k_norm = nullptr;
    ggml_tensor* gate = nullptr;
    ggml_tensor* up = nullptr;
    ggml_tensor* down = nullptr;
    ggml_tensor* gate_up = nullptr;

    causal_lm::BlockView view() const;
};

// Handles into the model's weights context; owns none of them.
struct FunAsrNanoWeights {
    EncBlock encoders0;
    std::vector<EncBlock> encoders; // n_blocks - 1
    ggml_tensor* after_norm_w = nullptr;
    ggml_tensor* after_norm_b = nullptr;
    std::vector<EncBlock> tp_encoders; // tp_blocks
    ggml_tensor* tp_norm_w = nullptr;
    ggml_tensor* tp_norm_b = nullptr;
    ggml_tensor* linear1_w = nullptr; // [encoder_dim, pre_ffn_dim]
    ggml_tensor* linear1_b = nullptr;
    ggml_tensor* linear2_w = nullptr; // [pre_ffn_dim, llm_dim]
    ggml_tensor* linear2_b = nullptr;
    std::vector<AdaptorBlock> adaptor_blocks;
    ggml_tensor* token_embd = nullptr; // [hidden, vocab], also the output head
    std::vector<DecBlock> dec_blocks;
    ggml_tensor* output_norm = nullptr;
    bool host = false; // the encoder's and adaptor's; see sanm::SanmBlockParams::host
};

// Binds one SAN-M block's 13 tensors under `prefix`; 1 for a null argument,
// else 0 or 4 (the lookup logs why).
orvel_status load_enc_block(ggml_context* ctx, const char* prefix, int64_t in_width, int64_t d_model, int64_t d_ff,
                            int64_t kernel_size, EncBlock& out);

// 1 for a null context; 4 for a tensor that is missing or of the wrong type
// or shape, or a block count the file's tensors do not back.
orvel_status build_funasr_nano_weights(ggml_context* ctx, const FunAsrNanoHParams& hp, FunAsrNanoWeights& w);

} // namespace orvel::funasr_nano
