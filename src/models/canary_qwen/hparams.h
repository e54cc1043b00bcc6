// Canary-Qwen's hyper-parameters: the FastConformer encoder, the projection
// into the language model, the Qwen3-style decoder and the log-mel front-end,
// read from the file's metadata and checked once, here.
#pragma once

#include <cstdint>
#include <string>

#include "orvel.h"

struct gguf_context;

namespace orvel::canary_qwen {

// Bounds on values that size tensors, host buffers and graphs.
constexpr int64_t kMaxEncoderLayers = 256;
constexpr int64_t kMaxDecoderLayers = 1024;
constexpr int64_t kMaxWidth = 65536;
constexpr int64_t kMaxVocab = 1 << 24;
constexpr int64_t kMaxPositions = 1 << 24;

struct CanaryQwenHParams {
    // encoder
    int32_t enc_n_layers = 0;
    int32_t enc_d_model = 0;
    int32_t enc_n_heads = 0;
    int32_t enc_d_ff = 0;
    int32_t conv_kernel = 0;
    int32_t subsampling_factor = 0;
    int32_t subsampling_channels = 0;
    int32_t pos_emb_max_len = 0;
    // perception
    int32_t output_dim = 0; // 0 in the file: the decoder's hidden size
    int32_t audio_locator_id = -1;
    // decoder
    int32_t dec_n_layers = 0;
    int32_t dec_hidden = 0;
    int32_t dec_intermediate = 0;
    int32_t dec_n_heads = 0;
    int32_t dec_n_kv_heads = 0;
    int32_t dec_head_dim = 0;
    int32_t max_position_embeddings = 0;
    int32_t vocab_size = 0;
    float rms_norm_eps = 0.0f;
    float rope_theta = 0.0f;
    bool tie_word_embeddings = true; // the head is the token embedding either way
    // copies from the loaded tokenizer
    int32_t n_vocab_pieces = 0;
    int32_t bos_id = -1;
    int32_t eos_id = -1;
    // front-end
    int32_t sample_rate = 0;
    int32_t num_mels = 0;
    int32_t n_fft = 0;
    int32_t win_length = 0;
    int32_t hop_length = 0;
    float pre_emphasis = 0.0f;
    float f_min = 0.0f;
    float f_max = 0.0f;
    std::string pad_mode;
    std::string normalize;
};

// 1 for a null context; 4 after a logged message for a missing or mistyped
// key or a value the model cannot run with; else 0.
orvel_status read_canary_qwen_hparams(const gguf_context* ctx, CanaryQwenHParams& hp);

} // namespace orvel::canary_qwen
