// Qwen3-ASR's tensor catalogue: the handle records of the audio encoder and
// the decoder, and their look-up with type and shape checked.
#pragma once

#include <cstdint>
#include <vector>

#include "ggml.h"
#include "models/qwen3_asr/hparams.h"
#include "orvel.h"

namespace orvel::qwen3_asr {

struct QwenAsrEncBlock {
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

struct QwenAsrDecBlock {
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
    ggml_tensor* gate_up = nullptr; // packed at load, in its own buffer
};

struct QwenAsrWeights {
    // The plan runs on ggml's CPU backend alone: the encoder blocks take the
    // host kernels' fast form.
    bool host_kernels = false;
    ggml_tensor* conv0_w = nullptr;
    ggml_tensor* conv0_b = nullptr;
    ggml_tensor* conv1_w = nullptr;
    ggml_tensor* conv1_b = nullptr;
    ggml_tensor* conv2_w = nullptr;
    ggml_tensor* conv2_b = nullptr;
    ggml_tensor* conv_out_w = nullptr;
    std::vector<QwenAsrEncBlock> enc_blocks;
    ggml_tensor* ln_post_w = nullptr;
    ggml_tensor* ln_post_b = nullptr;
    ggml_tensor* proj1_w = nullptr;
    ggml_tensor* proj1_b = nullptr;
    ggml_tensor* proj2_w = nullptr;
    ggml_tensor* proj2_b = nullptr;
    ggml_tensor* token_embd = nullptr;
    std::vector<QwenAsrDecBlock> dec_blocks;
    ggml_tensor* output_norm = nullptr;
};

// Length after three convolutions of kernel 3, stride 2, padding 1.
int32_t aftercnn_len(int32_t x);

// Looks every tensor up in a context holding the file's tensors; creates
// none. 1 for a null context, 4 on the first missing or mismatching tensor.
orvel_status build_qwen3_asr_weights(ggml_context* ctx, const QwenAsrHParams& hp, QwenAsrWeights& w);

} // namespace orvel::qwen3_asr
