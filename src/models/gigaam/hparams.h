// GigaAM's hyper-parameters: the encoder, the head (CTC or RNN-T) and the
// front-end geometry, read from the file's metadata and bounded once, here.
#pragma once

#include <cstdint>
#include <string>

#include "orvel.h"

struct gguf_context;

namespace orvel::gigaam {

struct GigaamHParams {
    bool head_is_ctc = false;
    int32_t n_layers = 0;
    int32_t d_model = 0;
    int32_t n_heads = 0;
    int32_t d_ff = 0;
    int32_t conv_kernel = 0;
    int32_t subsampling_factor = 0; // read only: the encoder always subsamples by 4
    int32_t subs_kernel_size = 0;
    int32_t pos_emb_max_len = 0;    // read only
    int32_t feat_in = 0;
    std::string self_attention_model;
    std::string conv_norm_type;
    // RNN-T head
    int32_t pred_hidden = 0;
    int32_t pred_n_layers = 0;
    int32_t pred_vocab = 0;
    int32_t joint_hidden = 0;
    int32_t joint_num_classes = 0; // blank = joint_num_classes - 1
    std::string joint_activation;  // read only: the joint always applies ReLU
    // CTC head
    int32_t head_feat_in = 0;
    int32_t head_num_classes = 0;  // blank = head_num_classes - 1
    // front-end; the window and filterbank themselves are tensors of the file
    std::string frontend_type;
    int32_t num_mels = 0;
    int32_t sample_rate = 0; // only for the long-audio warning
    int32_t n_fft = 0;
    int32_t win_length = 0;
    int32_t hop_length = 0;
    std::string window;
    std::string normalize;
    float dither = 0.0f;
    float pre_emphasis = 0.0f;
    float f_min = 0.0f;
    float f_max = 0.0f;
    bool center = false;
    std::string mel_norm;
    float log_clamp_min = 1e-9f; // the front-end clamps at 1e-9 and 1e9 whatever these say
    float log_clamp_max = 1e9f;
};

// Bounds of values that size tables, tensors, graphs or decoder arithmetic.
// The encoder graph lives in a fixed 4 MiB metadata context and an
// 8192-node graph; kMaxLayers blocks still fit both.
constexpr int32_t kMaxLayers = 64;
constexpr int32_t kMaxPredLayers = 1024;
constexpr int32_t kMaxWidth = 65536;
constexpr int32_t kMaxKernel = 1023;
constexpr int32_t kMaxClasses = 1 << 24;
constexpr int32_t kMaxMels = 4096;
constexpr int32_t kMaxFft = 65536;
constexpr int32_t kMaxHop = 1 << 24;

// 1 for a null context; 4 after one logged message for a missing key, a bad
// value or a value out of bounds.
orvel_status read_gigaam_hparams(const gguf_context* ctx, GigaamHParams& hp);

constexpr const char* kDefaultVariant = "gigaam-v3-e2e-rnnt";

} // namespace orvel::gigaam
