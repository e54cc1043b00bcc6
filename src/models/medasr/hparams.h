// MedASR's hyper-parameters: the encoder, CTC head and front-end geometry,
// read from the file's metadata and bounded once, here.
#pragma once

#include <cstdint>
#include <string>

#include "orvel.h"

struct gguf_context;

namespace orvel::medasr {

struct MedAsrHParams {
    int32_t n_layers = 0;
    int32_t hidden = 0;
    int32_t n_heads = 0;
    int32_t n_kv_heads = 0;
    int32_t head_dim = 0;
    int32_t intermediate = 0;
    std::string hidden_act;
    int32_t conv_kernel = 0;
    float conv_residual_w0 = 0.0f;
    float conv_residual_w1 = 0.0f;
    float ff_residual_w0 = 0.0f;
    float ff_residual_w1 = 0.0f;
    float layer_norm_eps = 1e-6f;
    int32_t max_pos_emb = 0;
    float batch_norm_momentum = 0.01f;
    float rope_theta = 10000.0f;
    std::string rope_type;
    int32_t num_mel_bins = 0;
    int32_t sub_kernel = 0;
    int32_t sub_stride = 0;
    int32_t sub_channels = 0;
    int32_t sub_n_layers = 0;
    int32_t vocab_size = 0;
    int32_t blank_id = 0;
    std::string frontend_type;
    int32_t sample_rate = 0;
    int32_t num_mels = 0;
    int32_t n_fft = 0;
    int32_t win_length = 0;
    int32_t hop_length = 0;
    std::string window;
    std::string normalize;
    std::string pad_mode;
    std::string mel_norm;
    float log_clamp_min = 1e-5f;
    float mel_lower_hz = 125.0f;
    float mel_upper_hz = 7500.0f;
};

// Bounds of the values that size tensors, lists and the encoder graph. The
// layer bound keeps a whole encoder inside the runs' fixed 4 MiB compute
// context and 8192-node graph.
constexpr int32_t kMaxLayers = 64;
constexpr int32_t kMaxWidth = 16384; // hidden, intermediate, subsampling channels, mel bins
constexpr int32_t kMaxKernel = 1023;
constexpr int32_t kMaxVocab = 1 << 20;

// 1 for a null context; 4 after one logged message for a missing key or a
// value the family cannot run.
orvel_status read_medasr_hparams(const gguf_context* gguf, MedAsrHParams& hp);

// Milliseconds of audio per encoder frame (40 for hop 160 at 16 kHz), 0 when
// the front-end geometry is empty.
int64_t medasr_ms_per_encoder_frame(const MedAsrHParams& hp);
// The audio the rotary range covers: frame duration times max_pos_emb, or 0.
int64_t medasr_max_audio_ms(const MedAsrHParams& hp);

// Frames after the two unpadded stride-2 convolutions; 0 when F is too short
// for them (F < 3K - 2).
int32_t encoder_frames(const MedAsrHParams& hp, int32_t mel_frames);
// The fewest mel frames that give one encoder frame.
int32_t min_mel_frames(const MedAsrHParams& hp);

constexpr const char* kDefaultVariant = "medasr";

} // namespace orvel::medasr
